// The download manager through the exports, driven by a small task kind of the test's own:
// queueing and slots, shrinking and growing the slot count, control operations, stopAll,
// the easy-handle pool.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "download/DownloadManage.h"
#include "download/http/CurlObject.h"
#include "interface/FunCallback.h"
#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "support/CallbackRecorder.h"
#include "support/FakeTask.h"
#include "support/TestServer.h"

using ftest::CallbackEvent;

namespace {

// Runs until released (bounded), then finishes; pauses and cancels report like a
// segmented download does (FT_STATE_PAUSED on pause, FT_STATE_CANCELLED on cancel).
class HoldTask : public ftest::FakeTask {
public:
    // The mode passed to the base makes the task hold until `release` is set, so a test decides
    // when a slot becomes free.
    explicit HoldTask(int id) : FakeTask(id, kHolds) {}
};

// The single-connection kind: run at once, outside the slots and the maps.
class SingleTask : public HoldTask {
public:
    using HoldTask::HoldTask;
    bool isSingleConnection() const override { return true; }
};

// Cancelled by the host on another thread right after the manager gave it a slot.
class CancelledOnStartTask : public HoldTask {
public:
    using HoldTask::HoldTask;
    // Takes the slot first, then has another thread cancel the task and waits for it, so the
    // cancel is complete before the manager sees the result. The manager must not hold a lock that
    // cancelDownoad() needs while it calls this, or the join would never return.
    bool acquireDownloadSlot() override {
        const bool ok = HoldTask::acquireDownloadSlot();
        std::thread host([this] { cancelDownoad(getId()); });
        host.join();
        return ok;
    }
};

class Manager : public ::testing::Test {
protected:
    // The recorder is installed before a test adds any task, so the first state reported is caught
    // as well.
    void SetUp() override {
        rec = &ftest::CallbackRecorder::install();
        WorkImplement::instance();
        mgr = DownloadManage::instance();
    }
    boost::shared_ptr<HoldTask> add() {
        auto t = boost::make_shared<HoldTask>(WorkImplement::instance()->newId());
        mgr->addTask(t);
        return t;
    }
    // Both parts are needed: a task can have its slot shortly before it runs, and `started` alone
    // says nothing about whether it still has one.
    static bool runningNow(const boost::shared_ptr<HoldTask>& t) { return t->started && t->hasDownloadSlot(); }

    ftest::CallbackRecorder* rec = nullptr;
    boost::shared_ptr<DownloadManage> mgr;
};

}  // namespace

TEST_F(Manager, FourthDownloadWaitsForAFreeSlot) {
    std::vector<boost::shared_ptr<HoldTask>> t;
    for (int i = 0; i < 4; ++i) t.push_back(add());
    for (auto& x : t) EXPECT_EQ(rec->states(x->getId()), std::vector<int>{FT_STATE_QUEUED});  // on the calling thread
    ASSERT_TRUE(ftest::waitUntil([&] { return t[0]->started && t[1]->started && t[2]->started; }, 10000));
    // Time for the manager to start the fourth task if it wrongly would.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_FALSE(t[3]->started);
    // One bit for each free slot: 0 means all are taken, 0x7 (binary 111) means slots 0, 1 and 2
    // are free.
    EXPECT_EQ(mgr->getFreeSlotMask(), 0u);

    t[1]->release = true;
    ASSERT_TRUE(ftest::waitUntil([&] { return t[3]->started.load(); }, 10000));
    EXPECT_EQ(t[3]->getSlotIndex(), 1);  // the freed index
    EXPECT_EQ(mgr->taskCount(), 3u);      // the finished one left the maps
    for (auto& x : t) x->release = true;
    EXPECT_TRUE(ftest::waitUntil([&] { return mgr->taskCount() == 0; }, 10000));
    EXPECT_EQ(mgr->getFreeSlotMask(), 0x7u);
}

TEST_F(Manager, ShrinkingPausesAndRequeuesGrowingStartsThem) {
    std::vector<boost::shared_ptr<HoldTask>> t;
    for (int i = 0; i < 3; ++i) t.push_back(add());
    // All three must be running before the recorder is cleared, so that the states seen later come
    // from the new slot count alone.
    ASSERT_TRUE(ftest::waitUntil([&] { return runningNow(t[0]) && runningNow(t[1]) && runningNow(t[2]); }, 10000));
    rec->clear();

    // The checks that follow do not wait: pausing and requeueing are done by the time this call
    // returns.
    setDownloadTask(1);
    EXPECT_EQ(mgr->getSlotCount(), 1);
    EXPECT_EQ(t[0]->getSlotIndex(), 0);  // the lowest id keeps running on slot 0
    EXPECT_TRUE(rec->states(t[0]->getId()).empty());
    for (int i = 1; i < 3; ++i) {
        // Shrinking gives FT_STATE_PAUSED twice before the task is queued again, whereas
        // pauseDownload() in the next test gives it once.
        EXPECT_EQ(rec->states(t[i]->getId()), (std::vector<int>{FT_STATE_PAUSED, FT_STATE_PAUSED, FT_STATE_QUEUED})) << i;
        EXPECT_FALSE(t[i]->hasDownloadSlot());
    }
    // The one slot left belongs to the first task, and the two that were removed do not count as
    // free.
    EXPECT_EQ(mgr->getFreeSlotMask(), 0u);

    // The two wait in the queue; a larger count lets them start again.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Still only the first run: a requeued task must not start while the single slot is taken.
    EXPECT_EQ(t[1]->runs.load(), 1);
    setDownloadTask(3);
    EXPECT_TRUE(ftest::waitUntil([&] { return t[1]->runs == 2 && t[2]->runs == 2; }, 10000));
    EXPECT_TRUE(ftest::waitUntil([&] { return mgr->getFreeSlotMask() == 0u; }, 5000));
    for (auto& x : t) x->release = true;
    EXPECT_TRUE(ftest::waitUntil([&] { return mgr->getFreeSlotMask() == 0x7u; }, 10000));
}

TEST_F(Manager, ControlOperationsReachHeldTasksOnly) {
    // Unknown ids: nothing happens, nothing is reported.
    pauseDownload(987654);
    goonDownload(987654);
    stopDownload(987654);
    cancelDownoad(987654);
    setHightSpeedDownload(987654, 1);
    EXPECT_TRUE(rec->events().empty());

    auto a = add();
    ASSERT_TRUE(ftest::waitUntil([&] { return runningNow(a); }, 10000));
    goonDownload(a->getId());  // running: FT_STATE_QUEUED and nothing else
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(a->runs.load(), 1);
    // The first entry comes from adding the task, the second from goonDownload(). The run count
    // above shows that the extra queue entry did not start it again.
    EXPECT_EQ(rec->states(a->getId()), (std::vector<int>{FT_STATE_QUEUED, FT_STATE_QUEUED}));

    setHightSpeedDownload(a->getId(), 1);
    // High speed raises the limit to 16; the single-connection test below shows 3 for a task it
    // does not reach.
    EXPECT_EQ(a->getThreadTokenLimit(), 16);
    stopDownload(a->getId());
    EXPECT_EQ(a->stops.load(), 1);
    // Pausing acts before the call returns, and it gives up the slot as well as setting the paused
    // flag.
    pauseDownload(a->getId());
    EXPECT_TRUE(a->isPaused());
    EXPECT_FALSE(a->hasDownloadSlot());
    goonDownload(a->getId());
    EXPECT_TRUE(ftest::waitUntil([&] { return a->runs == 2; }, 10000));
    cancelDownoad(a->getId());
    // In order: added, continued while running, paused, continued, cancelled. Neither the
    // high-speed switch nor stopDownload() adds a state.
    EXPECT_EQ(rec->states(a->getId()), (std::vector<int>{FT_STATE_QUEUED, FT_STATE_QUEUED, FT_STATE_PAUSED, FT_STATE_QUEUED, FT_STATE_CANCELLED}));
    EXPECT_EQ(mgr->taskCount(), 0u);
    // The task leaves the maps at once, but its slot may come back a little later, so this one is
    // polled.
    EXPECT_TRUE(ftest::waitUntil([&] { return mgr->getFreeSlotMask() == 0x7u; }, 5000));
}

TEST_F(Manager, CancelWhileQueuedNeverRuns) {
    std::vector<boost::shared_ptr<HoldTask>> t;
    for (int i = 0; i < 4; ++i) t.push_back(add());
    ASSERT_TRUE(ftest::waitUntil([&] { return t[0]->started && t[1]->started && t[2]->started; }, 10000));
    // All three slots are taken, so this task is still in the queue. The cancel is reported at
    // once and not when its turn comes.
    cancelDownoad(t[3]->getId());
    EXPECT_EQ(rec->states(t[3]->getId()), (std::vector<int>{FT_STATE_QUEUED, FT_STATE_CANCELLED}));
    // Frees a slot so that the queue moves on to the cancelled task; without this, the zero run
    // count would prove nothing.
    t[0]->release = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(t[3]->runs.load(), 0);  // dropped once a slot was free for it
    for (auto& x : t) x->release = true;
}

TEST_F(Manager, AFinishedTaskQueuedTwiceNeverRunsAgain) {
    auto a = add();
    // The task now has two queue entries but can use only one. The other is still there when the
    // run ends.
    goonDownload(a->getId());  // queued twice before it starts
    ASSERT_TRUE(ftest::waitUntil([&] { return runningNow(a); }, 10000));
    a->release = true;
    ASSERT_TRUE(ftest::waitUntil([&] { return a->isFinished(); }, 10000));
    // The slot is free again during this wait, so the leftover entry can be taken up, and it must
    // be dropped without a run.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(a->runs.load(), 1);
    EXPECT_EQ(mgr->getFreeSlotMask(), 0x7u);
}

TEST_F(Manager, TerminationCancelsEverythingAndStopsThePools) {
    std::vector<boost::shared_ptr<HoldTask>> t;
    for (int i = 0; i < 4; ++i) t.push_back(add());
    ASSERT_TRUE(ftest::waitUntil([&] { return t[0]->started && t[1]->started && t[2]->started; }, 10000));
    terminationAll();
    // Exactly one cancel for each task, the fourth included, although it never got a slot.
    for (auto& x : t) EXPECT_EQ(x->cancels.load(), 1);
    EXPECT_EQ(mgr->taskCount(), 0u);
    EXPECT_FALSE(mgr->isRunning());
    // Once the pools are stopped, borrowing returns null at once instead of waiting for a handle.
    EXPECT_EQ(mgr->borrowCurlHandle(), nullptr);
    // Accepted afterwards, never started.
    auto late = add();
    EXPECT_EQ(rec->states(late->getId()), std::vector<int>{FT_STATE_QUEUED});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(late->started);
}

TEST_F(Manager, HandlePoolPrefillsReusesAndCapsAt400) {
    // The first 20 handles are made in the background, so the test waits for them.
    ASSERT_TRUE(ftest::waitUntil([&] { return mgr->getHandlesMade() >= 20; }, 10000));
    std::vector<CURL*> lent;
    // Borrowing everything up to the cap makes the pool grow from its prefilled handles to exactly
    // 400.
    for (int i = 0; i < 400; ++i) {
        CURL* h = mgr->borrowCurlHandle();
        ASSERT_NE(h, nullptr);
        lent.push_back(h);
    }
    EXPECT_EQ(mgr->getHandlesMade(), 400);
    // Written by the waiting thread and read here while that thread may still be running, hence
    // atomic.
    std::atomic<CURL*> got{nullptr};
    std::thread waiter([&] { got = mgr->borrowCurlHandle(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(got.load(), nullptr);  // blocks while all 400 are lent
    CURL* back = lent.back();
    lent.pop_back();
    // Leaves a trace on the handle, so that the check after the next loan can tell whether it was
    // wiped. With this URL still set, perform would try to connect and give another error.
    curl_easy_setopt(back, CURLOPT_URL, "http://127.0.0.1:1/");
    mgr->returnCurlHandle(back);
    waiter.join();
    // The waiter gets the very handle that was returned; none was made beyond the cap.
    EXPECT_EQ(got.load(), back);
    EXPECT_EQ(mgr->getHandlesMade(), 400);
    EXPECT_EQ(curl_easy_perform(back), CURLE_URL_MALFORMAT);  // reset on return: no URL left
    mgr->returnCurlHandle(back);
    for (CURL* h : lent) mgr->returnCurlHandle(h);
}

TEST_F(Manager, CurlObjectGivesTheTokenBackAlsoWithoutAHandle) {
    auto owner = boost::make_shared<HoldTask>(-1);
    owner->setHighSpeed(false);
    // Normal speed gives the owner three tokens, the starting point for the counts below.
    ASSERT_EQ(owner->getFreeThreadTokens(), 3);
    {
        auto loan = boost::make_shared<CurlObject>(nullptr);
        loan->setTokenOwner(owner);
        // With a handle lent and an owner set, one token is in use: 3 becomes 2. The loan's end at
        // the closing brace gives it back.
        ASSERT_NE(loan->getHandle(), nullptr);
        EXPECT_EQ(owner->getFreeThreadTokens(), 2);
    }
    EXPECT_EQ(owner->getFreeThreadTokens(), 3);
    // From here on the pool lends nothing, so the next loan has an owner but a null handle.
    mgr->stopPools();
    {
        auto loan = boost::make_shared<CurlObject>(nullptr);
        loan->setTokenOwner(owner);
        EXPECT_EQ(loan->getHandle(), nullptr);
    }
    // Still three: without a handle the token is neither lost nor given back twice.
    EXPECT_EQ(owner->getFreeThreadTokens(), 3);
}

TEST_F(Manager, NoSlotsThenMoreNeverRunsMoreThanTheCount) {
    std::vector<boost::shared_ptr<HoldTask>> t;
    for (int i = 0; i < 3; ++i) t.push_back(add());
    ASSERT_TRUE(ftest::waitUntil([&] { return runningNow(t[0]) && runningNow(t[1]) && runningNow(t[2]); }, 10000));
    rec->clear();

    // Zero is a special case: unlike the change from three to one above, it pauses nothing.
    setDownloadTask(0);  // running downloads keep their slots
    for (auto& x : t) EXPECT_TRUE(x->hasDownloadSlot());
    // The slots must count as taken by the tasks that kept them. If they were handed out as new,
    // the late task would start as a fourth download.
    setDownloadTask(3);  // the three slots are still taken by them
    EXPECT_EQ(mgr->getFreeSlotMask(), 0u);
    auto late = add();
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_FALSE(late->started);

    t[1]->release = true;
    ASSERT_TRUE(ftest::waitUntil([&] { return late->started.load(); }, 10000));
    // It takes over the index that the released task had.
    EXPECT_EQ(late->getSlotIndex(), 1);
    // The recorder was cleared before the count changed, so an empty list means that none of the
    // three was paused or queued again.
    for (auto& x : t) EXPECT_TRUE(rec->states(x->getId()).empty());
    for (auto& x : t) x->release = true;
    late->release = true;
    EXPECT_TRUE(ftest::waitUntil([&] { return mgr->getFreeSlotMask() == 0x7u; }, 10000));
}

TEST_F(Manager, ATaskCancelledAsItGetsItsSlotIsNotStarted) {
    auto t = boost::make_shared<CancelledOnStartTask>(WorkImplement::instance()->newId());
    mgr->addTask(t);
    // The cancel happens inside acquireDownloadSlot(), so from here on the slot had been granted
    // and the manager was about to start the task.
    ASSERT_TRUE(ftest::waitUntil([&] { return t->cancels.load() == 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(t->runs.load(), 0);
    EXPECT_EQ(mgr->taskCount(), 0u);
    // A task cancelled at this moment has already left the queue, so it must be missing from the
    // running list too, and its slot must be free again.
    EXPECT_EQ(mgr->runningCount(), 0u);  // the manager keeps nothing of it
    EXPECT_EQ(rec->states(t->getId()), (std::vector<int>{FT_STATE_QUEUED, FT_STATE_CANCELLED}));
    EXPECT_EQ(mgr->getFreeSlotMask(), 0x7u);
}

TEST_F(Manager, SingleConnectionDownloadsNeverWaitAndAreNotControlled) {
    std::vector<boost::shared_ptr<HoldTask>> t;
    for (int i = 0; i < 3; ++i) t.push_back(add());
    ASSERT_TRUE(ftest::waitUntil([&] { return runningNow(t[0]) && runningNow(t[1]) && runningNow(t[2]); }, 10000));

    auto single = boost::make_shared<SingleTask>(WorkImplement::instance()->newId());
    single->setRunning(true);
    mgr->addTask(single);
    ASSERT_TRUE(ftest::waitUntil([&] { return single->started.load(); }, 5000));  // all slots busy
    // Only the three held tasks are counted; the single one is started without entering the maps.
    EXPECT_EQ(mgr->taskCount(), 3u);
    const int id = single->getId();
    pauseDownload(id);
    goonDownload(id);
    stopDownload(id);
    setHightSpeedDownload(id, 1);
    cancelDownoad(id);
    // Lookups by this id find nothing, so all five calls are without effect. Adding it did not
    // report FT_STATE_QUEUED either.
    EXPECT_TRUE(rec->states(id).empty());
    EXPECT_FALSE(single->isPaused());
    EXPECT_EQ(single->cancels.load(), 0);
    EXPECT_EQ(single->stops.load(), 0);
    EXPECT_EQ(single->getThreadTokenLimit(), 3);
    EXPECT_FALSE(single->hasDownloadSlot());

    std::atomic<bool> jobRan{false};
    // Jobs posted to the manager do not need a download slot, so this one runs while all three are
    // busy.
    mgr->postJob([&] { jobRan = true; });
    EXPECT_TRUE(ftest::waitUntil([&] { return jobRan.load(); }, 5000));

    single->release = true;
    for (auto& x : t) x->release = true;
    // The task count cannot show the end of the single task, so that one is asked directly.
    EXPECT_TRUE(ftest::waitUntil([&] { return mgr->taskCount() == 0 && single->isFinished(); }, 10000));
}

TEST_F(Manager, BorrowersNeverWaitWhileFewerThan400HandlesExist) {
    ASSERT_TRUE(ftest::waitUntil([&] { return mgr->getHandlesMade() >= 20; }, 10000));
    std::vector<CURL*> lent;
    // Uses up the prefilled handles, so that the borrowers below depend on new ones being made.
    for (int i = 0; i < 20; ++i) lent.push_back(mgr->borrowCurlHandle());
    // Many transfers start at once: each must get a handle of its own at once.
    const int kBorrowers = 64;
    std::atomic<int> got{0};
    std::atomic<bool> go{false};
    std::mutex m;
    std::vector<std::thread> threads;
    for (int i = 0; i < kBorrowers; ++i)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            // Borrowed before the lock is taken: a borrower that had to wait inside it would keep
            // the others from recording theirs.
            CURL* h = mgr->borrowCurlHandle();
            std::lock_guard<std::mutex> g(m);
            lent.push_back(h);
            ++got;
        });
    // The threads spin until this is set, so all 64 ask at nearly the same moment.
    go = true;
    // The result is kept, not asserted: leaving the test here would destroy threads that can still
    // be joined, which ends the program. With 20 + 64 = 84 handles lent, the cap of 400 is far
    // off.
    const bool all = ftest::waitUntil([&] { return got.load() == kBorrowers; }, 3000);
    EXPECT_TRUE(all) << got.load() << " of " << kBorrowers << " borrowers got a handle with "
                     << mgr->getHandlesMade() << " made";
    // Unblock any waiter, then give everything back.
    while (got.load() < kBorrowers) {
        // Runs only if some borrowers are stuck: each pass hands the pool a new handle to wake
        // one, so that the joins below can finish.
        mgr->returnCurlHandle(curl_easy_init());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After the joins nobody else touches `lent`, so the last loop can read it without the lock.
    for (auto& t : threads) t.join();
    EXPECT_LE(mgr->getHandlesMade(), 400);
    for (CURL* h : lent) mgr->returnCurlHandle(h);
}
