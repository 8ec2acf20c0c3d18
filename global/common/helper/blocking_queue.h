// Unbounded FIFO with a stop flag. Any thread may push, take, stop or clear; one lock per
// queue guards the items and the flag. The queue must outlive every thread that waits on it.
#pragma once

#include <deque>

#include "global/common/helper/xthread.h"

namespace common {
namespace helper {

template <class E>
class blocking_queue {
public:
    // Never blocks or refuses, also after stop (such items are never taken).
    void push(const E& item) {
        push(item, [] {});
    }

    // As push; beforePush runs under the queue's lock first, so what it sees cannot change
    // under a concurrent take before the item is in. If it throws, nothing is pushed.
    template <class F>
    void push(const E& item, F beforePush) {
        xlock_guard g(lock_);
        beforePush();
        items_.push_back(item);
        notEmpty_.notify_one();
    }

    // Waits while empty and not stopped; false once stopped, also when items remain.
    bool take(E& out) {
        return take(out, [] {});
    }

    // As take; onTaken runs under the queue's lock right after the item is removed, so the
    // caller can account for it before anyone else can observe the queue again.
    template <class F>
    bool take(E& out, F onTaken) {
        xlock_guard g(lock_);
        ++waiting_;
        while (items_.empty() && !stop_) notEmpty_.wait(lock_);
        --waiting_;
        if (stop_) return false;
        out = items_.front();
        items_.pop_front();
        onTaken();
        return true;
    }

    void stop() {
        xlock_guard g(lock_);
        stop_ = true;
        notEmpty_.notify_all();
    }

    // Drops every waiting item; they are destroyed after the lock is released, since an
    // item's destructor may re-enter code that uses this queue.
    void clear() {
        std::deque<E> dropped;
        {
            xlock_guard g(lock_);
            dropped.swap(items_);
        }
    }

    size_t size() const {
        xlock_guard g(lock_);
        return items_.size();
    }

    bool stopped() const {
        xlock_guard g(lock_);
        return stop_;
    }

    // Threads blocked in take on an empty queue (a take that finds an item is never counted).
    size_t waiting() const {
        xlock_guard g(lock_);
        return waiting_;
    }

private:
    bool stop_ GUARDED_BY(lock_) = false;
    size_t waiting_ GUARDED_BY(lock_) = 0;
    std::deque<E> items_ GUARDED_BY(lock_);
    mutable xrecursive_mutex lock_;
    condition_variable_recursive_mutex notEmpty_;
};

}  // namespace helper
}  // namespace common
