#include "download/http/CurlClientPerform.h"

#include <boost/make_shared.hpp>

#include "download/http/CurlObject.h"

CurlClientPerform::CurlClientPerform(int reqId, int thrIndex,
                                     boost::shared_ptr<CurlHttpBaseEvnent> lsn)
    : CurlClientBaseImplement(reqId, thrIndex, std::move(lsn)) {}

CurlClientPerform::~CurlClientPerform() = default;

bool CurlClientPerform::prepareHandle() {
    CURL* h = handle();
    if (!h) return false;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClientBaseImplement::writeResponseCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<CurlClientBaseImplement*>(this));
    setSafetyOptions(h);
    applyCookieOptions(h);
    applyProxyOptions(h);
    setKeepAliveOptions(h);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgentOrDefault());
    // A response announced larger than the cap fails at once with CURLE_FILESIZE_EXCEEDED.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(responseLimit()));
    return true;
}

void CurlClientPerform::performTask() {
    auto loan = lendHandle(buildHeaderList());  // the loan frees the list
    CURL* h = loan->getHandle();
    if (!h) return;  // the pool is closed: no request; info and body keep what they had
    prepareHandle();
    clearResponseBody();
    const std::string target = buildRequestUrl(requestUrl_.c_str());
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 60L);
    const std::string body = buildBody();
    if (isPost_) {
        // Always an explicit body, empty included: libcurl must never read standard input.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    perform();
}
