// CurlObject: the scoped loan of one pooled easy handle (CurlHandlePool) for one transfer,
// optionally tied to a connection token of the owning task. The transfer holds it in a
// shared pointer on its stack; destruction returns the handle (reset) to the pool, gives
// the token back (also when no handle could be borrowed), frees the header list and clears
// the client's fields it is bound to. One thread uses a CurlObject.
#pragma once

#include <curl/curl.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "download/http/ThreadTokenOwner.h"

class CurlObject : public boost::enable_shared_from_this<CurlObject> {
public:
    // Takes ownership of list (may be null).
    explicit CurlObject(curl_slist* list);
    virtual ~CurlObject();

    // Ties the loan to a client's fields (either may be null): *handleSlot holds the handle
    // once one is borrowed; both are cleared when the loan ends.
    void bindTo(CURL** handleSlot, curl_slist** listSlot);
    // The loan then needs one of the owner's connection tokens.
    void setTokenOwner(boost::shared_ptr<ThreadTokenOwner> owner) { owner_ = std::move(owner); }

    // Takes a handle from the pool when none is held (waits while all are lent; null once
    // the pool is closed).
    void borrow();
    // With an owner: takes one of its thread tokens first and gives null without borrowing
    // when none is free. Sets the header list on the handle. Null when the pool is closed.
    CURL* getHandle();
    curl_slist* headerList() const { return headerList_; }

private:
    CURL** handleSlot_ = nullptr;
    curl_slist** listSlot_ = nullptr;
    CURL* handle_ = nullptr;
    curl_slist* headerList_ = nullptr;
    boost::shared_ptr<ThreadTokenOwner> owner_;
    bool tokenTaken_ = false;
};
