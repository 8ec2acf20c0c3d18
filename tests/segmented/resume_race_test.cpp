// A downloader stopped and run again at once, while the jobs of its stopped attempts have
// not yet returned (still holding their transfer-pool keys): every range must start again
// and the download must finish.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "download/DownloadManage.h"
#include "download/DownloadTaskBase.h"
#include "download/ThreadsDownload.h"
#include "interface/ferrotune_values.h"
#include "segmented/SegmentedFixture.h"
#include "support/FakeTask.h"
#include "support/Wait.h"

using ftest::Reply;

namespace {

// The owner of one downloader: counts its whole-file and failure reports.
using Owner = ftest::FakeTask;

class ResumeRace : public ftest::SegmentedFixture {
protected:
    void TearDown() override { DownloadManage::instance()->setAttemptEndHook({}); }
};

TEST_F(ResumeRace, RunRightAfterStopRestartsRangesWhoseJobsHaveNotReturned) {
    const int64_t size = 3000000;  // three ranges
    srv.route("/f", Reply().size(size).rate(400000));
    const std::string out = dir / "r.bin";
    auto owner = boost::make_shared<Owner>();
    auto d = boost::make_shared<ThreadsDownload>(srv.httpUrl("/f"), out, std::string(), 1, 0);
    d->setId(424242);
    d->setOwner(owner);
    int status = -1;
    ASSERT_EQ(d->start(&status), size);
    ASSERT_EQ(status, 200);
    ASSERT_EQ(d->getRecordCount(), 3);
    d->run();
    for (int round = 0; round < 3 && !owner->done; ++round) {
        ASSERT_TRUE(ftest::waitUntil([&] { return srv.stats("/f").active == 3 || owner->done; }, 20000)) << round;
        if (owner->done) break;
        // Every stopped attempt's job keeps its key for 1.5 s after the attempt returned.
        DownloadManage::instance()->setAttemptEndHook(
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
        d->stop();
        ASSERT_TRUE(ftest::waitUntil([&] { return srv.stats("/f").active == 0; }, 10000)) << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        d->run();
        DownloadManage::instance()->setAttemptEndHook({});
    }
    srv.route("/f", Reply().size(size));  // full speed for the rest
    EXPECT_TRUE(ftest::waitUntil([&] { return owner->done > 0 || owner->failed != 0; }, 30000));
    EXPECT_EQ(owner->done, 1);
    EXPECT_EQ(owner->failed, 0);
    EXPECT_EQ(ftest::readFile(out), ftest::pattern(0, size));
    d->releaseClients();
}

}  // namespace
