// Worker pool: growth and its bound, unique keys, pending/stop semantics, delays.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <algorithm>
#include <memory>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "global/common/helper/ThreadPool.h"
#include "platform/platform.h"
#include "support/TestServer.h"

namespace {

struct Owner {
    explicit Owner(int64_t k) : key(k) {}
    int64_t key;
    int64_t getPoolKey() const { return key; }
};
using Pool = common::ThreadPool<Owner>;

// A gate that jobs block on until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void pass() {
        std::unique_lock<std::mutex> lk(m);
        ++waiting;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    bool waitWaiting(int n, int ms = 5000) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return waiting >= n; });
    }
};

// The order in which jobs started, recorded from any worker.
struct StartOrder {
    std::mutex m;
    std::vector<int> seen;
    void add(int i) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(i);
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
};

// Jobs capture the test's stack objects: wait until no worker can touch them any more.
void waitIdle(const Pool& pool) {
    ASSERT_TRUE(ftest::waitUntil([&] { return pool.pendingCount() == 0 && pool.busyCount() == 0; },
                                 5000, 5));
}

int threadsInProcess() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Address space mapped by the process, in KiB.
long mappedKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

TEST(ThreadPool, StartsWithOneThreadAndGrowsOnlyWhenAllAreBusyUpToItsBound) {
    Pool pool(3);
    EXPECT_EQ(pool.threadCount(), 1);

    Gate gate;
    for (int i = 0; i < 6; ++i) {
        // Post one job at a time once every started worker is inside a job.
        pool.addTask([&] { gate.pass(); });
        ASSERT_TRUE(gate.waitWaiting(std::min(i + 1, 3)));
        EXPECT_EQ(pool.threadCount(), std::min(i + 1, 3)) << "after post " << i;
    }
    EXPECT_EQ(pool.threadCount(), 3);  // never beyond the bound
    EXPECT_EQ(pool.pendingCount(), 3u);
    gate.release();
    ASSERT_TRUE(ftest::waitUntil([&] { return pool.pendingCount() == 0 && pool.busyCount() == 0; }, 5000, 5));
    EXPECT_EQ(pool.threadCount(), 3);  // idle workers are never ended
}

TEST(ThreadPool, TaskPostedRightAfterATakeDoesNotWaitBehindALongJob) {
    // The worker that took the first job counts as busy from its take on, so a post after
    // the take starts a new thread instead of queueing behind the long job.
    Pool pool(4);
    Gate gate;
    std::atomic<bool> secondRan{false};
    pool.addTask([&] { gate.pass(); });
    ASSERT_TRUE(gate.waitWaiting(1));
    pool.addTask([&] { secondRan = true; });
    EXPECT_TRUE(ftest::waitUntil([&] { return secondRan.load(); }, 5000, 5));
    EXPECT_EQ(pool.threadCount(), 2);
    gate.release();
    waitIdle(pool);
}

TEST(ThreadPool, TasksPostedBackToBackToAnIdlePoolRunSideBySideInPostingOrder) {
    // Posted faster than the one worker wakes: the worker that takes a task while others
    // wait and no worker is idle starts the next worker, up to the bound.
    Pool pool(3);
    Gate gate;
    StartOrder started;
    for (int i = 0; i < 5; ++i) {
        pool.addTask([&, i] {
            started.add(i);
            gate.pass();
        });
    }
    EXPECT_TRUE(gate.waitWaiting(3)) << "fewer than 3 ran at once";
    EXPECT_EQ(pool.threadCount(), 3);
    EXPECT_EQ(pool.pendingCount(), 2u);
    std::vector<int> first = started.get();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));  // FIFO: the first three posted
    gate.release();
    waitIdle(pool);
    EXPECT_EQ(started.get().size(), 5u);
    EXPECT_EQ(pool.threadCount(), 3);
}

TEST(ThreadPool, AOnePoolRunsBackToBackTasksStrictlyInPostingOrder) {
    Pool pool(1);
    StartOrder started;
    for (int i = 0; i < 20; ++i) pool.addTask([&, i] { started.add(i); });
    waitIdle(pool);
    const std::vector<int> order = started.get();
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(pool.threadCount(), 1);
}

TEST(ThreadPool, UniqueTaskRefusesAQueuedOrRunningOwnerUntilItsJobReturnsOrItsKeyIsReleased) {
    Pool pool(2);
    Gate gate;
    auto owner = boost::make_shared<Owner>(42);
    EXPECT_TRUE(pool.addUniqueTask([&] { gate.pass(); }, owner, -1));
    ASSERT_TRUE(gate.waitWaiting(1));
    EXPECT_FALSE(pool.addUniqueTask([] {}, owner, -1));                        // running
    EXPECT_FALSE(pool.addUniqueTask([] {}, boost::make_shared<Owner>(42), -1));  // same key
    EXPECT_TRUE(pool.addUniqueTask([] {}, boost::make_shared<Owner>(43), -1));
    EXPECT_TRUE(pool.addUniqueTask([] {}, boost::shared_ptr<Owner>(), -1));     // no owner
    EXPECT_TRUE(pool.addUniqueTask([] {}, boost::shared_ptr<Owner>(), -1));

    pool.releaseKey(42);
    std::atomic<int> ran{0};
    EXPECT_TRUE(pool.addUniqueTask([&] { ++ran; }, owner, -1));
    gate.release();
    ASSERT_TRUE(ftest::waitUntil([&] { return ran == 1 && pool.busyCount() == 0; }, 5000, 5));
    EXPECT_TRUE(pool.addUniqueTask([&] { ++ran; }, owner, -1));  // its job has returned
    ASSERT_TRUE(ftest::waitUntil([&] { return ran == 2; }, 5000, 5));
}

TEST(ThreadPool, TheKeyInsertedIsTheKeyErasedEvenWhenTheOwnerChangesItsKey) {
    // A retried transfer takes a new id while its job runs; the pool must erase the key it
    // inserted, not whatever the owner reports afterwards.
    Pool pool(2);
    Gate gate;
    auto owner = boost::make_shared<Owner>(7);
    ASSERT_TRUE(pool.addUniqueTask([&] { gate.pass(); }, owner, -1));
    ASSERT_TRUE(gate.waitWaiting(1));
    owner->key = 8;
    gate.release();
    ASSERT_TRUE(ftest::waitUntil([&] { return pool.busyCount() == 0; }, 5000, 5));
    EXPECT_TRUE(pool.addUniqueTask([] {}, boost::make_shared<Owner>(7), -1));
}

TEST(ThreadPool, ClearPendingDropsWaitingTasksButTheRunningJobCompletes) {
    Pool pool(1);
    Gate gate;
    std::atomic<int> ran{0};
    std::atomic<bool> firstDone{false};
    pool.addTask([&] {
        gate.pass();
        firstDone = true;
    });
    ASSERT_TRUE(gate.waitWaiting(1));
    auto owner = boost::make_shared<Owner>(1);
    boost::weak_ptr<Owner> weak = owner;
    pool.addTask([&] { ++ran; }, -1, owner);
    pool.addTask([&] { ++ran; });
    owner.reset();
    EXPECT_FALSE(weak.expired());  // the queued task keeps its owner alive
    pool.clearPending();
    EXPECT_TRUE(weak.expired());   // ... until it is dropped
    gate.release();
    ASSERT_TRUE(ftest::waitUntil([&] { return firstDone.load(); }, 5000, 5));
    pool.addTask([&] { ran += 10; });
    ASSERT_TRUE(ftest::waitUntil([&] { return ran == 10; }, 5000, 5));
}

TEST(ThreadPool, StopIsFinalAbandonsQueuedTasksAndLetsTheRunningJobFinish) {
    Pool pool(1);
    Gate gate;
    std::atomic<bool> firstDone{false};
    std::atomic<int> ran{0};
    pool.addTask([&] {
        gate.pass();
        firstDone = true;
    });
    ASSERT_TRUE(gate.waitWaiting(1));
    pool.addTask([&] { ++ran; });
    pool.stop();
    gate.release();
    ASSERT_TRUE(ftest::waitUntil([&] { return firstDone.load(); }, 5000, 5));
    pool.addTask([&] { ++ran; });  // still accepted, never run
    platform::sleepMs(200);
    EXPECT_EQ(ran, 0);
}

TEST(ThreadPool, DelayIsSleptOnTheWorkerBeforeTheJob) {
    Pool pool(2);
    std::atomic<int64_t> ranAt{0};
    int64_t posted = platform::steadyMs();
    pool.addTask([&] { ranAt = platform::steadyMs(); }, 300);
    ASSERT_TRUE(ftest::waitUntil([&] { return ranAt != 0; }, 5000, 5));
    EXPECT_GE(ranAt - posted, 300);
}

TEST(ThreadPool, DestroyedPoolLeavesItsWorkersValidState) {
    Gate gate;
    std::atomic<bool> done{false};
    {
        Pool pool(2);
        pool.addTask([&] {
            gate.pass();
            done = true;
        });
        ASSERT_TRUE(gate.waitWaiting(1));
    }
    gate.release();
    EXPECT_TRUE(ftest::waitUntil([&] { return done.load(); }, 5000, 5));
}

TEST(ThreadPool, ADestroyedPoolsWorkersEndAndReleaseEverything) {
    // A job still runs when its pool is destroyed; the task queued behind it is abandoned,
    // and its owner is released once the last worker has ended.
    auto gate = std::make_shared<Gate>();
    auto owner = boost::make_shared<Owner>(5);
    boost::weak_ptr<Owner> weak = owner;
    {
        Pool pool(1);
        pool.addTask([gate] { gate->pass(); });
        ASSERT_TRUE(gate->waitWaiting(1));
        pool.addTask([] {}, -1, owner);
        owner.reset();
    }
    EXPECT_FALSE(weak.expired());  // the running worker still holds the pool's state
    gate->release();
    EXPECT_TRUE(ftest::waitUntil([&] { return weak.expired(); }, 5000, 5));
}

TEST(ThreadPool, FiftyDestroyedPoolsLeaveNoThreadsOrStacksBehind) {
    rlimit rl{};
    getrlimit(RLIMIT_STACK, &rl);
    const long stackKiB = rl.rlim_cur == RLIM_INFINITY ? 2048 : long(rl.rlim_cur / 1024);
    const int threadsBefore = threadsInProcess();
    const long mappedBefore = mappedKiB();
    ASSERT_GT(mappedBefore, 0);
    const int kPools = 50;
    for (int i = 0; i < kPools; ++i) {
        std::atomic<bool> ran{false};
        Pool pool(3);
        pool.addTask([&] { ran = true; });
        ASSERT_TRUE(ftest::waitUntil([&] { return ran.load(); }, 5000, 1));
        waitIdle(pool);
    }
    EXPECT_TRUE(ftest::waitUntil([&] { return threadsInProcess() <= threadsBefore + 1; }, 10000, 10))
        << threadsInProcess() << " threads, " << threadsBefore << " before";
    // Kept stacks would map one stack per pool; the C library caches at most 40 MiB of
    // freed stacks for reuse.
    const long grown = mappedKiB() - mappedBefore;
    EXPECT_LT(grown, 40 * 1024 + kPools * stackKiB / 2)
        << grown << " KiB more mapped; a stack is " << stackKiB << " KiB";
}

}  // namespace
