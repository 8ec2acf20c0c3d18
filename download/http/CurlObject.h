// CurlObject: the scoped loan of one pooled easy handle (CurlHandlePool) for one transfer,
// optionally tied to a connection token of the owning task. The transfer holds it in a
// shared pointer on its stack; destruction returns the handle (reset) to the pool, gives
// the token back (also when no handle could be borrowed), frees the header list and clears
// the client's handle field. One thread uses a CurlObject.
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

    // Takes a handle from the pool when none is held (waits while all are lent; null once
    // the pool is closed).
    void borrow();
    // With an owner: takes one of its thread tokens first and gives null without borrowing
    // when none is free. Sets the header list on the handle. Null when the pool is closed.
    CURL* getHandle();

    // Cleared when the loan ends; null when not tied to a client.
    CURL** handleSlot = nullptr;
    CURL* handle = nullptr;
    curl_slist* headerList = nullptr;
    // When set, the loan needs one of the owner's connection tokens.
    boost::shared_ptr<ThreadTokenOwner> owner;

private:
    bool tokenTaken_ = false;
};
