#include "global/common/helper/never_destroyed.h"
#include "download/http/CurlClientDownload.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "download/http/CurlObject.h"
#include "download/http/ProxySetting.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/text_helpers.h"
#include "platform/platform.h"

namespace {

common::helper::xrecursive_mutex& counterLock() {
    using common::helper::xrecursive_mutex;
    return common::helper::neverDestroyed<xrecursive_mutex>([] { return new xrecursive_mutex; });
}
// Set at load time: ids are unique within the process and start above the load time.
int64_t g_downloadCounter GUARDED_BY(counterLock()) = platform::epochMs();
const bool g_counterLockMade = (counterLock(), true);

// libcurl's receive buffer per transfer. The write callback still gets at most 16 KiB at a
// time; a large buffer means fewer reads and wake-ups when the server sends in bursts
// (128 KiB took about twice the user CPU of 512 KiB against a paced server).
const size_t kReceiveBuffer = 512 * 1024;

// "Name: value" header lines; true with the value's first word when the name matches.
bool headerWord(const char* line, size_t len, const char* name, std::string& word) {
    const size_t n = std::strlen(name);
    if (len <= n || line[n] != ':' || !iequals(std::string(line, n), name)) return false;
    size_t i = n + 1;
    while (i < len && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < len && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    word.assign(line + i, j - i);
    return true;
}

// The whole value after "Name:" without the line end.
bool headerValue(const char* line, size_t len, const char* name, std::string& value) {
    std::string first;
    if (!headerWord(line, len, name, first)) return false;
    size_t i = std::strlen(name) + 1;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = len;
    while (j > i && (line[j - 1] == '\r' || line[j - 1] == '\n' || line[j - 1] == ' ')) --j;
    value.assign(line + i, j - i);
    return true;
}

}  // namespace

int64_t nextDownloadId() {
    common::helper::xlock_guard g(counterLock());
    return ++g_downloadCounter;
}

CurlClientDownload::CurlClientDownload(int requestId, int threadIndex,
                                       boost::shared_ptr<CurlHttpBaseEvnent> listener,
                                       boost::shared_ptr<DownloadSink> sink)
    : CurlClientBaseImplement(requestId, threadIndex, listener), sink_(std::move(sink)) {
    (void)g_counterLockMade;
    setDirection(kReceiving);
    clientId = nextDownloadId();
}

CurlClientDownload::~CurlClientDownload() = default;

int64_t CurlClientDownload::getId() const {
    common::helper::xlock_guard g(idLock);
    return clientId;
}

int64_t CurlClientDownload::renewId() {
    common::helper::xlock_guard g(idLock);
    int64_t old = clientId;
    clientId = nextDownloadId();
    return old;
}

bool CurlClientDownload::acceptsByteRanges(const std::string& value) {
    return !value.empty() && boost::algorithm::iequals(value, "bytes");
}

int64_t CurlClientDownload::parseContentRangeStart(const std::string& value) {
    // bytes FIRST-LAST/TOTAL (TOTAL may be '*')
    if (value.size() < 7 || !boost::algorithm::istarts_with(value, "bytes")) return -1;
    size_t i = 5;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i == 5 || i >= value.size() || !std::isdigit(static_cast<unsigned char>(value[i])))
        return -1;
    int64_t first = 0;
    size_t j = i;
    for (; j < value.size() && std::isdigit(static_cast<unsigned char>(value[j])); ++j) {
        if (first > (INT64_MAX - 9) / 10) return -1;
        first = first * 10 + (value[j] - '0');
    }
    if (j >= value.size() || value[j] != '-') return -1;
    return first;
}

int CurlClientDownload::checkAnswer(long status, int64_t requestedOffset,
                                    int64_t contentRangeStart) {
    if (status == 206) return contentRangeStart == requestedOffset ? 0 : CURLE_RANGE_ERROR;
    if (status == 200) return requestedOffset == 0 ? 0 : CURLE_RANGE_ERROR;
    if (status >= 300 || status < 200) return status > 0 ? static_cast<int>(status) : static_cast<int>(CURLE_RANGE_ERROR);
    return CURLE_RANGE_ERROR;  // another 2xx carries no file bytes we can place
}

void CurlClientDownload::performTask() {
    run();
    if (owner_ && rangeFinished(getResultCode())) owner_->cleanThreadRecordInfo(record_->idx);
    setTransferRunning(false);
}

bool CurlClientDownload::rangeFinished(int code) const {
    return record_ && (record_->isComplete() || (record_->stop <= record_->start && isSuccessCode(code)));
}

void CurlClientDownload::setMaxRecvSpeed(int64_t bytesPerSecond) {
    wantedSpeed_ = bytesPerSecond <= 0 ? kNoSpeedCap : bytesPerSecond;
}

// On the transfer's own thread only.
void CurlClientDownload::applySpeed() {
    const int64_t want = wantedSpeed_;
    if (!handle() || want <= 0 || want == speedLimit_) return;
    speedLimit_ = want;
    curl_easy_setopt(handle(), CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(want));
}

void CurlClientDownload::onTransferTick() { applySpeed(); }

// libcurl's own receive cap lets each transfer run well above it for its first seconds (a
// 2 MB range at 400 kB/s arrives in a fraction of a second on a fast link), so the
// transfer's thread also holds back here until the bytes taken fit the cap on average.
void CurlClientDownload::holdToCap(int64_t bytes) {
    const int64_t want = wantedSpeed_;
    if (want <= 0 || want >= kNoSpeedCap) {
        bucketCap_ = 0;
        return;
    }
    int64_t now = platform::steadyMs();
    if (bucketCap_ != want) {
        bucketCap_ = want;
        bucketStart_ = now;
        bucketBytes_ = 0;
    }
    bucketBytes_ += bytes;
    const int64_t dueMs = bucketBytes_ * 1000 / want;
    while (!getStopFlag() && now - bucketStart_ < dueMs) {
        const int64_t wait = dueMs - (now - bucketStart_);
        platform::sleepMs(wait < 100 ? wait : 100);
        now = platform::steadyMs();
        // libcurl reports progress only between its reads; a wait inside one read loop
        // must not silence the reports (nor a cap change) for its whole length.
        if (handle()) {
            curl_off_t total = 0, got = 0;
            curl_easy_getinfo(handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
            curl_easy_getinfo(handle(), CURLINFO_SIZE_DOWNLOAD_T, &got);
            progressCallback(static_cast<CurlClientBaseImplement*>(this), total < 0 ? 0 : total, got, 0, 0);
        }
        if (wantedSpeed_ != want) return;  // a new cap starts its own measure
    }
}

void CurlClientDownload::run() {
    if (isRunning()) return;
    resetPauseState();
    // Cleared before the check below: a stop landing after the check then stays set.
    setStopFlag(false);
    // An attempt queued before its downloader was stopped must not start after it.
    if (owner_ && !owner_->isRunning()) return;
    common::helper::xunique_lock<common::helper::xrecursive_mutex> attempt(attemptLock());
    if (record_ && record_->isComplete()) {
        // Nothing left to fetch: the range counts as finished.
        debugLogf("CurlClientDownload have done, threadidx: %d ", record_->idx);
        setResultCode(200);
        attempt.unlock();
        if (listener()) listener()->onFinished(shared_from_this(), 200, "");
        return;
    }
    beginAttempt();
    const std::string body = buildBody();
    boost::shared_ptr<CurlObject> loan = lendHandle(buildHeaderList(), owner_);
    CURL* h = loan->getHandle();
    if (!h) return;  // no token free, or the pool is closed: the loan ends, then the lock
    holdingHandle_ = true;
    speedLimit_ = -1;  // a fresh (reset) handle carries no cap
    setTransferOptions(h, body);
    countAttempt();
    applySpeed();  // a retried attempt starts capped, not only after the next report

    perform();
    endAttempt();

    holdingHandle_ = false;
    loan.reset();  // handle back to the pool (reset), token back, header list freed
    attempt.unlock();
    setTransferRunning(false);
    const int code = getResultCode();
    if (listener()) listener()->onFinished(shared_from_this(), code, "");
}

void CurlClientDownload::beginAttempt() {
    if (record_) {
        debugLogf("CurlClientDownload download run, threadidx: %d, id: %d ", record_->idx, getId());
        offset_ = record_->start + record_->writed.load();
        rangeEnd_ = record_->stop;
    } else {
        offset_ = 0;  // a whole resource is always asked for from its first byte
    }
    writeCount_ = 0;
    setTransferRunning(true);
    rejectCode_ = 0;
    bucketCap_ = 0;
    answerChecked_ = false;
    contentRange_.clear();
    requestedOffset_ = offset_;
    if (debugLogEnabled()) {
        debugLog("perfromUrl");
        debugLog(loggableUrl(requestUrl_));
    }
}

void CurlClientDownload::setTransferOptions(CURL* h, const std::string& body) {
    curl_easy_setopt(h, CURLOPT_URL, requestUrl_.c_str());
    setSafetyOptions(h);
    if (!body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    applyCookieOptions(h);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlClientBaseImplement::progressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<CurlClientBaseImplement*>(this));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClientDownload::writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlClientDownload::transferHeaderCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 100L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgentOrDefault());
    setKeepAliveOptions(h);
    if (wholeFile_ || !record_) curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
    applyProxyOptions(h);
    if (rangeEnd_ > 0) {
        // libcurl keeps its own copy of the text.
        const std::string range = (boost::format("%d-%d") % offset_ % rangeEnd_).str();
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
}

void CurlClientDownload::endAttempt() {
    if (rejectCode_ != 0) setResultCode(rejectCode_);
    // Collected bytes go to the file before the attempt ends, however it ended.
    if (!flushBlock() && isSuccessCode(getResultCode())) setResultCode(CURLE_WRITE_ERROR);
    block_.reset();
    blockCap_ = 0;
    if (record_)
        debugLogf("download error threadidx: %d, code:%d", record_->idx, getResultCode());
    else
        debugLogf("CurlClientBaseImplement::perform url %s, code:%d", loggableUrl(requestUrl_), getResultCode());
}

size_t CurlClientDownload::writeCallback(char* data, size_t size, size_t nmemb, void* p) {
    CurlClientDownload* c = static_cast<CurlClientDownload*>(p);
    if (!c || !c->sink_) return 0;
    // Once a stop is asked nothing more reaches the file; what is collected is handed over
    // when the attempt ends.
    if (c->stopAtWrite()) return 0;
    if (!c->answerChecked_) {
        long status = 0;
        if (c->handle()) curl_easy_getinfo(c->handle(), CURLINFO_RESPONSE_CODE, &status);
        // A redirect's own page (when the redirect is followed by performFollowing) is never
        // file data; the answer it leads to is checked in its turn.
        if (status >= 300 && status < 400) return size * nmemb;
        c->answerChecked_ = true;
        c->rejectCode_ = checkAnswer(status, c->requestedOffset_, parseContentRangeStart(c->contentRange_));
        if (c->rejectCode_ != 0)
            debugLogf("CurlClientDownload answer refused, status: %d, offset: %d", status, c->requestedOffset_);
    }
    if (c->rejectCode_ != 0) return 0;
    size_t take = size * nmemb;
    if (c->rangeEnd_ > 0) {
        const int64_t room = c->rangeEnd_ + 1 - c->offset_ - static_cast<int64_t>(c->blockLen_);
        if (room <= 0) return 0;
        if (static_cast<int64_t>(take) > room) take = static_cast<size_t>(room);
    }
    if (take == 0) return 0;
    if (c->record_) {
        const size_t n = c->collect(data, take);
        // A short count (a full range, a refused block) ends the transfer with a write error.
        return n < take ? n : take;
    }
    ++c->writeCount_;
    const size_t n = c->sink_->onWriteData(c->shared_from_this(), data, 1, take, c->offset_, c->writeCount_);
    c->offset_ += static_cast<int64_t>(n);
    c->holdToCap(static_cast<int64_t>(n));
    // A short count (a full range, a refused block) ends the transfer with a write error.
    return n < take ? n : take;
}

size_t CurlClientDownload::collect(const char* data, size_t take) {
    if (writeCount_ == 0 && blockLen_ == 0) {
        ++writeCount_;
        const size_t n = sink_->onWriteData(shared_from_this(), data, 1, take, offset_, writeCount_);
        offset_ += static_cast<int64_t>(n);
        holdToCap(static_cast<int64_t>(n));
        return n;
    }
    if (!block_) {
        int64_t cap = static_cast<int64_t>(kBlockBuffer);
        if (rangeEnd_ > 0 && rangeEnd_ + 1 - offset_ < cap) cap = rangeEnd_ + 1 - offset_;
        blockCap_ = cap > 0 ? static_cast<size_t>(cap) : 1;
        block_.reset(new char[blockCap_]);
        blockLen_ = 0;
    }
    size_t done = 0;
    while (done < take) {
        const size_t n = std::min(take - done, blockCap_ - blockLen_);
        std::memcpy(block_.get() + blockLen_, data + done, n);
        blockLen_ += n;
        done += n;
        if (blockLen_ == blockCap_ && !flushBlock()) return 0;
    }
    // The range's last byte is in: on disk now, not when libcurl ends the attempt.
    if (rangeEnd_ > 0 && offset_ + static_cast<int64_t>(blockLen_) > rangeEnd_ && !flushBlock()) return 0;
    holdToCap(static_cast<int64_t>(take));
    return take;
}

bool CurlClientDownload::flushBlock() {
    if (blockLen_ == 0) return true;
    const size_t len = blockLen_;
    blockLen_ = 0;
    ++writeCount_;
    const size_t n = sink_->onWriteData(shared_from_this(), block_.get(), 1, len, offset_, writeCount_);
    offset_ += static_cast<int64_t>(n);
    return n == len;
}

size_t CurlClientDownload::transferHeaderCallback(char* line, size_t size, size_t count, void* p) {
    CurlClientDownload* c = static_cast<CurlClientDownload*>(p);
    const size_t len = size * count;
    if (!c) return len;
    if (len >= 5 && std::strncmp(line, "HTTP/", 5) == 0) c->contentRange_.clear();  // next answer
    std::string value;
    if (headerValue(line, len, "Content-Range", value)) c->contentRange_ = value;
    return len;
}

size_t CurlClientDownload::probeHeaderCallback(char* line, size_t size, size_t count, void* p) {
    CurlClientDownload* c = static_cast<CurlClientDownload*>(p);
    const size_t len = size * count;
    if (!c) return len;
    if (len >= 5 && std::strncmp(line, "HTTP/", 5) == 0) c->acceptRangesValue_.clear();
    std::string word;
    if (headerWord(line, len, "Accept-Ranges", word)) c->acceptRangesValue_ = word;
    if (debugLogEnabled()) debugLog(loggableHeaderLine(std::string(line, len)));
    return len;
}

size_t CurlClientDownload::discardCallback(char*, size_t size, size_t nmemb, void*) {
    return size * nmemb;
}

int64_t CurlClientDownload::probe(const std::string& url, const std::string& proxy,
                                  const std::string& proxyPwd, int* status, bool* usedProxy,
                                  const std::string& headerJson) {
    int dummyStatus = 0;
    bool dummyProxy = false;
    if (!status) status = &dummyStatus;
    if (!usedProxy) usedProxy = &dummyProxy;
    *usedProxy = false;
    *status = -1;
    boost::shared_ptr<CurlObject> loan =
        boost::make_shared<CurlObject>(headerListFromJson(headerJson));
    CURL* h = loan->getHandle();
    if (!h) return 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) curl_easy_reset(h);
        acceptRangesValue_.clear();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
        setSafetyOptions(h);
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlClientDownload::probeHeaderCallback);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClientDownload::discardCallback);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, kDefaultUserAgent);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 60L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, kProbeTimeoutSeconds);
        if (loan->headerList()) curl_easy_setopt(h, CURLOPT_HTTPHEADER, loan->headerList());
        setProxyOptions(h, proxy, proxyPwd);
        if (!proxy.empty()) {
            *usedProxy = true;
            debugLogf("%s use proxy server: %s", loggableUrl(url), ProxySetting::redact(proxy));
        }
        int64_t length = -1;
        CURLcode rc = performFollowing(h, loan->headerList(), nullptr);
        if (rc == CURLE_OK) {
            curl_off_t cl = -1;
            curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
            length = static_cast<int64_t>(cl);
            long http = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &http);
            *status = static_cast<int>(http);
        } else {
            *status = static_cast<int>(rc);
        }
        if (*status == 200) return length;
        platform::sleepMs(300);
    }
    return 0;
}
