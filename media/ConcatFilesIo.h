// ConcatFilesIo: a read-only, seekable FFmpeg I/O context over several files read one after
// another as one stream, so that a demuxer reads a DASH Initialization segment and its media
// segments without them ever being copied together. Names are used as they are (no protocol
// and no separator inside a name has a meaning). Only one file is open at a time.
// Owner: the join that opens the input; it must outlive the demuxer context that reads it.
// Thread: the joining thread only; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVIOContext;

class ConcatFilesIo {
public:
    explicit ConcatFilesIo(const std::vector<std::string>& parts);
    ~ConcatFilesIo();
    ConcatFilesIo(const ConcatFilesIo&) = delete;
    ConcatFilesIo& operator=(const ConcatFilesIo&) = delete;

    // Sizes every part and makes the context; false when a part is not a readable regular file
    // or the context cannot be made.
    bool open();
    AVIOContext* context() const { return io_; }
    int64_t size() const { return size_; }

private:
    static int readPacket(void* opaque, uint8_t* buf, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
    int read(uint8_t* buf, int size);
    bool openPart(size_t index);

    std::vector<std::string> parts_;
    std::vector<int64_t> starts_;  // offset of each part in the whole; one more entry: the size
    int64_t size_ = 0;
    int64_t pos_ = 0;
    size_t current_ = SIZE_MAX;  // the part whose descriptor is open
    int fd_ = -1;
    AVIOContext* io_ = nullptr;
};
