#include "download/http/CurlHandlePool.h"

#include "global/common/helper/never_destroyed.h"

CurlHandlePool& CurlHandlePool::instance() {
    return common::helper::neverDestroyed<CurlHandlePool>([] { return new CurlHandlePool; });
}

CURL* CurlHandlePool::borrow() {
    CURL* h = nullptr;
    {
        // Below the maximum, looking at the free handles and taking one (or making one when
        // there is none) is one step under the lock: otherwise a handle made for one
        // borrower can be taken by another, and the first waits for a return although more
        // handles may still be made.
        common::helper::xlock_guard g(lock_);
        if (free_.stopped()) return nullptr;
        if (handlesMade_ < kMaxHandles) {
            if (free_.size() > 0) return free_.take(h) ? h : nullptr;
            if ((h = makeHandle())) return h;
        }
    }
    // All handles made: wait for one to come back.
    if (!free_.take(h)) return nullptr;
    return h;
}

void CurlHandlePool::giveBack(CURL* handle) {
    if (!handle) return;
    curl_easy_reset(handle);
    free_.push(handle);
}

void CurlHandlePool::fill(bool prefill) {
    common::helper::xlock_guard g(lock_);
    if (prefill) {
        while (handlesMade_ < kPrefillHandles) {
            CURL* h = makeHandle();
            if (!h) return;
            free_.push(h);
        }
        return;
    }
    if (handlesMade_ < kMaxHandles && free_.size() == 0) {
        if (CURL* h = makeHandle()) free_.push(h);
    }
}

void CurlHandlePool::close() { free_.stop(); }

int CurlHandlePool::handlesMade() {
    common::helper::xlock_guard g(lock_);
    return handlesMade_;
}

CURL* CurlHandlePool::makeHandle() {
    CURL* h = curl_easy_init();
    if (h) ++handlesMade_;
    return h;
}
