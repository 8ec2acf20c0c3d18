// ConvertMp3: decodes the first audio stream of a media file, resamples it to stereo and
// encodes it as MP3 (or AAC for a merge's audio step) into "<source>.mp3" / "<source>.aac".
// Modes (Mode): a merge's audio step (nothing more), after a download (the result replaces
// the source under its name; download-done -1), the host's conversion (convert-video-to-mp3
// callback with the output path).
// Owner: shared pointer (media pool task, download task or the merge that runs it).
// Threads: convert() on one thread; stop()/setCancel() from any thread (atomic flags).
// The source is replaced only by a complete output whose writes and trailer all succeeded, and
// never after a cancel: wherever it comes (the last drain included) it ends the job with state 2.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "media/BaseMedia.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct AVAudioFifo;

class ConvertMp3 : public BaseMedia {
public:
    // What the job does with its output (setMode).
    enum Mode : int {
        kMergeAudioStep = 1,  // leaves it for the merge that runs the job
        kAfterDownload = 2,   // replaces the source with it, then download-done -1
        kHostConversion = 3,  // reports its path to the host
    };
    // Progress is reported in steps of this many percent.
    static constexpr int kProgressStepPercent = 2;

    struct ConvertInfo {
        ConvertInfo(const std::string& source, int ownerTaskId, bool toMp3);
        int ownerTaskId;
        int frameSize = 0;
        int64_t sourceSize = 0;
        int64_t bytesRead = 0;
        std::string inputPath, outputPathForOpen;
        std::string sourcePath;
        std::string outputPath;
        AVFormatContext* input = nullptr;
        AVFormatContext* output = nullptr;
        AVCodecContext* decoder = nullptr;
        AVCodecContext* encoder = nullptr;
        SwrContext* resampler = nullptr;
        AVAudioFifo* fifo = nullptr;
        int sampleFormat = -1;
        int channels = 0;
        int endOfInput = 0;
        int audioStreamIndex = -1;
        bool toMp3 = true;
        // What the resampler was set up from (the decoded frames' real layout and rate).
        int resamplerInRate = 0;
        int resamplerInFormat = -1;
        uint64_t resamplerInMask = 0;
        int resamplerInChannels = 0;
        bool writeFailed = false;  // a packet could not be written: the output is unsound
    };

    ConvertMp3(const std::string& sourcePath, int ownerTaskId, int kbps);
    ~ConvertMp3() override;

    void stop() override { stop_ = true; }
    void run() override { convert(sourcePath_, ownerTaskId_); }

    // The whole job: set-up, transcode, then the mode's end (see Mode).
    void convert(const std::string& sourcePath, int ownerTaskId);

    void setToMp3(bool value) { toMp3_ = value; }
    void setAlwaysConvert(bool value) { alwaysConvert_ = value; }
    void setMode(int mode) { mode_ = mode; }  // a Mode
    int getMode() const { return mode_; }
    // "<source>.mp3" or "<source>.aac" (valid once convert() has begun).
    std::string getOutputPath() const;
    // The encoder's bit rate for a kbps setting: 192 and 320 as given, 128 kbit/s otherwise.
    static int bitRateFor(int kbps);

private:
    // The steps of convert(). init opens the input, the output and the FIFO (false: nothing
    // is left open and no output stays).
    bool init();
    // Decodes the whole input into the encoder, reporting progress; ends early on a stop or
    // a cancel. False on a failure.
    bool transcode();
    // Reads and decodes until the FIFO holds one encoder frame, or to the end of the input
    // (then the decoder and the resampler are drained). False on a failure.
    bool fillFifo(AVPacket* pkt, AVFrame* decoded);
    bool drainDecoder(AVFrame* decoded);
    // Encodes the FIFO's whole frames, and at the end of the input its shorter rest.
    bool encodeFromFifo();
    // After the transcode: the trailer, closing, and what the mode does with the output;
    // a cancel ends it with state 2 wherever it comes.
    void finish(bool transcoded);
    // The mode's use of a sound output; false when it is not kept (a stopped or unplaceable
    // conversion after a download, whose source then stays).
    bool deliverOutput(bool stopped);
    bool openInput(AVFormatContext** input, AVCodecContext** decoder, const std::string& path);
    bool openOutput(AVFormatContext** output, AVCodecContext** encoder, SwrContext** resampler,
                    AVCodecContext* decoder, const std::string& path);
    void closeOutput();
    void closeInput();
    // Frees the FIFO, then closes the input and the output (what closeOutput does).
    void closeAll();
    int encodeFrame(AVFrame* frame, int n, AVFormatContext* output, AVCodecContext* encoder);
    bool pushFrame(AVFrame* frame);
    bool flushResampler();
    // Runs count samples (none: the resampler's buffered rest) through the resampler into the FIFO.
    bool resampleToFifo(const uint8_t** data, int count);
    void reportProgress();

    bool toMp3_ = true;
    std::atomic<bool> stop_{false};
    int64_t nextPts_ = 0;
    int64_t lastPercent_ = 0;
    std::string sourcePath_;
    int kbps_;
    bool alwaysConvert_ = true;
    boost::shared_ptr<ConvertInfo> info_;
    int mode_ = kAfterDownload;
};
