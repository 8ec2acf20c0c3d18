// Ranged downloads against what a hostile user or a changing server does: a longer file or
// a stale record already at the save path, a save path that cannot take the data (missing
// folder, full disk), an end step that must not run inside a transfer, and the transfer's
// running test and the downloader's ranges read from other threads.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "download/DownloadManage.h"
#include "download/DownloadTaskBase.h"
#include "download/ThreadDownloadRecord.h"
#include "download/ThreadsDownload.h"
#include "download/http/CurlClientDownload.h"
#include "interface/EngineParts.h"
#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "support/CallbackRecorder.h"
#include "support/FakeTask.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"
#include "segmented/SegmentedFixture.h"

using ftest::CallbackEvent;
using ftest::Reply;

namespace {

const int kNormal = FT_FLAG_SEGMENTED;  // a plain segmented download (no end step)

int getCount(ftest::TestServer& srv, const std::string& path) {
    int n = 0;
    for (auto& r : srv.requests(path))
        if (r.method == "GET") ++n;
    return n;
}

void writeRecords(const std::string& path, int64_t length, int count, const std::vector<int64_t>& writed) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_TRUE(ThreadDownloadRecord::writeCount(f, count));
    auto split = rangesplit::split(length, count);
    for (int i = 0; i < count; ++i) {
        ThreadDownloadRecord r(i, split[i].start, split[i].stop, writed[size_t(i)]);
        ASSERT_TRUE(r.writeTo(f));
    }
    std::fclose(f);
}

class RangedFaults : public ftest::SegmentedFixture {
protected:
    // The first begin report other than FT_BEGIN_OK; 0 when none came in time.
    int64_t waitFailure(int id, int timeoutMs) {
        int64_t code = 0;
        rec->waitFor([&](const std::vector<CallbackEvent>& ev) {
            for (auto& e : ev)
                if (e.kind == CallbackEvent::Begin && e.id == id && e.status != FT_BEGIN_OK) {
                    code = e.status;
                    return true;
                }
            return false;
        }, timeoutMs);
        return code;
    }
};

// What lies at the save path before the download, and the resource the server has now.
struct HeldBefore {
    const char* name;
    int64_t oldLength;        // the file at the save path (old bytes are 'x')
    int64_t recordLength;     // the length the record file was split for; 0: no record
    int64_t newLength;        // the resource now
};
void PrintTo(const HeldBefore& c, std::ostream* os) { *os << c.name; }

class TargetHeldBefore : public RangedFaults, public ::testing::WithParamInterface<HeldBefore> {};

TEST_P(TargetHeldBefore, ResultIsExactlyTheResourceNow) {
    const HeldBefore c = GetParam();
    const std::string out = dir / "t.bin";
    ftest::writeFile(out, std::string(size_t(c.oldLength), 'x'));
    if (c.recordLength > 0) {
        // Range 0 complete and range 1 half way, as a pause of the old resource left them.
        auto split = rangesplit::split(c.recordLength, 3);
        writeRecords(out + ".new1", c.recordLength, 3,
                     {split[0].stop + 1 - split[0].start, (split[1].stop - split[1].start) / 2, 0});
    }
    srv.route("/f", Reply().size(c.newLength));
    int id = downloadFile(srv.httpUrl("/f").c_str(), out.c_str(), true, kNormal, 0, "");
    ASSERT_TRUE(waitDoneWhole(id, 60000));
    const std::string got = ftest::readFile(out);
    EXPECT_EQ(static_cast<int64_t>(got.size()), c.newLength);
    EXPECT_TRUE(got == ftest::pattern(0, c.newLength)) << "old bytes kept";
}

INSTANTIATE_TEST_SUITE_P(
    RangedFaults, TargetHeldBefore,
    ::testing::Values(
        // A longer file and no record: its tail must not survive.
        HeldBefore{"LongerFileNoRecord", 5000000, 0, 3000000},
        // A record of the same range count made for a shorter resource: stale.
        HeldBefore{"RecordOfAChangedResource", 2000000, 2000000, 2500000}),
    [](const ::testing::TestParamInfo<HeldBefore>& i) { return std::string(i.param.name); });

// A save path that cannot take the data.
struct Unwritable {
    const char* name;
    int64_t length;  // 3 ranges from 1,449,616 bytes on
    bool fullDisk;   // true: the save path is a link to /dev/full; false: its folder is missing
};
void PrintTo(const Unwritable& c, std::ostream* os) { *os << c.name; }

class UnwritableSavePath : public RangedFaults, public ::testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableSavePath, TheDownloadFailsAndTheHostHearsIt) {
    const Unwritable c = GetParam();
    std::string out = dir / "missing/u.bin";
    if (c.fullDisk) {
        out = dir / "u.bin";
        ASSERT_EQ(::symlink("/dev/full", out.c_str()), 0);
    }
    srv.route("/f", Reply().size(c.length));
    int id = downloadFile(srv.httpUrl("/f").c_str(), out.c_str(), false, kNormal, 0, "");
    // A range is given up after 8 attempts 2 s apart; the download fails at the third give-up.
    EXPECT_EQ(waitFailure(id, 60000), CURLE_WRITE_ERROR);
    const int n = getCount(srv, "/f");
    EXPECT_LE(n, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(getCount(srv, "/f"), n) << "still retrying after the failure";
}

INSTANTIATE_TEST_SUITE_P(
    RangedFaults, UnwritableSavePath,
    ::testing::Values(Unwritable{"MissingFolderThreeRanges", 2000000, false},
                      Unwritable{"FullDiskThreeRanges", 2000000, true},
                      Unwritable{"FullDiskOneRange", 1000000, true}),
    [](const ::testing::TestParamInfo<Unwritable>& i) { return std::string(i.param.name); });

// An end step that notes where it runs.
class WatchingStep : public MediaStepJob {
public:
    void run() override {
        // The transfer that delivered the last block has returned to its pool by now (the
        // wait only covers the hand-over between the two threads).
        transfersIdle = ftest::waitUntil([] { return DownloadManage::instance()->transferBusyCount() == 0; }, 2000);
        ran = true;
    }
    void cancel() override { cancelled = true; }
    bool isCancelled() const override { return cancelled; }
    bool succeeded() const override { return ran && !cancelled; }
    std::atomic<bool> ran{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> transfersIdle{false};
};

TEST_F(RangedFaults, EndStepRunsAfterTheTransferHasReturned) {
    srv.route("/v", Reply().size(2000000));
    EngineParts& parts = EngineParts::get();
    auto saved = parts.makeConvertMp3Step;
    auto step = boost::make_shared<WatchingStep>();
    parts.makeConvertMp3Step = [&](int, const std::string&, int) { return boost::shared_ptr<MediaStepJob>(step); };
    int id = downloadFile(srv.httpUrl("/v").c_str(), (dir / "e.mp4").c_str(), false, FT_FLAG_MP3, 128, "");
    ASSERT_TRUE(waitDoneWhole(id, 30000));
    parts.makeConvertMp3Step = saved;
    EXPECT_TRUE(step->ran);
    EXPECT_TRUE(step->transfersIdle) << "the end step ran inside a transfer";
}

// A sink that takes every block.
using TakeAll = ftest::FakeTask;

TEST_F(RangedFaults, RunningTestIsSafeToReadFromOtherThreads) {
    // The ranged downloader's walks read isRunning() of transfers that other threads run
    // (a race detector build reports an unguarded read of the handle pointer).
    srv.route("/f", Reply().size(400000).rate(200000));
    auto sink = boost::make_shared<TakeAll>();
    auto client = boost::make_shared<CurlClientDownload>(-1, 0, boost::shared_ptr<CurlHttpBaseEvnent>(), sink);
    client->setRequestUrl(srv.httpUrl("/f"));
    std::atomic<bool> done{false};
    std::thread transfer([&] {
        client->performTask();
        done = true;
    });
    bool sawRunning = false;
    while (!done) {
        if (client->isRunning()) sawRunning = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    transfer.join();
    EXPECT_TRUE(sawRunning);
    EXPECT_FALSE(client->isRunning());
    EXPECT_EQ(sink->got, 400000);
}

TEST_F(RangedFaults, RangesAreSafeToReadWhileTheDownloaderLaysThemOut) {
    // An owner's progress report reads its children's ranges on a transfer thread, and a
    // DASH segment's downloader is its owner's child before its start() lays the ranges out
    // (a race detector build reports the unguarded list; a plain one may read freed memory).
    const int64_t size = int64_t(rangesplit::kMaxRanges) * rangesplit::kRangeBytes;  // probed only
    srv.route("/big", Reply().size(size));
    auto d = boost::make_shared<ThreadsDownload>(srv.httpUrl("/big"), dir / "big.bin", std::string(),
                                                 ThreadsDownload::kNormalModeThreads, 0);
    std::atomic<bool> reading{false}, done{false};
    std::atomic<int64_t> seen{0};
    std::thread owner([&] {
        std::vector<DownloadTaskBase::RangeView> ranges;
        reading = true;
        while (!done) {
            d->getRanges(ranges);
            seen += int64_t(ranges.size());
        }
    });
    ASSERT_TRUE(ftest::waitUntil([&] { return reading.load(); }, 10000));
    int status = -1;
    EXPECT_EQ(d->start(&status), size);
    EXPECT_EQ(status, 200);
    done = true;
    owner.join();
    std::vector<DownloadTaskBase::RangeView> ranges;
    d->getRanges(ranges);
    EXPECT_EQ(ranges.size(), size_t(rangesplit::kMaxRanges));
    d->releaseClients();
}

}  // namespace
