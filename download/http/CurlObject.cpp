#include "download/http/CurlObject.h"

#include "download/http/CurlHandlePool.h"

CurlObject::CurlObject(curl_slist* list) : headerList(list) {}

CurlObject::~CurlObject() {
    if (headerList) curl_slist_free_all(headerList);
    headerList = nullptr;
    if (handle) CurlHandlePool::instance().giveBack(handle);
    handle = nullptr;
    // The token goes back whenever one was taken, also when no handle could be borrowed.
    if (tokenTaken_ && owner) owner->giveThreadToken();
    tokenTaken_ = false;
    if (handleSlot) *handleSlot = nullptr;
    owner.reset();
}

void CurlObject::borrow() {
    if (handle) return;
    handle = CurlHandlePool::instance().borrow();
    if (handleSlot) *handleSlot = handle;
}

CURL* CurlObject::getHandle() {
    if (owner && !tokenTaken_) {
        if (!owner->takeThreadToken()) return nullptr;
        tokenTaken_ = true;
    }
    if (!handle) borrow();
    if (handle && headerList) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);
    return handle;
}
