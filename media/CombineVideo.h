// CombineVideo: puts the first video stream of one file and the first audio stream of another
// into "<video>.mp4" without re-encoding the video, then gives the result the video's name.
// The audio is first converted to AAC ("<audio>.aac") by an inner ConvertMp3 unless it is MP3
// or AAC with full decoder extra data, which are copied as they are.
// Owner: shared pointer (media pool task, or the download task that runs it).
// Threads: run() on one thread (the inner conversion too); stop()/setCancel() from any thread.
// The video file is replaced only by a complete output whose writes and trailer succeeded.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "media/BaseMedia.h"

struct AVFormatContext;
struct AVOutputFormat;
struct AVPacket;

class CombineVideo : public BaseMedia {
public:
    struct CombineInfo {
        const AVOutputFormat* outputFormat = nullptr;
        AVFormatContext* videoInput = nullptr;
        AVFormatContext* audioInput = nullptr;
        AVFormatContext* output = nullptr;
        int result = 0;
        int videoInIndex = -1, videoOutIndex = -1, audioInIndex = -1, audioOutIndex = -1;
        int64_t videoTime = 0, audioTime = 0;
        int64_t totalBytes = 0;
        int64_t writtenBytes = 0;
        // Paths the containers are opened with (growable: no length limit).
        std::string audioFile, videoFile, outputFile;
        std::string outputName;
        std::string convertedAudio;  // the inner conversion's AAC file, when it made one
        bool writeFailed = false;
    };

    CombineVideo(const std::string& videoPath, const std::string& audioPath, int ownerTaskId);
    ~CombineVideo() override;

    void stop() override { stopped_ = true; }
    void run() override;

    bool prepare();
    void remux();
    void reportProgress(int64_t totalBytes, int64_t writtenBytes);
    int readNextPacket(AVFormatContext* input, AVPacket** slot, int streamIndex, int64_t& time);
    void closeContexts(AVFormatContext** videoInput, AVFormatContext** audioInput,
                       AVFormatContext** output, const AVOutputFormat* outputFormat);

private:
    bool failPrepare(const char* message);

    std::string videoPath_;
    std::string audioPath_;
    std::atomic<bool> stopped_{false};
    int lastPercent_ = 0;
    boost::shared_ptr<CombineInfo> info_;
};
