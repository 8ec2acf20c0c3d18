// CurlClientBaseImplement: what every HTTP(S) client shares: the description of a request
// (URL, headers, query parameters, body, cookie file, proxy, user agent), the builders that
// turn it into libcurl input, the connection and safety options of every transfer, the
// perform step that records the result code, and the progress callback with its stop flag.
//
// Ownership: clients live in shared pointers (shared-from-this hands the client to its
// listener); an owner or a pool job holds them. Between transfers a client holds no easy
// handle: each transfer borrows one through a CurlObject.
// Threads: a transfer, its callbacks and its listener calls run on one thread. Other threads
// touch a running client only through the stop flag (atomic), pause/resume (applied on
// the transfer's own thread), the pause state (atomic) and what the subclass makes atomic.
// The request description is set by the owner before a transfer starts.
// Locks: `lock_` (attemptLock()) is held by a download transfer for its whole run
// (CurlClientDownload).
#pragma once

#include <curl/curl.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "download/http/CurlHttpBaseEvnent.h"
#include "download/http/ThreadTokenOwner.h"
#include "global/common/helper/xthread.h"

class CurlObject;

class CurlClientBaseImplement : public boost::enable_shared_from_this<CurlClientBaseImplement> {
public:
    struct DownUpInfo {
        int speed = 0;      // bytes per second of the current transfer, averaged from its start
        int64_t total = 0;  // expected bytes of the reported direction (0 when unknown)
        int64_t now = 0;    // bytes moved so far in the reported direction
        int code = 300;     // HTTP status after a completed transfer, else the libcurl code
    };

    // Which way a transfer moves the bytes it reports (and which way a pause holds it).
    enum Direction : int { kNoDirection = 0, kReceiving = 1, kSending = 2 };

    static const char* const kDefaultUserAgent;
    // pauseState while paused.
    static constexpr int kPausedState = 3003;

    CurlClientBaseImplement(int requestId, int threadIndex,
                            boost::shared_ptr<CurlHttpBaseEvnent> listener);
    virtual ~CurlClientBaseImplement();

    virtual void reset(bool clearParams);
    virtual int getRequestId() { return requestId_; }
    virtual void setUrl(const char* text);
    virtual const char* getUrl() { return url_.c_str(); }
    // Fills headers (the object named exactly "headers") and bodyFields (any other object)
    // from a header JSON text. A text that is not an object of objects of strings adds
    // nothing at all; a header whose name or value holds CR, LF or NUL is dropped.
    virtual void setHeaders(const std::string& json);
    // Drops (and logs) a name that is empty or holds ':', CR, LF or NUL, and a value that
    // holds CR, LF or NUL: a header must never add lines of its own to the request.
    virtual void setHeader(const std::string& name, const std::string& value);
    virtual void setQueryParam(const char* name, const char* value);
    virtual void setBodyField(const char* name, const char* value);
    virtual void setQuoteBodyValues(bool quote) { quoteBodyValues_ = quote; }
    virtual void setCookieDir(const char* folder, bool readMode);
    virtual bool pause();
    virtual bool resume();
    virtual void setUserAgent(const std::string& agent) { userAgent_ = agent; }
    virtual void performTask() = 0;
    virtual void setPostData(const std::string& data) { postData_ = data; }

    // Performs the prepared handle() and records the result code. True only for
    // HTTP 200. A transfer stopped through stopFlag (in the progress or the write function)
    // returns false, leaves info->code as it was and tells nobody.
    bool perform();
    // curl_easy_perform of a handle whose redirects are to be followed (up to kMaxRedirects)
    // with `headers` as its CURLOPT_HTTPHEADER list. When that list carries credentials
    // (Cookie, Authorization, Proxy-Authorization), the redirects are followed here and those
    // lines go only to the scheme, host and port of the first request: libcurl sends custom
    // lines to every host and spares only Cookie and Authorization. beforeHop runs before
    // each redirected request (a redirect's own body has arrived by then).
    static CURLcode performFollowing(CURL* handle, curl_slist* headers,
                                     const std::function<void()>& beforeHop);
    static constexpr long kMaxRedirects = 5;
    std::string buildRequestUrl(const char* url) const;
    // postData when it holds 2 characters or more; otherwise the body fields as a JSON
    // object (written by jsoncpp, so names and values are escaped); "" for no body.
    std::string buildBody() const;
    // One "name:value" line per header, in name order; null for none. The caller frees it.
    curl_slist* buildHeaderList() const;
    // The lines of the "headers" object of a header JSON text (same checks as setHeaders).
    static curl_slist* headerListFromJson(const std::string& json);
    // TCP keep-alive (idle 120 s, interval 60 s), whole-transfer time-out 130 s,
    // connect time-out 20 s.
    static void setKeepAliveOptions(CURL* handle);

    // Options every transfer of the system sets, whatever its kind:
    // only http and https (also for redirects), no signals, the peer's certificate and host
    // name verified against caBundlePath() (the system store when it is empty).
    static void setSafetyOptions(CURL* handle);
    // The proxy (CURLOPT_PROXY "" when none, so the environment never chooses one; no
    // host is exempted from it) and its credentials when there are any.
    static void setProxyOptions(CURL* handle, const std::string& proxyServer,
                                const std::string& proxyUserPwd);
    // The CA bundle every transfer verifies against: the extractor bridge's bundle when it
    // knows one, else FERROTUNE_CA_FILE when set, else "" (libcurl's system store).
    static std::string caBundlePath();
    // A header line fit for the debug log: the values of Cookie, Set-Cookie, Authorization
    // and Proxy-Authorization are replaced by "<redacted>"; line ends are cut.
    static std::string loggableHeaderLine(const std::string& line);
    // A URL fit for the debug log: the user[:password]@ part of its authority is cut.
    static std::string loggableUrl(const std::string& url);
    // "scheme://host:port" of a URL as libcurl reads it (the default port filled in); ""
    // for one it cannot read. Credentials go on only to the same origin, compared ignoring
    // case, as libcurl compares them.
    static std::string originOf(const std::string& url);

    // libcurl's progress function (CURLOPT_XFERINFOFUNCTION) with the client as its data.
    static int progressCallback(void* client, curl_off_t dltotal, curl_off_t dlnow,
                                curl_off_t ultotal, curl_off_t ulnow);
    // Write function of request clients: appends to the response body, up to the limit.
    static size_t writeResponseCallback(char* data, size_t size, size_t count, void* client);

    int getResultCode() const { return info_ ? info_->code : 300; }
    const std::string& getResponseBody() const { return responseBody_; }
    void setStopFlag(bool on) { stopFlag_ = on; }
    bool getStopFlag() const { return stopFlag_; }
    bool isSucceeded() const { return succeeded_; }
    void setProxy(const std::string& server, const std::string& userPwd) {
        proxyServer_ = server;
        proxyUserPwd_ = userPwd;
    }
    // Forgets what setHeaders added (the headers and the body fields), before a new set.
    void clearHeaderJson() {
        headers_.clear();
        bodyFields_.clear();
    }
    // Past this many response bytes a request client fails its transfer with
    // CURLE_FILESIZE_EXCEEDED (63).
    void setResponseLimit(size_t bytes) { responseLimit_ = bytes; }

    // Observers (owners, tests).
    int getThreadIndex() const { return threadIndex_; }
    // kPausedState while paused, else 0; any thread.
    int getPauseState() const { return pauseState_; }
    // Attempts since the count was last reset (a range's give-up count).
    int getAttemptCount() const { return attemptCount_; }
    // Data came in: the give-up count of the range starts again.
    void resetAttemptCount() { attemptCount_ = 0; }
    const std::map<std::string, std::string>& getHeaders() const { return headers_; }
    const std::map<std::string, std::string>& getBodyFields() const { return bodyFields_; }
    const std::string& getCookieFile() const { return cookieFile_; }
    bool isCookieReadMode() const { return cookieReadMode_; }
    // The transfer's own thread holds an easy handle (read elsewhere only after a
    // synchronising read, as tests do).
    bool hasHandle() const { return handle_ != nullptr; }

protected:
    // Runs on the transfer's own thread at every progress call, before anything else:
    // the place to apply settings that other threads asked for (a speed cap).
    virtual void onTransferTick() {}
    // For write functions, on the transfer's thread: true when a stop was asked. The
    // caller then returns a short count, which ends the transfer before libcurl hands over
    // what it already holds (the progress function alone lets megabytes through on a fast
    // link); perform() takes that end as a stop, like an abort from the progress function.
    bool stopAtWrite() {
        if (!stopFlag_) return false;
        stoppedAtWrite_ = true;
        return true;
    }

    // The client kinds' part of an attempt, on the transfer's thread.
    void setDirection(Direction d) { direction_ = d; }
    void resetPauseState() { pauseState_ = 0; }
    // A loan of a pooled handle for one attempt, tied to this client: while the loan holds
    // a handle, handle() is it, and headerList (owned by the loan) is the request's list;
    // both are cleared when the loan ends. With tokens, the loan needs one of theirs.
    boost::shared_ptr<CurlObject> lendHandle(curl_slist* headerList,
                                             boost::shared_ptr<ThreadTokenOwner> tokens = {});
    CURL* handle() const { return handle_; }
    // The cookie file option of this client (none when no cookie folder is set).
    void applyCookieOptions(CURL* h) const;
    void applyProxyOptions(CURL* h) const { setProxyOptions(h, proxyServer_, proxyUserPwd_); }
    const char* userAgentOrDefault() const {
        return userAgent_.empty() ? kDefaultUserAgent : userAgent_.c_str();
    }
    size_t responseLimit() const { return responseLimit_; }
    void clearResponseBody() { responseBody_.clear(); }
    void setResultCode(int code) { info_->code = code; }
    const boost::shared_ptr<CurlHttpBaseEvnent>& listener() const { return listener_; }
    // Held by a download transfer for its whole attempt.
    common::helper::xrecursive_mutex& attemptLock() RETURN_CAPABILITY(lock_) { return lock_; }
    void countAttempt() { ++attemptCount_; }
    bool isTransferRunning() const { return running_; }
    void setTransferRunning(bool on) { running_ = on; }

private:
    // In the order the client kinds and their owners read them.
    int attemptCount_ = 0;
    int threadIndex_ = 0;
    std::string userAgent_;
    Direction direction_ = kNoDirection;
    std::atomic<int> pauseState_{0};  // set on the transfer's thread, read by any thread
    int requestId_ = -1;
    bool quoteBodyValues_ = true;
    bool cookieReadMode_ = false;
    std::string cookieFile_;
    std::string url_;
    std::map<std::string, std::string> headers_;
    std::map<std::string, std::string> queryParams_;
    std::map<std::string, std::string> bodyFields_;
    CURL* handle_ = nullptr;            // the loan's handle, while it holds one
    curl_slist* headerList_ = nullptr;  // the loan's list (the loan frees it)
    std::string responseBody_;
    int startTime_ = 0;  // whole seconds
    int lastTick_ = 0;   // whole seconds
    boost::shared_ptr<DownUpInfo> info_;
    boost::shared_ptr<CurlHttpBaseEvnent> listener_;
    common::helper::xrecursive_mutex lock_;
    std::string postData_;
    std::atomic<bool> running_{false};
    bool succeeded_ = false;
    std::atomic<bool> stopFlag_{false};
    std::string proxyServer_;
    std::string proxyUserPwd_;
    size_t responseLimit_ = 64u * 1024u * 1024u;
    bool responseTooLarge_ = false;

    // pause()/resume() from another thread are carried out by the transfer's own thread.
    enum { kPauseNone = 0, kPauseWanted = 1, kResumeWanted = 2 };
    std::atomic<int> pauseRequest_{kPauseNone};
    bool stoppedAtWrite_ = false;  // this transfer's write function refused data for a stop
    void applyPause();
    void applyResume();
};
