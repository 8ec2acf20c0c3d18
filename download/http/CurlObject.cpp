/*
 * Lends a pooled handle lazily: getHandle takes token, then handle, and the destructor undoes
 * whatever part of that succeeded.
 */
#include "download/http/CurlObject.h"

#include "download/http/CurlHandlePool.h"

CurlObject::CurlObject(curl_slist* list) : headerList_(list) {}

CurlObject::~CurlObject() {
    if (headerList_) curl_slist_free_all(headerList_);
    headerList_ = nullptr;
    if (listSlot_) *listSlot_ = nullptr;
    // Returned before the token, so whoever takes that token next does not find this handle still
    // lent.
    if (handle_) CurlHandlePool::instance().giveBack(handle_);
    handle_ = nullptr;
    // The token goes back whenever one was taken, also when no handle could be borrowed.
    if (tokenTaken_ && owner_) owner_->giveThreadToken();
    tokenTaken_ = false;
    if (handleSlot_) *handleSlot_ = nullptr;
    owner_.reset();
}

void CurlObject::bindTo(CURL** handleSlot, curl_slist** listSlot) {
    handleSlot_ = handleSlot;
    listSlot_ = listSlot;
}

void CurlObject::borrow() {
    if (handle_) return;
    handle_ = CurlHandlePool::instance().borrow();
    if (handleSlot_) *handleSlot_ = handle_;
}

CURL* CurlObject::getHandle() {
    // The flag keeps repeated calls at one token; after a failed borrow, the next call retries
    // only the borrow.
    if (owner_ && !tokenTaken_) {
        if (!owner_->takeThreadToken()) return nullptr;
        tokenTaken_ = true;
    }
    if (!handle_) borrow();
    // libcurl stores the pointer without copying the list, so the list must outlive the transfer.
    if (handle_ && headerList_) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList_);
    return handle_;
}
