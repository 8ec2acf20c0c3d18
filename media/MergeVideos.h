// MergeVideos: joins media files one after another into one container without re-encoding.
// The first file's streams define the output; every later file's packets follow (its first
// video to the output's video, its first audio to the output's audio, ...), shifted so
// that each stream continues where it ended (offsets come from the packets copied, in
// microseconds, relative to each file's common start time).
// Three ways to drive it: appendFile/hasMerged/finish (HLS and DASH tasks, one thread at a
// time), the queue-driven join of run(), and testMerge() (the development join).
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

struct AVFormatContext;

class MergeInfo {
public:
    explicit MergeInfo(const std::string& name) : name(name) {}
    virtual ~MergeInfo();

    int mergedCount = 0;
    AVFormatContext* output = nullptr;
    int videoOutIndex = -1, audioOutIndex = -1, subtitleOutIndex = -1;
    int64_t timeOffset = 0;  // shift of the current file, microseconds
    std::string name;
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
    void finish(int unused = 0);
    bool hasMerged() const;

    // Queue a file name for run()/testMerge().
    void addFile(const std::string& path);
    bool popFile(std::string& name);

    void setWorkingFolder(const std::string& folder) { workingFolder_ = folder; }
    int getOpenFailures() const { return openFailures_; }
    int64_t getMaxBitRate() const { return maxBitRate_; }
    const std::string& getActualOutput() const { return actualOutput_; }
    const std::string& getOutputPath() const { return outputPath_; }

    // The name the output is written under for a first file with or without video.
    static std::string outputNameFor(const std::string& path, bool hasVideo, bool firstAudioIsAac,
                                     int flags);

private:
    bool openInput(AVFormatContext** input, const std::string& path);
    bool createOutput(MergeInfo& info, AVFormatContext* input, const std::string& path,
                      bool keepName = false);
    void copyPackets(MergeInfo& info, AVFormatContext* input, bool print = false);
    void dropOutput(MergeInfo& info);

    int openFailures_ = 0;
    int stableRateCount_ = 0;
    int64_t maxBitRate_ = -1;
    int flags_;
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
