// The locks and the wait used everywhere, annotated so that clang checks their rules
// (thread_annotations.h).
// xrecursive_mutex: a recursive mutex whose holder can read its own recursion count.
// xmutex: a plain mutex, for the few places that need a timed wait (with
// std::condition_variable_any) or cannot recurse.
// xlock_guard / xmutex_guard: hold a lock for a scope. xunique_lock<M>: the same, with unlock()
// and lock() in between (around listener calls, and for waits), or made with defer_lock and
// taken by try_lock() (a lock that is only tried).
// condition_variable_recursive_mutex: a wait on an xrecursive_mutex that keeps exactly one level
// while asleep and restores the caller's depth afterwards; no timed wait.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <mutex>

#include "global/common/helper/thread_annotations.h"

namespace common {
namespace helper {

class CAPABILITY("mutex") xrecursive_mutex {
public:
    xrecursive_mutex() = default;
    xrecursive_mutex(const xrecursive_mutex&) = delete;
    xrecursive_mutex& operator=(const xrecursive_mutex&) = delete;

    void lock() ACQUIRE() {
        mtx_.lock();
        owner_.store(boost::this_thread::get_id(), std::memory_order_relaxed);
        ++count_;
    }
    bool try_lock() TRY_ACQUIRE(true) {
        if (!mtx_.try_lock()) return false;
        owner_.store(boost::this_thread::get_id(), std::memory_order_relaxed);
        ++count_;
        return true;
    }
    void unlock() RELEASE() {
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

class CAPABILITY("mutex") xmutex {
public:
    xmutex() = default;
    xmutex(const xmutex&) = delete;
    xmutex& operator=(const xmutex&) = delete;

    void lock() ACQUIRE() { mtx_.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mtx_.try_lock(); }
    void unlock() RELEASE() { mtx_.unlock(); }

private:
    std::mutex mtx_;
};

// Holds m from construction to the end of the scope.
template <class M>
class SCOPED_CAPABILITY basic_lock_guard {
public:
    explicit basic_lock_guard(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~basic_lock_guard() RELEASE() { m_.unlock(); }
    basic_lock_guard(const basic_lock_guard&) = delete;
    basic_lock_guard& operator=(const basic_lock_guard&) = delete;

private:
    M& m_;
};

using xlock_guard = basic_lock_guard<xrecursive_mutex>;
using xmutex_guard = basic_lock_guard<xmutex>;

// Tag of the xunique_lock that starts without the lock.
struct defer_lock_t {
    explicit defer_lock_t() = default;
};
constexpr defer_lock_t defer_lock{};

// Holds m from construction (or, made with defer_lock, from a successful try_lock() or
// lock()); unlock() and lock() let go of it and take it again in between; the destructor
// releases it only when held. Also a BasicLockable for std::condition_variable_any.
template <class M>
class SCOPED_CAPABILITY xunique_lock {
public:
    explicit xunique_lock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    // EXCLUDES only ties the guard to m for the analysis (which sees nothing of a scoped
    // try-lock without it); a recursive m may well be held already.
    xunique_lock(M& m, defer_lock_t) EXCLUDES(m) : m_(m), held_(false) {}
    ~xunique_lock() RELEASE() {
        if (held_) m_.unlock();
    }
    xunique_lock(const xunique_lock&) = delete;
    xunique_lock& operator=(const xunique_lock&) = delete;

    void lock() ACQUIRE() {
        m_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        m_.unlock();
    }
    // Takes m when it is free (or, for a recursive m, this thread's already); never waits.
    bool try_lock() TRY_ACQUIRE(true) {
        held_ = m_.try_lock();
        return held_;
    }
    bool owns_lock() const { return held_; }

private:
    M& m_;
    bool held_ = true;
};

class condition_variable_recursive_mutex {
public:
    // Caller must hold mtx; throws global::trackerr when it does not (another thread's lock
    // is left untouched). Wake-ups may be spurious: wait in a loop on your own condition.
    void wait(xrecursive_mutex& mtx) REQUIRES(mtx);
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

private:
    boost::condition_variable_any cv_;
};

}  // namespace helper
}  // namespace common
