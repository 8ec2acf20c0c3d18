// Ranged transfers collect blocks before they write them: whatever ends an attempt in the
// middle of a buffer (a pause, a cancel) leaves every received byte on disk and in the
// record; and one high-speed download runs on about as many threads as it has transfers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "download/DownloadManage.h"
#include "download/ThreadDownloadRecord.h"
#include "interface/ferrotune.h"
#include "segmented/SegmentedFixture.h"
#include "support/OpenFiles.h"

using ftest::Reply;

namespace {

int getCount(ftest::TestServer& srv, const std::string& path) {
    int n = 0;
    for (auto& r : srv.requests(path))
        if (r.method == "GET") ++n;
    return n;
}

int threadsNow() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

class BufferedWrites : public ftest::SegmentedFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(BufferedWrites, StoppedMidBufferKeepsEveryReceivedByte) {
    const std::string how = GetParam();
    const int64_t size = 3000000;  // 3 ranges of 1 MB
    const int64_t stallAt = 300000;  // every range's answer stops here, inside the buffer
    srv.route("/f", Reply().size(size).stall(60000, stallAt));
    const std::string out = dir / "b.bin";
    int id = downloadFile(srv.httpUrl("/f").c_str(), out.c_str(), true, FT_FLAG_SEGMENTED, 0, "");
    ASSERT_TRUE(ftest::waitUntil([&] { return getCount(srv, "/f") >= 3; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (how == "pause")
        pauseDownload(id);
    else
        cancelDownoad(id);
    // The stalled transfers end at their next progress call; the last one closes the files.
    ASSERT_TRUE(ftest::waitUntil([&] { return !ftest::isOpenHere(out) && !ftest::isOpenHere(out + ".new1"); }, 10000));
    int32_t n = 0;
    auto records = ftest::readRecordFile(out + ".new1", n);
    ASSERT_EQ(n, 3);
    const std::string data = ftest::readFile(out);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i]->writed, stallAt) << how << " range " << i;
        ASSERT_LE(records[i]->start + records[i]->writed, static_cast<int64_t>(data.size()));
        EXPECT_TRUE(data.substr(records[i]->start, records[i]->writed) ==
                    ftest::pattern(records[i]->start, records[i]->writed)) << how << " range " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Segmented, BufferedWrites, ::testing::Values("pause", "cancel"));

// The file holds exactly the generated body (compared in pieces: the file is large).
bool holdsPattern(const std::string& path, int64_t size) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::string buf(size_t(4 << 20), '\0');
    int64_t at = 0;
    bool same = true;
    while (same) {
        const size_t n = std::fread(&buf[0], 1, buf.size(), f);
        if (n == 0) break;
        same = buf.compare(0, n, ftest::pattern(at, int64_t(n))) == 0;
        at += int64_t(n);
    }
    std::fclose(f);
    return same && at == size;
}

class Threads : public ftest::SegmentedFixture {};

TEST_F(Threads, OneHighSpeedDownloadRunsOnAboutItsTransfers) {
    // Ranges finish quickly, so every finish schedules a start 2000 ms later while the
    // other transfers go on: those waits are the manager's timer's, not sleeping workers.
    const int64_t size = 24 * 7248080;  // 24 ranges
    srv.route("/f", Reply().size(size).rate(6000000));
    const std::string out = dir / "t.bin";
    const int before = threadsNow();
    int id = downloadFile(srv.httpUrl("/f").c_str(), out.c_str(), true, FT_FLAG_SEGMENTED, 0, "");
    int peak = 0, peakPool = 0;
    const bool done = ftest::waitUntil([&] {
        peak = std::max(peak, threadsNow());
        peakPool = std::max(peakPool, DownloadManage::instance()->transferThreadCount());
        return rec->wholeDones(id) > 0;
    }, 150000, 20);
    ASSERT_TRUE(done);
    EXPECT_TRUE(holdsPattern(out, size));
    EXPECT_GT(srv.stats("/f").maxConcurrent, 10);
    // 16 transfers and a worker that is just handing over; the process: those, the
    // task's worker, the timer and a few more.
    EXPECT_LE(peakPool, 16 + 2);
    EXPECT_LE(peak - before, 16 + 6) << "threads before " << before << ", peak " << peak;
    std::printf("threads before %d, peak %d, transfer pool %d\n", before, peak, peakPool);
}

}  // namespace
