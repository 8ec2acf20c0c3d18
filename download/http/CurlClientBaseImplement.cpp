/*
 * Common base for HTTP transfers on libcurl: it gathers the URL, headers, query, body fields and
 * cookie file of a request, turns them into libcurl options, runs the easy handle and tells a
 * listener how it went. lendHandle stores the header list that perform uses, and performFollowing
 * decides which of its lines each redirect target may see. The progress and write callbacks run
 * inside the transfer, on the thread that performs. Pause, resume and stop calls only leave a
 * flag, which progressCallback picks up at its next call.
 */
#include "download/http/CurlClientBaseImplement.h"

#include <json/json.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "download/http/CurlObject.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/text_helpers.h"
#include "interface/EngineParts.h"
#include "platform/platform.h"

const char* const CurlClientBaseImplement::kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/36.0.1985.143 Safari/537.36";

namespace {

// Whole seconds, so two calls within the same second compare equal; progressCallback relies on
// this to report at most once a second.
int nowSeconds() { return int(platform::steadyMs() / 1000); }

bool hasLineBreakOrNul(const std::string& s) {
    // The length 3 is needed: without it the literal would end at its NUL and that byte would
    // never be looked for.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A line break would start a new header line, and a colon in the name would move the split: name
// "A:B" with value "c" goes out as "A:B:c", which reads as header A with value "B:c".
bool validHeader(const std::string& name, const std::string& value) {
    if (name.empty() || hasLineBreakOrNul(name) || name.find(':') != std::string::npos) return false;
    return !hasLineBreakOrNul(value);
}

// One checked "name:value" line added to list (a header that would break the request is left out).
curl_slist* appendHeader(curl_slist* list, const std::string& name, const std::string& value) {
    if (!validHeader(name, value)) return list;
    // libcurl copies the text, so the temporary may go. An empty value gives "Name:", which
    // libcurl takes as an order to leave out its own header of that name.
    return curl_slist_append(list, (name + ":" + value).c_str());
}

// A header JSON text: an object whose members are objects of string values. Anything else
// is refused as a whole, so a transfer never runs with half of a header set.
bool parseHeaderJson(const std::string& json, Json::Value& root) {
    if (json.empty()) return false;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) return false;
    if (!root.isObject()) return false;
    for (const auto& outerName : root.getMemberNames()) {
        const Json::Value& inner = root[outerName];
        if (!inner.isObject()) return false;
        // Checked for every inner value here, so callers can use asString without a type test of
        // their own.
        for (const auto& innerName : inner.getMemberNames())
            if (!inner[innerName].isString()) return false;
    }
    return true;
}

// Takes the name before the first colon, trimmed and without regard to case, so " cookie : a=1"
// counts. A line without a colon carries no value and does not count.
bool isCredentialLine(const char* line) {
    const char* colon = line ? std::strchr(line, ':') : nullptr;
    if (!colon) return false;
    const std::string name = boost::algorithm::trim_copy(std::string(line, colon));
    return iequals(name, "Cookie") || iequals(name, "Authorization") || iequals(name, "Proxy-Authorization");
}

bool hasCredentialLine(const curl_slist* list) {
    for (; list; list = list->next)
        if (isCredentialLine(list->data)) return true;
    return false;
}

// Builds a separate list, as libcurl copies each line; the source stays intact and the caller
// frees the result. The result is null when every line held a credential.
curl_slist* withoutCredentialLines(const curl_slist* list) {
    curl_slist* out = nullptr;
    for (; list; list = list->next)
        if (!isCredentialLine(list->data)) out = curl_slist_append(out, list->data);
    return out;
}

}  // namespace

CurlClientBaseImplement::CurlClientBaseImplement(int reqId, int thrIndex,
                                                 boost::shared_ptr<CurlHttpBaseEvnent> lsn)
    : threadIndex_(thrIndex),
      requestId_(reqId),
      info_(new DownUpInfo),
      listener_(std::move(lsn)) {}

CurlClientBaseImplement::~CurlClientBaseImplement() {
    stopFlag_ = true;
    info_.reset();
    listener_.reset();
}

// Raising the flag makes the next progressCallback return 1, which ends a running transfer;
// perform then returns false without calling onFailed. The URL, the cookie file and postData_ stay
// even when clearParams is true.
void CurlClientBaseImplement::reset(bool clearParams) {
    stopFlag_ = true;
    if (clearParams) {
        headers_.clear();
        queryParams_.clear();
        bodyFields_.clear();
    }
}

void CurlClientBaseImplement::setUrl(const char* text) { url_ = text ? text : ""; }

// Members of "headers" become request headers, and members of any other object become body fields:
// {"headers":{"A":"1"},"x":{"B":"2"}} sets header A and body field B. Values add to what is
// already set, and an equal name replaces the earlier value.
void CurlClientBaseImplement::setHeaders(const std::string& json) {
    Json::Value root;
    if (!parseHeaderJson(json, root)) {
        // Empty text just means that there are no headers, so it is not logged as a refusal.
        if (!json.empty()) debugLog("header JSON refused: not an object of objects of strings");
        return;
    }
    for (const auto& outerName : root.getMemberNames()) {
        const Json::Value& inner = root[outerName];
        for (const auto& innerName : inner.getMemberNames()) {
            const std::string value = inner[innerName].asString();
            if (outerName == "headers")
                setHeader(innerName, value);
            else
                setBodyField(innerName.c_str(), value.c_str());
        }
    }
}

void CurlClientBaseImplement::setHeader(const std::string& name, const std::string& value) {
    if (!validHeader(name, value)) {
        debugLog("header dropped: its name or value would break the request");
        return;
    }
    headers_[name] = value;
}

void CurlClientBaseImplement::setQueryParam(const char* name, const char* value) {
    queryParams_[name ? name : ""] = value ? value : "";
}

void CurlClientBaseImplement::setBodyField(const char* name, const char* value) {
    bodyFields_[name ? name : ""] = value ? value : "";
}

void CurlClientBaseImplement::setCookieDir(const char* folder, bool readMode) {
    std::string text = folder ? folder : "";
    if (text.size() > 259) text.resize(259);
    for (char& c : text)
        if (c == '\\') c = '/';
    for (size_t i = 0; i < text.size(); ++i) {
        // Each slash after the first character creates the folder before it, parents first:
        // "/a/b/" makes "/a", then "/a/b".
        if (text[i] != '/' || i == 0) continue;
        // The error is dropped because a folder that already exists is the usual case.
        boost::system::error_code ec;
        boost::filesystem::create_directory(boost::filesystem::path(text.substr(0, i)), ec);
    }
    if (text.empty() || text.back() != '/') text += '/';
    cookieFile_ = text + "cookie.txt";
    cookieReadMode_ = readMode;
}

// True means that the request was stored, not that the transfer has paused. There is one slot for
// both requests, so a resume that arrives before the next progress call replaces the pause.
bool CurlClientBaseImplement::pause() {
    if (direction_ == kNoDirection || !handle_) return false;
    // curl_easy_pause is not safe from another thread while the handle performs: the
    // transfer's own progress call carries the request out.
    pauseRequest_ = kPauseWanted;
    return true;
}

bool CurlClientBaseImplement::resume() {
    if (direction_ == kNoDirection || !handle_) return false;
    pauseRequest_ = kResumeWanted;
    return true;
}

// Called from progressCallback, on the thread that performs. The state changes only when libcurl
// accepts the pause, so a refused one leaves progress reports running.
void CurlClientBaseImplement::applyPause() {
    if (!handle_) return;
    if (curl_easy_pause(handle_, direction_ == kReceiving ? CURLPAUSE_RECV : CURLPAUSE_SEND) == CURLE_OK)
        pauseState_ = kPausedState;
}

void CurlClientBaseImplement::applyResume() {
    if (!handle_) return;
    if (curl_easy_pause(handle_, CURLPAUSE_CONT) != CURLE_OK) return;
    // Reached only after libcurl accepted the resume; until then the paused state keeps progress
    // reports off.
    pauseState_ = 0;
    if (!listener_ || !info_) return;
    auto self = weak_from_this().lock();
    // Repeats the last known figures with speed 0, so the listener learns of the resume without
    // waiting for the next one-second report.
    if (direction_ == kReceiving)
        listener_->onDownloadProgress(self, 0, info_->total, info_->now, 0);
    else
        listener_->onUploadProgress(self, 0, info_->total, info_->now, 0);
}

// The loan receives the addresses of handle_ and headerList_, not just their values. perform reads
// its header list from headerList_, so this call has to come before it.
boost::shared_ptr<CurlObject> CurlClientBaseImplement::lendHandle(curl_slist* list,
                                                                boost::shared_ptr<ThreadTokenOwner> tokens) {
    auto loan = boost::make_shared<CurlObject>(list);
    headerList_ = list;
    loan->bindTo(&handle_, &headerList_);
    if (tokens) loan->setTokenOwner(std::move(tokens));
    return loan;
}

void CurlClientBaseImplement::applyCookieOptions(CURL* h) const {
    // COOKIEFILE loads cookies from the file; COOKIEJAR writes them to it, which libcurl does only
    // when the handle is cleaned up.
    if (!cookieFile_.empty())
        curl_easy_setopt(h, cookieReadMode_ ? CURLOPT_COOKIEFILE : CURLOPT_COOKIEJAR, cookieFile_.c_str());
}

// Returns true only for status 200; any other status, 204 and 206 included, goes to onFailed. A
// transfer that was stopped on request returns false without a report.
bool CurlClientBaseImplement::perform() {
    startTime_ = lastTick_ = nowSeconds();
    responseTooLarge_ = false;
    stoppedAtWrite_ = false;
    // The lambda drops the body of a redirect answer before the next hop, so responseBody_ holds
    // only the final answer.
    const CURLcode rc = performFollowing(handle_, headerList_, [this] { responseBody_.clear(); });
    if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_WRITE_ERROR && stoppedAtWrite_)) return false;
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        info_->code = int(status);
    } else {
        // A refused chunk reaches this point as a plain write error, so the flag is what lets the
        // listener see an exceeded size instead. After a failed transfer code holds a libcurl
        // error, otherwise the HTTP status.
        info_->code = responseTooLarge_ ? int(CURLE_FILESIZE_EXCEEDED) : int(rc);
    }
    if (info_->code == 200) {
        succeeded_ = true;
        return true;
    }
    if (listener_) listener_->onFailed(weak_from_this().lock(), info_->code, responseBody_.c_str());
    return false;
}

CURLcode CurlClientBaseImplement::performFollowing(CURL* h, curl_slist* headers,
                                                   const std::function<void()>& beforeHop) {
    if (!hasCredentialLine(headers)) return curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_slist* stripped = nullptr;
    bool strippedMade = false;
    std::string first;
    CURLcode rc = CURLE_OK;
    for (long hop = 0;; ++hop) {
        rc = curl_easy_perform(h);
        if (rc != CURLE_OK) break;
        long status = 0;
        char* next = nullptr;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        // A 3xx answer without a redirect target, such as 304, is a final answer.
        if (status < 300 || status > 399 || !next) break;
        // hop equals the number of redirects already followed: with a limit of 2, those answered
        // at hops 0 and 1 are followed and one at hop 2 fails.
        if (hop >= kMaxRedirects) {
            rc = CURLE_TOO_MANY_REDIRECTS;
            break;
        }
        const std::string target = next;  // next belongs to the handle
        // Must be read before CURLOPT_URL is changed below; later hops are all compared with this
        // first origin, not with the previous one.
        if (hop == 0) {
            char* effective = nullptr;
            curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
            first = effective ? originOf(effective) : std::string();
        }
        // As libcurl does: a POST answered with 301, 302 or 303 goes on as a GET.
        char* method = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_METHOD, &method);
        // Other redirect codes, such as 307 and 308, keep the POST.
        if (method && std::strcmp(method, "POST") == 0 && (status == 301 || status == 302 || status == 303))
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // An origin that could not be parsed is empty and counts as foreign, so doubt leads to the
        // stripped list.
        const bool sameOrigin = !first.empty() && iequals(originOf(target), first);
        // The flag is needed because stripped may rightly be null, when the list held nothing but
        // credentials.
        if (!sameOrigin && !strippedMade) {
            stripped = withoutCredentialLines(headers);
            strippedMade = true;
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, sameOrigin ? headers : stripped);
        curl_easy_setopt(h, CURLOPT_URL, target.c_str());
        if (beforeHop) beforeHop();
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);  // the stripped list is freed here
    curl_slist_free_all(stripped);
    return rc;
}

std::string CurlClientBaseImplement::buildRequestUrl(const char* u) const {
    std::string out = u ? u : "";
    if (queryParams_.empty()) return out;
    out += "?";
    bool first = true;
    for (const auto& p : queryParams_) {
        if (!first) out += "&";
        first = false;
        out += p.first + "=" + p.second;
    }
    return out;
}

std::string CurlClientBaseImplement::buildBody() const {
    // Raw post data of two bytes or more wins over the body fields; anything shorter falls through
    // to them.
    if (postData_.size() >= 2) return postData_;
    if (bodyFields_.empty()) return std::string();
    Json::Value root(Json::objectValue);
    for (const auto& f : bodyFields_) {
        if (quoteBodyValues_) {
            root[f.first] = f.second;
            continue;
        }
        // Bare values: a JSON scalar (number, true, false, null) stands as it is; any other
        // text is written as a string, so the body stays one valid JSON object.
        Json::Value scalar;
        Json::CharReaderBuilder builder;
        builder["failIfExtra"] = true;  // "5 apples" is text, not the number 5
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // The text "5" becomes the number 5 and "true" a boolean, while "5 apples", "[1]" and
        // empty text are written as strings.
        if (!f.second.empty() &&
            reader->parse(f.second.data(), f.second.data() + f.second.size(), &scalar, &errors) &&
            (scalar.isNumeric() || scalar.isBool() || scalar.isNull()))
            root[f.first] = scalar;
        else
            root[f.first] = f.second;
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, root);
}

// The caller owns the list; it is null when no headers are set.
curl_slist* CurlClientBaseImplement::buildHeaderList() const {
    curl_slist* list = nullptr;
    for (const auto& h : headers_) list = appendHeader(list, h.first, h.second);
    return list;
}

// Reads only the "headers" object and ignores the others, unlike setHeaders. Null stands both for
// refused JSON and for no headers; otherwise the caller owns the list.
curl_slist* CurlClientBaseImplement::headerListFromJson(const std::string& json) {
    Json::Value root;
    if (!parseHeaderJson(json, root)) return nullptr;
    curl_slist* list = nullptr;
    if (!root.isMember("headers")) return nullptr;
    const Json::Value& inner = root["headers"];
    for (const auto& name : inner.getMemberNames()) list = appendHeader(list, name, inner[name].asString());
    return list;
}

void CurlClientBaseImplement::setKeepAliveOptions(CURL* h) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 120L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 60L);
    // Limits one whole perform call, connecting included. When performFollowing follows redirects
    // itself, each hop has its own 130 seconds.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 130L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
}

void CurlClientBaseImplement::setSafetyOptions(CURL* h) {
    // This also covers the hops of performFollowing, which sets each target as a new URL; the
    // redirect option below applies only when libcurl follows by itself.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would not work well with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host being contacted.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca = caBundlePath();
    // With no path set, libcurl keeps its built-in default for the CA bundle.
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
}

void CurlClientBaseImplement::setProxyOptions(CURL* h, const std::string& proxy,
                                              const std::string& userPwd) {
    // "" stops libcurl from taking a proxy from the environment; NOPROXY "" exempts no host.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (!proxy.empty() && !userPwd.empty()) curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, userPwd.c_str());
}

// The EngineParts hook comes first and is asked on each call; the environment variable is used
// when the hook is unset or returns nothing.
std::string CurlClientBaseImplement::caBundlePath() {
    EngineParts& parts = EngineParts::get();
    if (parts.caBundlePath) {
        std::string p = parts.caBundlePath();
        if (!p.empty()) return p;
    }
    // Read once, at the first fallback; later changes to the environment have no effect.
    static const std::string fromEnv = [] {
        const char* v = std::getenv("FERROTUNE_CA_FILE");
        return std::string(v ? v : "");
    }();
    return fromEnv;
}

// Keeps the name and hides the value of credential headers: "Cookie: a=1\r\n" becomes "Cookie:
// <redacted>". Other lines only lose their line end.
std::string CurlClientBaseImplement::loggableHeaderLine(const std::string& line) {
    std::string out = line;
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    const size_t colon = out.find(':');
    if (colon == std::string::npos) return out;
    const std::string name = boost::algorithm::trim_copy(out.substr(0, colon));
    if (iequals(name, "Cookie") || iequals(name, "Set-Cookie") || iequals(name, "Authorization") ||
        iequals(name, "Proxy-Authorization"))
        return out.substr(0, colon + 1) + " <redacted>";
    return out;
}

std::string CurlClientBaseImplement::loggableUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", hostStart), url.size());
    // The last '@' of the authority: a password may hold an unescaped '@'.
    const size_t at = url.substr(hostStart, end - hostStart).rfind('@');
    if (at == std::string::npos) return url;
    return url.substr(0, hostStart) + url.substr(hostStart + at + 1);
}

std::string CurlClientBaseImplement::originOf(const std::string& url) {
    std::string out;
    CURLU* u = curl_url();
    if (!u) return out;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        out = std::string(scheme) + "://" + host + ":" + port;
    // Parts that were never fetched are still null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return out;
}

int CurlClientBaseImplement::progressCallback(void* data, curl_off_t dltotal, curl_off_t dlnow,
                                              curl_off_t ultotal, curl_off_t ulnow) {
    if (!data) return 0;
    auto* c = static_cast<CurlClientBaseImplement*>(data);
    c->onTransferTick();
    // The exchange takes the request and clears the slot in one step, so each request is carried
    // out once and one stored meanwhile is not lost.
    const int req = c->pauseRequest_.exchange(kPauseNone);
    if (req == kPauseWanted) c->applyPause();
    if (req == kResumeWanted) c->applyResume();
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // perform treats as a wanted stop.
    if (c->stopFlag_) return 1;
    if (c->direction_ == kNoDirection || c->pauseState_ != 0) return 0;
    const int t = nowSeconds();
    if (t <= c->lastTick_) return 0;
    c->lastTick_ = t;
    if (!c->listener_ || !c->info_) return 0;
    const curl_off_t total = c->direction_ == kReceiving ? dltotal : ultotal;
    const curl_off_t now = c->direction_ == kReceiving ? dlnow : ulnow;
    if (now == 0) return 0;
    c->info_->total = int64_t(total);
    c->info_->now = int64_t(now);
    const int elapsed = c->lastTick_ - c->startTime_;
    // The average since perform began, not the current rate: 3,000,000 bytes after 3 seconds give
    // 1,000,000.
    c->info_->speed = elapsed > 0 ? int(int64_t(now) / elapsed) : 0;
    // A complete transfer is not reported as progress. An unknown size arrives as total 0 and is
    // still reported.
    if (c->info_->total == c->info_->now) return 0;
    auto self = c->weak_from_this().lock();
    if (c->direction_ == kReceiving)
        c->listener_->onDownloadProgress(self, c->pauseState_, c->info_->total, c->info_->now, c->info_->speed);
    else
        c->listener_->onUploadProgress(self, c->pauseState_, c->info_->total, c->info_->now, c->info_->speed);
    return 0;
}

size_t CurlClientBaseImplement::writeResponseCallback(char* data, size_t size, size_t count,
                                                      void* client) {
    if (!client) return 0;
    auto* c = static_cast<CurlClientBaseImplement*>(client);
    const size_t n = size * count;
    // A chunk is taken whole or not at all: with a limit of 10 and 8 bytes held, 2 more fit and 3
    // are refused. Returning less than n makes libcurl end the transfer with a write error.
    if (c->responseBody_.size() + n > c->responseLimit_) {
        c->responseTooLarge_ = true;
        return 0;
    }
    c->responseBody_.append(data, n);
    return n;
}
