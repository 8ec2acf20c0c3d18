// The lock and the wait used everywhere.
// xrecursive_mutex: a recursive mutex whose holder can read its own recursion count.
// condition_variable_recursive_mutex: a wait on it that keeps exactly one level while asleep
// and restores the caller's depth afterwards; no timed wait.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>

namespace common {
namespace helper {

class xrecursive_mutex {
public:
    xrecursive_mutex() = default;
    xrecursive_mutex(const xrecursive_mutex&) = delete;
    xrecursive_mutex& operator=(const xrecursive_mutex&) = delete;

    void lock() {
        mtx_.lock();
        owner_.store(boost::this_thread::get_id(), std::memory_order_relaxed);
        ++count_;
    }
    bool try_lock() {
        if (!mtx_.try_lock()) return false;
        owner_.store(boost::this_thread::get_id(), std::memory_order_relaxed);
        ++count_;
        return true;
    }
    void unlock() {
        if (--count_ == 0) owner_.store(boost::thread::id(), std::memory_order_relaxed);
        mtx_.unlock();
    }
    // Meaningful to the holder only (0 while free).
    int get_recursion_count() const { return count_; }
    bool held_by_current_thread() const {
        return owner_.load(std::memory_order_relaxed) == boost::this_thread::get_id();
    }

private:
    boost::recursive_mutex mtx_;
    std::atomic<boost::thread::id> owner_{boost::thread::id()};
    int count_ = 0;  // changed only by the holder
};

using xlock_guard = boost::lock_guard<xrecursive_mutex>;

class condition_variable_recursive_mutex {
public:
    // Caller must hold mtx; throws global::trackerr when it does not (another thread's lock
    // is left untouched). Wake-ups may be spurious: wait in a loop on your own condition.
    void wait(xrecursive_mutex& mtx);
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

private:
    boost::condition_variable_any cv_;
};

}  // namespace helper
}  // namespace common
