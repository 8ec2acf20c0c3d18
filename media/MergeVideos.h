// MergeVideos: joins media files one after another into one container without re-encoding.
// The first file's streams define the output; every later file's packets follow (its first
// video to the output's video, its first audio to the output's audio, ...), shifted so
// that each stream continues where it ended (offsets come from the packets copied, in
// microseconds, relative to each file's common start time).
// Three ways to drive it: appendFile/hasMerged/finish (HLS and DASH tasks, one thread at a
// time), the queue-driven join of run(), and testMerge() (the development join).
// The first file of an output is opened with FFmpeg's full stream probe (its codec parameters
// become the output's, and a copy of them is kept in MergeInfo). A later file is opened without
// the probe when it is of the first file's container and streams, in the same order: MPEG-TS
// with H.264 or MPEG-1/2 video and AAC, MP1/2/3 or AC-3 audio; MP4 with H.264 and AAC of the
// first file's configuration, whose index gives every stream's start (not fragmented MP4).
// The first file's parameters fill in what the probe would have decoded (an AAC frame's length
// only where the file's own frame header or configuration says the same); a TS file's packets
// are read ahead until every stream has its start, and they are copied first. The bit rate the
// probe would report is worked out from the packets the join reads (ProbeTimings); where they
// do not tell it (a stream with no packet near the file's end), the file is probed for it
// after its packets were copied. The packets, their time stamps and the bit rate come out as
// with the full probe. Anything the read-ahead shows that the probe would have settled
// otherwise (a packet before its stream's first time stamp, a packet without a length, a
// stream that starts late or turns up unlisted) sends the file to the full probe, before
// anything of it is written. Other later files, inputs read through ConcatFilesIo, and every
// file under setFullProbeForEveryFile get the full probe.
// Owner: shared pointer (the task that joins, or the process-wide test job).
// Locks: queueLock_ guards the input queue and its stop flag; consumers wait on queueCv_.
// cancel/abort (base) are atomic; everything else belongs to the joining thread.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "global/common/helper/xthread.h"
#include "media/BaseMedia.h"

struct AVCodecParameters;
struct AVFormatContext;
struct AVInputFormat;
class ConcatFilesIo;
struct UnprobedInput;

class MergeInfo {
public:
    explicit MergeInfo(const std::string& name) : name(name) {}
    virtual ~MergeInfo();
    MergeInfo(const MergeInfo&) = delete;  // owns the first file's parameters
    MergeInfo& operator=(const MergeInfo&) = delete;

    int mergedCount = 0;
    AVFormatContext* output = nullptr;
    int videoOutIndex = -1, audioOutIndex = -1, subtitleOutIndex = -1;
    int64_t timeOffset = 0;  // shift of the current file, microseconds
    std::string name;
    // The first file's container and streams, for opening later files lean (owned copies).
    const AVInputFormat* firstFormat = nullptr;
    std::vector<AVCodecParameters*> firstStreams;
    std::vector<int> firstFrameRate;      // each stream's r_frame_rate: num, den, num, den, ...
    std::vector<int64_t> firstFrameTicks; // length of each stream's first packet (0: none)
    bool firstCopied = false;             // the first file's packets have been copied
    void clearFirstStreams();
    // Per media type: the output stream that takes each file's k-th stream of that type
    // (-1 = left out). Made from the first file; every file is mapped by type and order,
    // never by stream index, so a later file may list its streams in another order.
    std::map<int, std::vector<int>> typeOutputs;
    std::vector<int64_t> outEndUs;     // end of what each output stream holds, microseconds
    std::vector<int64_t> outLastDts;   // last dts written per output stream
    int writeErrors = 0;

    // Writes the trailer (when the header was written) and closes the output; true when the
    // trailer and the close succeeded.
    bool closeOutput();
    bool headerWritten = false;
};

class MergeVideos : public BaseMedia {
public:
    MergeVideos(int ownerTaskId, const std::string& outputPath, int flags);
    ~MergeVideos() override;

    void stop() override;
    void run() override;
    bool setCancel(bool value) override;
    virtual void testMerge();

    bool appendFile(const std::string& path);
    // Appends the concatenation of parts (in order) as one input, read in place: a DASH
    // Initialization segment followed by its media segments.
    bool appendFile(const std::vector<std::string>& parts);
    void finish(int unused = 0);
    bool hasMerged() const;

    // Queue a file name for run()/testMerge().
    void addFile(const std::string& path);
    bool popFile(std::string& name);

    void setWorkingFolder(const std::string& folder) { workingFolder_ = folder; }
    int getOpenFailures() const { return openFailures_; }
    int64_t getMaxBitRate() const { return maxBitRate_; }
    // The bit rate of the file joined last (as FFmpeg's probe gives it), -1 before any.
    int64_t getLastBitRate() const { return lastBitRate_; }
    // How many files were opened without the stream probe.
    int getUnprobedCount() const { return unprobedCount_; }
    const std::string& getActualOutput() const { return actualOutput_; }
    const std::string& getOutputPath() const { return outputPath_; }
    // Every file gets the full probe, as the first one does (for comparisons).
    void setFullProbeForEveryFile(bool on) { fullProbeAlways_ = on; }

    // The name the output is written under for a first file with or without video.
    static std::string outputNameFor(const std::string& path, bool hasVideo, bool firstAudioIsAac,
                                     int flags);

private:
    bool appendInput(const std::string& name, ConcatFilesIo* io);
    // layout: the output's record when the file is not its first (null: full probe).
    // unprobed: filled when the file was opened without the stream probe (its bit rate is then
    // noted after its packets were copied, by noteUnprobedBitRate).
    bool openInput(AVFormatContext** input, const std::string& path, const MergeInfo* layout = nullptr,
                   ConcatFilesIo* io = nullptr, UnprobedInput* unprobed = nullptr);
    bool openUnprobed(AVFormatContext** input, const std::string& path, const MergeInfo& layout,
                      UnprobedInput& unprobed);
    void noteBitRate(int64_t rate);
    void noteUnprobedBitRate(const std::string& path, UnprobedInput& unprobed);
    bool createOutput(MergeInfo& info, AVFormatContext* input, const std::string& path,
                      bool keepName = false);
    void copyPackets(MergeInfo& info, AVFormatContext* input, bool print = false,
                     UnprobedInput* unprobed = nullptr);
    void dropOutput(MergeInfo& info);

    int openFailures_ = 0;
    int stableRateCount_ = 0;
    int64_t maxBitRate_ = -1;
    int64_t lastBitRate_ = -1;
    int unprobedCount_ = 0;
    int flags_;
    bool fullProbeAlways_ = false;
    std::atomic<bool> running_{false};
    std::string outputPath_;
    std::string actualOutput_;
    std::string workingFolder_;
    boost::shared_ptr<MergeInfo> info_;

    bool queueStop_ = false;
    std::deque<std::string> queue_;
    common::helper::xrecursive_mutex queueLock_;
    common::helper::condition_variable_recursive_mutex queueCv_;
};
