// ThreadDownloadRecord: one byte range of a ranged download, and the range record file
// ("<save path>.new1") that lets a download resume across runs.
//
// The file, little-endian, no checksum:
//   offset 0            int32  count of ranges (1 to 320)
//   offset 4 + 32*idx   record of range idx:
//       +0  int32 idx, +4 4 zero bytes, +8 int64 start, +16 int64 stop (inclusive),
//       +24 int64 writed (bytes of the range already in the data file)
//
// Ownership: records are shared by the ThreadsDownload that splits the file and the
// CurlClientDownload that serves the range (as its TransferRange, whose rules for idx,
// start, stop and writed hold here). The split helpers below are pure functions.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "download/http/TransferRange.h"

class ThreadDownloadRecord : public TransferRange {
public:
    using TransferRange::TransferRange;

    // The range's 32 bytes on disk.
    static const size_t kSize = 32;
    void encode(unsigned char out[kSize]) const;
    // A record read back; idx is whatever the file says (the caller checks it).
    static void decode(const unsigned char in[kSize], ThreadDownloadRecord& rec);

    // File helpers: each seeks first; false when the stream refused the bytes.
    static bool writeCount(FILE* f, int32_t count);
    static bool readCount(FILE* f, int32_t& count);
    bool writeTo(FILE* f) const;  // at 4 + 32*idx
    // Reads `count` records from offset 4; a record the file lacks stays
    // {idx = its position, 0, 0, 0}.
    static std::vector<boost::shared_ptr<ThreadDownloadRecord>> readAll(FILE* f, int32_t count);
    // The same on a file descriptor, each one positioned read or write (no shared offset,
    // so transfers on several threads never move each other's position).
    static bool writeCount(int fd, int32_t count);
    static bool readCount(int fd, int32_t& count);
    bool writeTo(int fd) const;
    static std::vector<boost::shared_ptr<ThreadDownloadRecord>> readAll(int fd, int32_t count);
};

namespace rangesplit {

const int64_t kRangeBytes = 7248080;        // about 7 MB per range
const int64_t kMinSplitLength = 1449616;    // below this a file is fetched in one range
const int kMinRanges = 3;
const int kMaxRanges = 320;

// Number of ranges for a resource of `length` bytes (<= 0: not known); byteRanges: the
// server serves byte ranges. 1 for unknown, small or unranged resources, else 3 to 320.
int rangeCount(int64_t length, bool byteRanges);

struct Bounds {
    int64_t start;
    int64_t stop;
};
// Range i starts at the stop of range i-1 (the two share one byte); the last stops at
// length - 1. A count of 1 with an unknown length gives {0, length - 1}.
std::vector<Bounds> split(int64_t length, int count);
// Stride order: positions k, k+g, k+2g for k = 0..g-1 with g = ceil(n/3), so the first
// transfers spread over the three thirds of the file. Three or fewer keep their order.
std::vector<int> strideOrder(int n);
// Records read back belong to this split: every record that vouches for bytes (writed > 0)
// has the start and stop the split gives its slot. A resource whose length changed but
// whose range count did not fails this, so its old bytes are never taken as new ones.
bool recordsMatch(const std::vector<boost::shared_ptr<ThreadDownloadRecord>>& records,
                  const std::vector<Bounds>& bounds);

}  // namespace rangesplit
