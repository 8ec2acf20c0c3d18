/*
 * Brings the engine up on first use, hands out request ids and runs two kinds of queued work: file
 * queries, answered by one long-lived thread, and remote requests, answered by pool jobs. Callers
 * get an id at once and the result later through FunCallback. Other subsystems are reached through
 * optional EngineParts functions, each tested before it is called. Shutdown stops downloads first,
 * then the queues and pools.
 */
#include "global/common/helper/never_destroyed.h"
#include "interface/WorkImplement.h"

#include <curl/curl.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "download/http/ProxySetting.h"
#include "global/common/helper/crypto_lifetime.h"
#include "global/common/helper/debug_log.h"
#include "interface/EngineParts.h"
#include "interface/FunCallback.h"
#include "platform/platform.h"

// No thread that needs the object starts here: shared_from_this() works only once a shared_ptr
// owns it, so the query thread waits for start().
WorkImplement::WorkImplement()
    : pool_(boost::make_shared<common::ThreadPool<WorkImplement>>(10)) {}

boost::shared_ptr<WorkImplement> WorkImplement::instance() {
    // Construction only; start-up runs outside the static's initialiser so that code it
    // reaches may call instance() again (same thread: finds start-up begun; other threads:
    // wait on startLock until it is complete). Never destroyed.
    const auto& inst =
        common::helper::neverDestroyedShared<WorkImplement>([] { return new WorkImplement; });
    inst->startup();
    return inst;
}

void WorkImplement::startup() {
    common::helper::xlock_guard g(startLock_);
    if (initialized_) return;
    // Set before the work, not after: a start-up step that calls instance() re-enters on the same
    // thread through the recursive lock and must return here, or it would recurse without end.
    initialized_ = true;
    common::helper::keepCryptoLibraryUntilExit();  // before libcurl initialises it
    // Runs before the parts and the query thread start, so that they find libcurl initialised.
    curl_global_init(CURL_GLOBAL_ALL);
    running_ = false;
    EngineParts& parts = EngineParts::get();
    if (parts.startMedia) parts.startMedia();
    if (parts.startDownload) parts.startDownload();
    start();
}

void WorkImplement::start() {
    if (running_) return;
    // Must precede the thread's creation, because queryThread tests the flag first and would leave
    // at once if it were still false.
    running_ = true;
    // The bound shared_ptr is the thread's own reference, which keeps the object alive as long as
    // the thread runs.
    threads_.create_thread(boost::bind(&WorkImplement::queryThread, shared_from_this()));
}

int WorkImplement::newId() {
    common::helper::xlock_guard g(idLock_);
    // Ids start at 1 and rise by one: the first call returns 1 and leaves 2 for the next. Every
    // kind of request draws from this counter.
    return nextId_++;
}

void WorkImplement::setProxyServer(const std::string& proxy, const std::string& proxyUserPwd) {
    ProxySetting::setCurrent(ProxySetting{proxy, proxyUserPwd});
}

void WorkImplement::getProxy(std::string& proxy, std::string& proxyUserPwd) {
    // One copy supplies both texts, so a concurrent setProxyServer cannot pair one setting's
    // server with another's password.
    const ProxySetting current = ProxySetting::current();
    proxy = current.server;
    proxyUserPwd = current.userPwd;
}

std::string WorkImplement::redactProxy(const std::string& proxy) { return ProxySetting::redact(proxy); }

int WorkImplement::queryFileDownloadedInformation(const std::string& path) {
    auto q = boost::make_shared<FileQueryParam>();
    q->id = newId();
    q->path = path;
    queryQueue_.push(q);
    // The query thread may fire the answer before this return reaches the caller, so the host can
    // see an id it has not stored yet.
    return q->id;
}

int WorkImplement::performRemoteUrl(const std::string& url, const std::string& data, bool post) {
    auto r = boost::make_shared<RequestServerInfo>();
    r->id = newId();
    r->url = url;
    r->data = data;
    r->post = post;
    // One entry is queued per pool job, and before the job is added. A job takes whichever entry
    // comes out, so it need not serve the call that added it.
    requestQueue_.push(r);
    pool_->addTask(boost::bind(&WorkImplement::performWorker, shared_from_this()));
    return r->id;
}

void WorkImplement::queryThread(boost::shared_ptr<WorkImplement> self) {
    platform::blockSigpipe();
    EngineParts& parts = EngineParts::get();
    if (parts.prefillCurlHandles) parts.prefillCurlHandles();
    while (self->running_) {
        boost::shared_ptr<FileQueryParam> q;
        if (!self->queryQueue_.take(q)) return;
        FunCallback::instance()->fireQueryDownloadedInfo(q->id, 0, 0, 0, 0);
    }
}

void WorkImplement::performWorker(boost::shared_ptr<WorkImplement> self) {
    boost::shared_ptr<RequestServerInfo> r;
    if (!self->requestQueue_.take(r)) return;
    // This code, with an empty body, is what the host receives when no performRequest part is
    // registered or when it throws before setting a code.
    int code = CURLE_FAILED_INIT;
    std::string body;
    EngineParts& parts = EngineParts::get();
    if (parts.performRequest) {
        try {
            parts.performRequest(r->id, r->url, r->data, r->post, code, body);
        } catch (const std::exception& e) {
            debugLog(std::string("performRemoteUrl failed: ") + e.what());
        }
    }
    FunCallback::instance()->firePerformRemoteUrl(r->id, code, body.c_str());
}

void WorkImplement::terminationAll() {
    try {
        // Cleared first, so isRunning() already reports false while downloads are being stopped.
        running_ = false;
        EngineParts& parts = EngineParts::get();
        if (parts.stopAllDownloads)
            parts.stopAllDownloads();
        else
            platform::sleepMs(500);
        termination();
    } catch (...) {
    }
}

// What the engine asks of the facade.
FT_REGISTER_ENGINE_PART([](EngineParts& p) {
    // The lambdas merely describe the calls; the facade is created when one of them is first
    // invoked, not when they are registered.
    p.startFacade = [] { WorkImplement::instance(); };
    p.newId = [] { return WorkImplement::instance()->newId(); };
});

// The request queue is stopped before the pool, so that a job waiting in take() can leave.
// initialized_ stays true, so a later instance() call does not start the engine again.
void WorkImplement::termination() {
    running_ = false;
    EngineParts& parts = EngineParts::get();
    if (parts.clearExtractorRunFlag) parts.clearExtractorRunFlag();
    if (parts.stopSuggestions) parts.stopSuggestions();
    queryQueue_.stop();
    requestQueue_.stop();
    if (parts.stopDownloadPools) parts.stopDownloadPools();
    pool_->stop();
    // libcurl's global clean-up is left out on purpose: transfers that were cancelled
    // may still be inside libcurl on other threads, and the clean-up must not race them.
}
