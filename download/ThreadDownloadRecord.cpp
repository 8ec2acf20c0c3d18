/*
 * Turns range records into fixed little-endian bytes and back, and works out how a download is cut
 * into ranges. Both the stream and the descriptor functions go through encode and decode, so they
 * read and write the same layout. On resume, ThreadsDownload computes the split first, accepts the
 * record file only if its count equals the split's, and then uses recordsMatch to decide whether
 * the records read back may be kept. Nothing here takes a lock; ThreadsDownload makes its record
 * file calls under its own file lock.
 */
#include "download/ThreadDownloadRecord.h"

#include <boost/make_shared.hpp>

#include <unistd.h>

namespace {

// Shifting the value, not copying its memory, keeps the bytes the same on any host: 0x0102 in 4
// bytes gives 02 01 00 00.
void putLe(unsigned char* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t getLe(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

bool seekTo(FILE* f, int64_t off) { return std::fseek(f, static_cast<long>(off), SEEK_SET) == 0; }

}  // namespace

void ThreadDownloadRecord::encode(unsigned char out[kSize]) const {
    putLe(out, static_cast<uint32_t>(idx), 4);
    // Bytes 4 to 7 are written as zeros so that no uninitialised stack bytes reach the file;
    // decode skips them.
    putLe(out + 4, 0, 4);
    putLe(out + 8, static_cast<uint64_t>(start), 8);
    putLe(out + 16, static_cast<uint64_t>(stop), 8);
    putLe(out + 24, static_cast<uint64_t>(writed.load()), 8);
}

void ThreadDownloadRecord::decode(const unsigned char in[kSize], ThreadDownloadRecord& rec) {
    // Going through uint32_t brings a negative value back: bytes FF FF FF FF become -1, not
    // 4294967295.
    rec.idx = static_cast<int32_t>(static_cast<uint32_t>(getLe(in, 4)));
    rec.start = static_cast<int64_t>(getLe(in + 8, 8));
    rec.stop = static_cast<int64_t>(getLe(in + 16, 8));
    rec.writed = static_cast<int64_t>(getLe(in + 24, 8));
}

bool ThreadDownloadRecord::writeCount(FILE* f, int32_t count) {
    unsigned char b[4];
    putLe(b, static_cast<uint32_t>(count), 4);
    return f && seekTo(f, 0) && std::fwrite(b, 1, 4, f) == 4;
}

bool ThreadDownloadRecord::readCount(FILE* f, int32_t& count) {
    unsigned char b[4];
    if (!f || !seekTo(f, 0) || std::fread(b, 1, 4, f) != 4) return false;
    count = static_cast<int32_t>(static_cast<uint32_t>(getLe(b, 4)));
    return true;
}

bool ThreadDownloadRecord::writeTo(FILE* f) const {
    unsigned char b[kSize];
    encode(b);
    // Record 2 lands at 4 + 32 * 2 = 68. A negative idx is refused because its offset would fall
    // before the record area.
    return f && idx >= 0 && seekTo(f, 4 + static_cast<int64_t>(kSize) * idx) &&
           std::fwrite(b, 1, kSize, f) == kSize;
}

std::vector<boost::shared_ptr<ThreadDownloadRecord>> ThreadDownloadRecord::readAll(FILE* f,
                                                                                  int32_t count) {
    std::vector<boost::shared_ptr<ThreadDownloadRecord>> out;
    // One seek is enough, since the records follow each other and each fread moves the stream on.
    bool more = f && seekTo(f, 4);
    for (int32_t i = 0; i < count; ++i) {
        auto rec = boost::make_shared<ThreadDownloadRecord>(i, 0, 0, 0);
        unsigned char b[kSize];
        if (more && std::fread(b, 1, kSize, f) == kSize)
            decode(b, *rec);
        else
            more = false;  // a short file: the rest stay empty
        out.push_back(rec);
    }
    return out;
}

bool ThreadDownloadRecord::writeCount(int fd, int32_t count) {
    unsigned char b[4];
    putLe(b, static_cast<uint32_t>(count), 4);
    return fd >= 0 && ::pwrite(fd, b, 4, 0) == 4;
}

bool ThreadDownloadRecord::readCount(int fd, int32_t& count) {
    unsigned char b[4];
    if (fd < 0 || ::pread(fd, b, 4, 0) != 4) return false;
    count = static_cast<int32_t>(static_cast<uint32_t>(getLe(b, 4)));
    return true;
}

bool ThreadDownloadRecord::writeTo(int fd) const {
    unsigned char b[kSize];
    encode(b);
    // A partial write counts as failure and is not retried here.
    return fd >= 0 && idx >= 0 &&
           ::pwrite(fd, b, kSize, static_cast<off_t>(4 + static_cast<int64_t>(kSize) * idx)) ==
               static_cast<ssize_t>(kSize);
}

std::vector<boost::shared_ptr<ThreadDownloadRecord>> ThreadDownloadRecord::readAll(int fd, int32_t count) {
    std::vector<boost::shared_ptr<ThreadDownloadRecord>> out;
    bool more = fd >= 0;
    for (int32_t i = 0; i < count; ++i) {
        auto rec = boost::make_shared<ThreadDownloadRecord>(i, 0, 0, 0);
        unsigned char b[kSize];
        // The offset comes from the loop position, not from the idx stored in the file.
        if (more && ::pread(fd, b, kSize, static_cast<off_t>(4 + static_cast<int64_t>(kSize) * i)) ==
                        static_cast<ssize_t>(kSize))
            decode(b, *rec);
        else
            more = false;  // a short file: the rest stay empty
        out.push_back(rec);
    }
    return out;
}

namespace rangesplit {

// 100000000 bytes give 100000000 / 7248080 = 13 ranges; 2000000 bytes divide to 0 and are raised
// to 3. Past the cap of 320 the ranges grow instead of their number.
int rangeCount(int64_t length, bool byteRanges) {
    if (length <= 0 || !byteRanges || length < kMinSplitLength) return 1;
    int64_t n = length / kRangeBytes;
    if (n < kMinRanges) n = kMinRanges;
    if (n > kMaxRanges) n = kMaxRanges;
    return static_cast<int>(n);
}

// Length 11 in 3 ranges has per = 3 and gives {0,3}, {3,6}, {6,10}: the last range takes the
// remainder.
std::vector<Bounds> split(int64_t length, int count) {
    std::vector<Bounds> out;
    if (count < 1) return out;
    const int64_t per = length / count;
    int64_t start = 0;
    for (int i = 0; i < count; ++i) {
        int64_t stop = (i == count - 1) ? length - 1 : start + per;
        out.push_back(Bounds{start, stop});
        start = stop;
    }
    return out;
}

std::vector<int> strideOrder(int n) {
    std::vector<int> order;
    if (n <= 3) {
        for (int i = 0; i < n; ++i) order.push_back(i);
        return order;
    }
    // Rounding up lets three strides cover every position. For n = 7, g is 3 and the order is 0,
    // 3, 6, 1, 4, 2, 5; the bound check drops 7 and 8.
    const int g = (n + 2) / 3;
    for (int k = 0; k < g; ++k)
        for (int j = 0; j < 3; ++j)
            if (k + j * g < n) order.push_back(k + j * g);
    return order;
}

bool recordsMatch(const std::vector<boost::shared_ptr<ThreadDownloadRecord>>& records,
                  const std::vector<Bounds>& bounds) {
    for (size_t i = 0; i < records.size(); ++i) {
        const ThreadDownloadRecord& r = *records[i];
        if (r.writed.load() <= 0) continue;  // claims nothing
        // Compares by slot and ignores the stored idx, which layOutRecords overwrites. A record
        // with bytes but no matching slot also fails.
        if (i >= bounds.size() || r.start != bounds[i].start || r.stop != bounds[i].stop) return false;
    }
    return true;
}

}  // namespace rangesplit
