// The download manager's timer: jobs run in due order, never before their delay; transfers
// whose start is delayed wait on it, not on transfer-pool workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "download/DelayedStarts.h"
#include "download/DownloadManage.h"
#include "download/DownloadTaskBase.h"
#include "download/http/CurlClientDownload.h"
#include "interface/WorkImplement.h"
#include "support/FakeTask.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace {

TEST(DelayedStarts, RunsInDueOrderAndNeverEarly) {
    // The range-start delays, out of order, with two equal ones (kept in scheduling order).
    const std::vector<int> delays = {2000, 100, 500, 0, 100, 300};
    // Indexes into `delays` by due time: 0 ms is entry 3, the two 100 ms entries are 1 and 4, then
    // 300 ms is 5, 500 ms is 2 and 2000 ms is 0.
    const std::vector<size_t> order = {3, 1, 4, 5, 2, 0};
    DelayedStarts timer;
    std::mutex m;
    std::vector<size_t> ran;
    // Starts at -1, so a job that never noted its time would fail the check for early runs.
    std::vector<double> late(delays.size(), -1);
    for (size_t i = 0; i < delays.size(); ++i) {
        const auto posted = std::chrono::steady_clock::now();
        // `i` and `posted` are copied because they belong to one pass of the loop, which is over
        // when the job runs. The rest is shared by reference, under the mutex.
        timer.schedule(delays[i], [&, i, posted] {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count();
            std::lock_guard<std::mutex> g(m);
            ran.push_back(i);
            // What remains after the delay itself: negative means the job ran early.
            late[i] = ms - delays[i];
        });
    }
    ASSERT_TRUE(ftest::waitUntil([&] {
        std::lock_guard<std::mutex> g(m);
        return ran.size() == delays.size();
    }, 10000));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(ran, order);
    for (size_t i = 0; i < delays.size(); ++i) EXPECT_GE(late[i], 0.0) << "delay " << delays[i] << " ran early";
    EXPECT_EQ(timer.pendingCount(), 0u);
}

TEST(DelayedStarts, StopDropsWhatWaits) {
    DelayedStarts timer;
    std::atomic<int> ran{0};
    // Still waiting when stop() is called; the zero-delay job below proves first that the timer
    // was working.
    timer.schedule(300, [&] { ++ran; });
    timer.schedule(0, [&] { ++ran; });
    ASSERT_TRUE(ftest::waitUntil([&] { return ran == 1; }, 5000));
    timer.stop();
    EXPECT_EQ(timer.pendingCount(), 0u);
    // Scheduling after stop() is allowed but has no effect.
    timer.schedule(0, [&] { ++ran; });
    // Goes past the 300 ms due time, so a job that outlived stop() would show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ran, 1);
}

// A sink that takes every block and notes when the first came.
using Counting = ftest::FakeTask;

TEST(DelayedStarts, DelayedTransfersHoldNoPoolWorker) {
    WorkImplement::instance();
    ftest::TestServer srv;
    srv.route("/f", ftest::Reply().size(1000));
    auto manager = DownloadManage::instance();
    // The pool may already have threads from elsewhere, so the growth is measured and not the
    // total.
    const int before = manager->transferThreadCount();
    std::vector<boost::shared_ptr<Counting>> sinks;
    const auto posted = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        auto sink = boost::make_shared<Counting>();
        auto client = boost::make_shared<CurlClientDownload>(-1, 0, boost::shared_ptr<CurlHttpBaseEvnent>(), sink);
        client->setRequestUrl(srv.httpUrl("/f"));
        ASSERT_TRUE(manager->startDowload(client, 1500));
        // The first start is still waiting on the timer here, and the manager already knows the
        // client.
        EXPECT_FALSE(manager->startDowload(client, 1500)) << "the same transfer twice";
        sinks.push_back(sink);
    }
    int peak = 0;
    // The predicate never holds, so this samples the thread count for the full second. That ends
    // before the first 1500 ms delay does, while all 20 starts should still be waiting.
    ftest::waitUntil([&] {
        peak = std::max(peak, manager->transferThreadCount());
        return false;
    }, 1000);
    EXPECT_LE(peak, before + 1) << "workers slept through the delays";
    ASSERT_TRUE(ftest::waitUntil([&] {
        for (auto& s : sinks)
            if (s->got < 1000) return false;
        return true;
    }, 20000));
    // Each start ran when its delay was over, not queued behind other sleeping starts.
    using Ms = std::chrono::duration<double, std::milli>;
    for (auto& s : sinks) {
        // `posted` was taken before the loop, ahead of every start, so the lower limit holds for
        // each sink.
        EXPECT_GE(Ms(s->firstAt - posted).count(), 1500.0);
        // Three seconds of slack for the transfers; delays served one after another would take far
        // longer, 20 times 1.5 seconds on a single worker.
        EXPECT_LT(Ms(s->firstAt - posted).count(), 4500.0);
    }
}

}  // namespace
