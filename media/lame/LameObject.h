// LameObject: one open PCM-to-mp3 coder. The host's chunks reach it through its blocking
// queue; encodeRun() (a coder pool job) encodes them with LAME into a hidden temporary file
// beside the target ("." + the target's name, or another free hidden name when a file has
// that one) and, at the end chunk, renames that file over the target. Every coder ends with
// exactly one FT_MP3_FINISHED, whether the mp3 was placed or not; one that fails (set-up, a
// write, the rename) leaves the target as it was and removes its temporary file. Owner: shared pointer in LameObjManage's map while open, and in its pool task.
// Threads: host threads push chunks; everything else runs on the one pool thread of the job.
// Locks: none of its own; the queue has its lock.
#pragma once

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

#include "global/common/helper/blocking_queue.h"

struct lame_global_struct;

class LameObject {
public:
    struct PcmBuffer {
        bool end = false;  // the chunk that closes the coder
        boost::shared_array<char> data;
        int length = 0;
        int timestamp = 0;  // the host's position, in the unit of progressBase
    };

    LameObject(int id, const std::string& finalPath, int sampleRate, int channels);
    virtual ~LameObject();

    void push(const boost::shared_ptr<PcmBuffer>& chunk) { queue.push(chunk); }
    void encodeRun();

    // "." + the file name, in the target's folder.
    static std::string hiddenTempPath(const std::string& finalPath);
    // Bytes LAME needs for one call with this many samples per channel.
    static int outputBufferSize(int samples);

    int64_t getPoolKey() const { return createdMs; }

private:
    bool setUp();
    std::FILE* openTemp();
    void encode(const PcmBuffer& chunk);
    void close();
    bool ensureBuffer(int bytes);
    void write(int bytes);

    int lastPercent = -1;
    int id;
    std::string finalPath;
    std::string tempPath;
    int sampleRate;
    int channels;
    int progressBase;
    lame_global_struct* lame = nullptr;
    std::FILE* file = nullptr;
    bool writeFailed = false;
    boost::shared_array<unsigned char> mp3Buffer;
    int capacity = 0;
    common::helper::blocking_queue<boost::shared_ptr<PcmBuffer>> queue;
    int64_t createdMs;
};
