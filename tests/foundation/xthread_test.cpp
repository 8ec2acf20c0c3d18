// Recursive mutex, its wait, and the blocking queue.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <future>

#include "global/common/helper/blocking_queue.h"
#include "global/common/helper/trackerr.h"
#include "global/common/helper/xthread.h"
#include "platform/platform.h"
#include "support/Wait.h"

using common::helper::blocking_queue;
using common::helper::condition_variable_recursive_mutex;
using common::helper::xlock_guard;
using common::helper::xrecursive_mutex;
using common::helper::xunique_lock;

TEST(RecursiveWait, SleepsWithTheMutexFreeAndReturnsHoldingItAtTheCallersDepth) {
    xrecursive_mutex m;
    condition_variable_recursive_mutex cv;
    bool ready = false;
    std::atomic<bool> entered{false};
    bool otherLocked = false;
    int depthAfter = 0;
    boost::thread waiter([&] {
        xlock_guard a(m), b(m), c(m);
        entered = true;
        while (!ready) cv.wait(m);
        depthAfter = m.get_recursion_count();
    });
    ftest::waitUntil([&] { return entered.load(); }, 5000, 1);
    // The waiter holds the mutex three times; it can be taken here only while it sleeps.
    for (int i = 0; i < 2000 && !otherLocked; ++i) {
        if (m.try_lock()) {
            otherLocked = m.get_recursion_count() == 1;
            ready = true;
            cv.notify_all();
            m.unlock();
        } else {
            platform::sleepMs(1);
        }
    }
    ASSERT_TRUE(waiter.try_join_for(boost::chrono::seconds(5)));
    EXPECT_TRUE(otherLocked);
    EXPECT_EQ(depthAfter, 3);
}

TEST(RecursiveWait, WaitWithoutHoldingTheMutexThrowsAndLeavesTheHoldersLockAlone) {
    xrecursive_mutex m;
    condition_variable_recursive_mutex cv;
    std::promise<void> held, release;
    boost::thread holder([&] {
        xlock_guard a(m), b(m);
        held.set_value();
        release.get_future().wait();
        EXPECT_EQ(m.get_recursion_count(), 2);  // untouched by the failed wait
    });
    held.get_future().wait();
    try {
        cv.wait(m);
        ADD_FAILURE() << "wait did not throw";
    } catch (const global::trackerr& e) {
        EXPECT_NE(std::string(e.what()).find("mtx.get_recursion_count() == 1"), std::string::npos);
        EXPECT_EQ(e.function(), "common::helper::condition_variable_recursive_mutex::wait");
        EXPECT_EQ(e.file(), "xthread");
    }
    EXPECT_FALSE(m.try_lock());  // still held by the other thread
    release.set_value();
    holder.join();
    EXPECT_TRUE(m.try_lock());
    m.unlock();

    // Never held at all: throws too.
    xrecursive_mutex free;
    EXPECT_THROW(cv.wait(free), global::trackerr);
}

// A tried lock gives back only what it took: never another thread's hold, and one level of
// its own thread's.
TEST(TriedLock, ReleasesOnlyWhatItTook) {
    xrecursive_mutex m;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    boost::thread holder([&] {
        xlock_guard g(m);
        held = true;
        while (!release) platform::sleepMs(1);
    });
    ASSERT_TRUE(ftest::waitUntil([&] { return held.load(); }, 10000));
    {
        xunique_lock<xrecursive_mutex> tried(m, common::helper::defer_lock);
        EXPECT_FALSE(tried.try_lock());
        EXPECT_FALSE(tried.owns_lock());
    }
    // Still the holder's: another try from here fails too.
    std::future<bool> other = std::async(std::launch::async, [&] {
        xunique_lock<xrecursive_mutex> tried(m, common::helper::defer_lock);
        return tried.try_lock();
    });
    EXPECT_FALSE(other.get());
    release = true;
    holder.join();

    xlock_guard outer(m);
    {
        xunique_lock<xrecursive_mutex> tried(m, common::helper::defer_lock);
        ASSERT_TRUE(tried.try_lock());
        EXPECT_EQ(m.get_recursion_count(), 2);
    }
    EXPECT_EQ(m.get_recursion_count(), 1);
    EXPECT_TRUE(m.held_by_current_thread());
}

TEST(BlockingQueue, StopWakesWaitersAndTakeFailsEvenWithItemsLeft) {
    blocking_queue<int> q;
    std::atomic<int> result{-2};
    boost::thread t([&] {
        int v = 0;
        result = q.take(v) ? v : -1;
    });
    // Blocked in take, and counted as waiting while it is.
    ASSERT_TRUE(ftest::waitUntil([&] { return q.waiting() == 1; }, 5000, 2));
    q.stop();
    ASSERT_TRUE(t.try_join_for(boost::chrono::seconds(5)));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(q.waiting(), 0u);

    q.push(5);  // accepted after stop, never handed out
    int v = 0;
    EXPECT_FALSE(q.take(v));
    EXPECT_EQ(q.size(), 1u);
}

TEST(BlockingQueue, FifoOrderAcrossThreads) {
    blocking_queue<int> q;
    std::vector<int> got;
    boost::thread t([&] {
        int v;
        for (int i = 0; i < 100; ++i)
            if (q.take(v)) got.push_back(v);
    });
    for (int i = 0; i < 100; ++i) q.push(i);
    ASSERT_TRUE(t.try_join_for(boost::chrono::seconds(5)));
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

namespace {
// An item whose destructor uses the queue from another thread: it would deadlock if the
// queue destroyed dropped items while holding its lock.
struct Probe {
    blocking_queue<boost::shared_ptr<Probe>>* q = nullptr;
    std::atomic<bool>* lockFree = nullptr;
    ~Probe() {
        if (!q) return;
        auto f = std::async(std::launch::async, [this] { return q->size(); });
        *lockFree = f.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        if (!*lockFree) f.wait();  // let the helper finish before the queue goes away
    }
};
}  // namespace

TEST(BlockingQueue, ClearDestroysDroppedItemsOutsideItsLock) {
    blocking_queue<boost::shared_ptr<Probe>> q;
    std::atomic<bool> lockFree{false};
    auto p = boost::make_shared<Probe>();
    p->q = &q;
    p->lockFree = &lockFree;
    q.push(p);
    p.reset();
    q.clear();
    EXPECT_TRUE(lockFree);
    EXPECT_EQ(q.size(), 0u);
}
