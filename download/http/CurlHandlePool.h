// CurlHandlePool: the process's reusable libcurl easy handles. Every transfer borrows one
// for its attempt (through a CurlObject) and gives it back reset. Up to kMaxHandles are
// made, kPrefillHandles of them ahead of need (the facade's query thread, at start-up);
// they are never freed.
//
// Ownership: one instance, made on first use and never destroyed (transfers on pool
// threads may give handles back while static destructors run).
// Threads: any.
// Locks: lock_ guards handlesMade_ and the "look, then take or make" step of a borrow; the
// handle queue's own lock is taken under it. The wait for a returned handle (all made and
// lent) is outside it, but under the borrowing transfer's lock.
#pragma once

#include <curl/curl.h>

#include "global/common/helper/blocking_queue.h"
#include "global/common/helper/thread_annotations.h"
#include "global/common/helper/xthread.h"

class CurlHandlePool {
public:
    static constexpr int kPrefillHandles = 20;
    static constexpr int kMaxHandles = 400;

    static CurlHandlePool& instance();

    // A free handle, or a new one while fewer than kMaxHandles are made; waits only while
    // all are made and lent. Null once the pool is closed.
    CURL* borrow();
    // Resets the handle and makes it free again.
    void giveBack(CURL* handle);
    // prefill: make handles up to kPrefillHandles; otherwise one more when none is free
    // (and the maximum is not reached).
    void fill(bool prefill);
    // Final: borrowers get null from now on, also those waiting.
    void close();
    int handlesMade();

private:
    CurlHandlePool() = default;
    CurlHandlePool(const CurlHandlePool&) = delete;
    CurlHandlePool& operator=(const CurlHandlePool&) = delete;
    // Every handle made is counted.
    CURL* makeHandle() REQUIRES(lock_);

    common::helper::xrecursive_mutex lock_;
    int handlesMade_ GUARDED_BY(lock_) = 0;
    common::helper::blocking_queue<CURL*> free_;
};
