// The range record file layout and the split arithmetic of ranged downloads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "download/ThreadDownloadRecord.h"

namespace {

std::vector<unsigned char> fileBytes(FILE* f) {
    std::fflush(f);
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::vector<unsigned char> b(static_cast<size_t>(n));
    std::fseek(f, 0, SEEK_SET);
    EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
    return b;
}

TEST(RangeRecord, LayoutIsByteForByte) {
    FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    ASSERT_TRUE(ThreadDownloadRecord::writeCount(f, 2));
    ThreadDownloadRecord r0(0, 0, 0x0102030405LL, 7);
    ThreadDownloadRecord r1(1, 0x0102030405LL, -1, 0x1122334455667788LL);
    ASSERT_TRUE(r1.writeTo(f));  // slots are addressed by idx, not by write order
    ASSERT_TRUE(r0.writeTo(f));
    std::vector<unsigned char> want = {
        2, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
        5, 4, 3, 2, 1, 0, 0, 0,  7, 0, 0, 0, 0, 0, 0, 0,
        1, 0, 0, 0, 0, 0, 0, 0,  5, 4, 3, 2, 1, 0, 0, 0,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(fileBytes(f), want);
    EXPECT_EQ(fileBytes(f).size(), 4u + 32u * 2u);

    int32_t count = 0;
    ASSERT_TRUE(ThreadDownloadRecord::readCount(f, count));
    EXPECT_EQ(count, 2);
    auto back = ThreadDownloadRecord::readAll(f, 2);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1]->idx, 1);
    EXPECT_EQ(back[1]->start, 0x0102030405LL);
    EXPECT_EQ(back[1]->stop, -1);
    EXPECT_EQ(back[1]->writed.load(), 0x1122334455667788LL);
    EXPECT_EQ(back[0]->writed.load(), 7);
    std::fclose(f);
}

TEST(RangeRecord, ShortFileLeavesMissingRecordsEmptyAndPaddingIsIgnored) {
    FILE* f = std::tmpfile();
    ASSERT_TRUE(ThreadDownloadRecord::writeCount(f, 13));
    for (int i = 0; i < 5; ++i) ThreadDownloadRecord(i, i * 10, i * 10 + 10, i + 1).writeTo(f);
    // Garbage in the padding of record 2 must not matter.
    std::fseek(f, 4 + 32 * 2 + 4, SEEK_SET);
    std::fputc(0x5a, f);
    auto back = ThreadDownloadRecord::readAll(f, 13);
    ASSERT_EQ(back.size(), 13u);
    EXPECT_EQ(back[2]->writed.load(), 3);
    EXPECT_EQ(back[2]->idx, 2);
    for (int i = 5; i < 13; ++i) {
        EXPECT_EQ(back[i]->idx, i);
        EXPECT_EQ(back[i]->start, 0);
        EXPECT_EQ(back[i]->stop, 0);
        EXPECT_EQ(back[i]->writed.load(), 0);
    }
    std::fclose(f);
}

TEST(RangeRecord, CompletenessIsExact) {
    // Range 0..999 holds 1000 bytes.
    struct { int64_t start, stop, writed; bool complete; } cases[] = {
        {0, 999, 1000, true},  {0, 999, 999, false}, {0, 999, 998, false},
        {0, 999, 0, false},    {500, 999, 500, true}, {500, 999, 499, false},
        {0, 0, 0, false},      {0, -1, 5000, false},  {10, 5, 100, false},
    };
    for (auto& c : cases) {
        ThreadDownloadRecord r(0, c.start, c.stop, c.writed);
        EXPECT_EQ(r.isComplete(), c.complete) << c.start << "-" << c.stop << " w=" << c.writed;
    }
    EXPECT_EQ(ThreadDownloadRecord(0, 0, 999, 400).remaining(), 600);
    EXPECT_EQ(ThreadDownloadRecord(0, 0, -1, 400).remaining(), 0);
}

TEST(RangeSplit, CountsAtTheBoundaries) {
    struct { int64_t length; bool ranges; int count; } cases[] = {
        {-1, true, 1},
        {0, true, 1},
        {1449615, true, 1},
        {1449616, true, 3},
        {1449616, false, 1},
        {500000000, false, 1},
        {28992319, true, 3},
        {28992320, true, 4},
        {100000000, true, 13},
        {2319385599LL, true, 319},
        {2319385600LL, true, 320},
        {50000000000LL, true, 320},
    };
    for (auto& c : cases)
        EXPECT_EQ(rangesplit::rangeCount(c.length, c.ranges), c.count) << c.length;
}

TEST(RangeSplit, BoundsShareOneByteAndEndAtLength) {
    auto b = rangesplit::split(1449616, 3);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].start, 0);
    EXPECT_EQ(b[0].stop, 483205);
    EXPECT_EQ(b[1].start, 483205);
    EXPECT_EQ(b[1].stop, 966410);
    EXPECT_EQ(b[2].start, 966410);
    EXPECT_EQ(b[2].stop, 1449615);

    auto c = rangesplit::split(100000000, 13);
    ASSERT_EQ(c.size(), 13u);
    for (size_t i = 1; i < c.size(); ++i) EXPECT_EQ(c[i].start, c[i - 1].stop);
    EXPECT_EQ(c[0].stop, 7692307);
    EXPECT_EQ(c.back().stop, 100000000 - 1);

    auto one = rangesplit::split(-1, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].start, 0);
    EXPECT_EQ(one[0].stop, -2);  // negative: no Range request is made
}

TEST(RangeSplit, StrideOrder) {
    EXPECT_EQ(rangesplit::strideOrder(7), (std::vector<int>{0, 3, 6, 1, 4, 2, 5}));
    EXPECT_EQ(rangesplit::strideOrder(3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(rangesplit::strideOrder(1), (std::vector<int>{0}));
    EXPECT_EQ(rangesplit::strideOrder(4), (std::vector<int>{0, 2, 1, 3}));
    auto o = rangesplit::strideOrder(320);
    ASSERT_EQ(o.size(), 320u);
    std::vector<int> seen(320, 0);
    for (int i : o) seen[i]++;
    for (int s : seen) EXPECT_EQ(s, 1);
    EXPECT_EQ(o[1], 107);
    EXPECT_EQ(o[2], 214);
}

}  // namespace
