// common::ThreadPool<T>: a FIFO worker pool for jobs owned by objects of type T.
// One worker from construction; one more when a task is posted while every started worker
// is inside a job, or when a worker takes a task while more wait and none is idle (so tasks
// posted back to back to an idle pool run side by side); never more than maxThreads; idle
// workers are never ended. stop() is final, abandons queued tasks and joins nothing.
// Ownership: workers are detached threads that share the pool's state, so a pool destroyed
// while workers are alive (an HLS download's) leaves them valid state to finish on; its
// workers then end and the last one frees the state with the abandoned tasks.
// Locks: the count lock guards started/busy, the key lock the key set. Both growth checks
// run under the queue's lock (a post's before its push, a take's right after it), so no
// post and take can miss each other and leave a task waiting behind a busy worker.
#pragma once

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <map>

#include "global/common/helper/blocking_queue.h"
#include "global/common/helper/xthread.h"
#include "platform/platform.h"

namespace common {

// How an owner names its key; owners provide `int64_t getPoolKey() const`.
template <class T>
struct ThreadPoolKey {
    static int64_t get(const T& owner) { return owner.getPoolKey(); }
};

template <class T>
class ThreadPool {
public:
    using Job = boost::function<void()>;

    struct Task {
        int delay = -1;
        Job job;
        boost::shared_ptr<T> owner;
        bool keyed = false;  // addUniqueTask inserted `key`; exactly that key is erased
        int64_t key = 0;
    };

    explicit ThreadPool(int maxThreads) : s_(boost::make_shared<State>(maxThreads)) {
        startWorker(s_);
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool() { stop(); }

    void addTask(Job job, int delayMs = -1, boost::shared_ptr<T> owner = boost::shared_ptr<T>()) {
        auto t = boost::make_shared<Task>();
        t->delay = delayMs;
        t->job = std::move(job);
        t->owner = std::move(owner);
        post(t);
    }

    // False, queueing nothing, while the owner's key is queued or running.
    bool addUniqueTask(Job job, boost::shared_ptr<T> owner, int delayMs) {
        auto t = boost::make_shared<Task>();
        t->delay = delayMs;
        t->job = std::move(job);
        if (owner) {
            const int64_t key = ThreadPoolKey<T>::get(*owner);
            {
                helper::xlock_guard g(s_->keyLock);
                if (s_->keys.count(key)) return false;
                s_->keys[key] = true;
            }
            t->keyed = true;
            t->key = key;
        }
        t->owner = std::move(owner);
        try {
            post(t);
        } catch (...) {
            if (t->keyed) releaseKey(t->key);  // not queued: the owner may be posted again
            throw;
        }
        return true;
    }

    void stop() {
        s_->running = false;
        s_->queue.stop();
    }

    void clearPending() { s_->queue.clear(); }

    void releaseKey(int64_t key) {
        helper::xlock_guard g(s_->keyLock);
        s_->keys.erase(key);
    }

    int maxThreads() const { return s_->maxThreads; }
    int threadCount() const {
        helper::xlock_guard g(s_->countLock);
        return s_->started;
    }
    int busyCount() const {
        helper::xlock_guard g(s_->countLock);
        return s_->busy;
    }
    size_t pendingCount() const { return s_->queue.size(); }

private:
    struct State {
        explicit State(int m) : maxThreads(m) {}
        std::atomic<bool> running{true};
        const int maxThreads;
        int started GUARDED_BY(countLock) = 0;
        int busy GUARDED_BY(countLock) = 0;
        helper::blocking_queue<boost::shared_ptr<Task>> queue;
        mutable helper::xrecursive_mutex countLock;
        helper::xrecursive_mutex keyLock;
        std::map<int64_t, bool> keys GUARDED_BY(keyLock);
    };

    // Throws boost::thread_resource_error when no thread can be made; then the task is not
    // queued.
    void post(const boost::shared_ptr<Task>& t) {
        s_->queue.push(t, [this] { startWorker(s_); });
    }

    // Starts one more worker when none is idle and the bound allows it.
    static void startWorker(const boost::shared_ptr<State>& s) {
        helper::xlock_guard g(s->countLock);
        if (s->started < s->maxThreads && s->started == s->busy) {
            // Detached: a thread that ends frees its stack; nothing joins it.
            boost::thread([s] { workerLoop(s); }).detach();
            ++s->started;
        }
    }

    static void workerLoop(boost::shared_ptr<State> s) {
        platform::blockSigpipe();
        while (s->running) {
            boost::shared_ptr<Task> t;
            bool ok = s->queue.take(t, [&s] {
                {
                    helper::xlock_guard g(s->countLock);
                    if (s->busy < s->maxThreads) ++s->busy;
                }
                if (s->queue.size() == 0) return;
                try {
                    startWorker(s);  // more wait behind this task
                } catch (const boost::thread_resource_error&) {
                    // No thread now: the waiting tasks go to the workers there are.
                }
            });
            if (!ok) return;
            if (t->delay > 0) platform::sleepMs(t->delay);
            t->job();
            if (t->keyed) {
                helper::xlock_guard g(s->keyLock);
                s->keys.erase(t->key);
            }
            {
                helper::xlock_guard g(s->countLock);
                if (s->busy > 0) --s->busy;
            }
            t.reset();
        }
    }

    boost::shared_ptr<State> s_;
};

}  // namespace common
