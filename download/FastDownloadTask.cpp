#include "interface/ferrotune_values.h"
#include "download/FastDownloadTask.h"

#include <boost/make_shared.hpp>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "download/http/CurlClientDownload.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/file_ops.h"
#include "global/common/helper/text_helpers.h"
#include "interface/EngineParts.h"
#include "interface/FunCallback.h"
#include "platform/platform.h"

using common::helper::file_ops;

FastDownloadTask::FastDownloadTask(int id, const std::string& url, const std::string& savePath,
                                   const ProxySetting& proxy)
    : url_(url), savePath_(savePath), proxy_(proxy) {
    id_ = id;
}

void FastDownloadTask::retarget(const std::string& url, const std::string& savePath) {
    url_ = url;
    savePath_ = savePath;
    size_ = 0;
    written_ = 0;
}

FastDownloadTask::~FastDownloadTask() {
    if (file_) std::fclose(file_);
}

void FastDownloadTask::run() {
    download(true);
    releaseTransfer();  // the transfer refers back to this task: end the cycle
}

void FastDownloadTask::releaseTransfer() {
    boost::shared_ptr<CurlClientDownload> dropped;  // its last reference goes after the lock
    common::helper::xmutex_guard g(transferLock_);
    dropped.swap(transfer_);
}

boost::shared_ptr<CurlClientDownload> FastDownloadTask::keptTransfer() {
    common::helper::xmutex_guard g(transferLock_);
    return transfer_;
}

// The path and the system's reason, from errno as the failed call left it.
void FastDownloadTask::logFileError(const char* what) const {
    const int e = errno;
    debugLogf("FastDownloadTask %d %s %s: %s", id_, what, savePath_, std::generic_category().message(e));
}

bool FastDownloadTask::openSaveFile() {
    // Opened without truncation: an existing file stays as it was until a good answer's
    // first block arrives, and only a file made here is removed when the download fails.
    created_ = false;
    truncated_ = false;
    file_ = std::fopen(savePath_.c_str(), "wbx");
    if (file_) {
        created_ = true;
        truncated_ = true;  // new and empty
    } else if (errno == EEXIST) {
        file_ = std::fopen(savePath_.c_str(), "ab");
    }
    if (!file_) logFileError("cannot open the save file");
    return file_ != nullptr;
}

bool FastDownloadTask::truncateSaveFile() {
    if (truncated_) return file_ != nullptr;
    truncated_ = true;
    if (!file_) return false;
    file_ = std::freopen(savePath_.c_str(), "wb", file_);
    if (!file_) logFileError("cannot empty the save file");
    return file_ != nullptr;
}

int FastDownloadTask::download(bool probeFirst) {
    if (!openSaveFile() && id_ >= 0) {
        FunCallback::instance()->fireDownloadBegin(id_, kCannotOpen, 0);
        return kCannotOpen;
    }
    // The header JSON after the type marker is request headers (and body fields), never
    // part of the URL.
    std::string requestUrl = url_, headerJson;
    splitTypeFromUrl(requestUrl, headerJson);
    boost::shared_ptr<FastDownloadTask> me = boost::static_pointer_cast<FastDownloadTask>(shared_from_this());
    // The kept transfer, or a new one; this run works on its own copy of the pointer.
    boost::shared_ptr<CurlClientDownload> t = keptTransfer();
    if (!t) {
        t = boost::make_shared<CurlClientDownload>(id_, 0, me, me);
        t->setWholeFile(true);
        common::helper::xmutex_guard g(transferLock_);
        transfer_ = t;
    }
    t->setProxy(proxy_.server, proxy_.userPwd);
    t->clearHeaderJson();
    t->setHeaders(headerJson);
    if (probeFirst) {
        int status = -1;
        bool usedProxy = false;
        size_ = t->probe(requestUrl, proxy_.server, proxy_.userPwd, &status, &usedProxy, headerJson);
    } else {
        size_ = 0;
    }
    t->setRequestUrl(requestUrl);
    finishedCode_ = -1;
    t->performTask();
    // No attempt reached libcurl (no handle to be had): no code of an earlier attempt.
    int code = finishedCode_ == -1 ? -1 : t->getResultCode();
    if (t->getStopFlag()) code = CURLE_ABORTED_BY_CALLBACK;  // cut short: never an older code
    // A good answer without a body still replaces what the file held.
    if (CurlClientDownload::isSuccessCode(code) && !truncateSaveFile()) code = CURLE_WRITE_ERROR;
    bool closed = true;
    if (file_) closed = std::fclose(file_) == 0;
    if (!closed) logFileError("cannot finish the save file");
    file_ = nullptr;
    if (!closed && CurlClientDownload::isSuccessCode(code)) code = CURLE_WRITE_ERROR;  // the last bytes never reached the file
    if (!CurlClientDownload::isSuccessCode(code)) {
        if (created_) std::remove(savePath_.c_str());
        created_ = false;
        // The host hears the failure, as from a segmented download.
        if (id_ >= 0) FunCallback::instance()->fireDownloadBegin(id_, code, size_ > 0 ? size_.load() : 0);
        return code;
    }
    if (id_ >= 0) FunCallback::instance()->fireDownloadDone(id_, FT_WHOLE_TASK);

    if (file_ops::getfilesize64(savePath_) > 0) {
        const size_t dot = savePath_.rfind('.');
        if (dot != std::string::npos && iequals(savePath_.substr(dot), ".lrc")) {
            EngineParts& parts = EngineParts::get();
            if (parts.queueLyricsConversion)
                parts.queueLyricsConversion(id_, savePath_);
            else
                debugLogf("FastDownloadTask %d: no lyrics conversion available for %s", id_, savePath_);
        }
    }
    return code;
}

size_t FastDownloadTask::onWriteData(boost::shared_ptr<CurlClientBaseImplement>, const char* data, size_t sz,
                                     size_t nmemb, int64_t, int) {
    if (!file_ || !truncateSaveFile()) return 0;
    const size_t n = std::fwrite(data, sz, nmemb, file_);
    if (n < nmemb) logFileError("cannot write the save file");  // the transfer ends here
    written_ += static_cast<int64_t>(n * sz);
    return n;
}

void FastDownloadTask::onDownloadProgress(boost::shared_ptr<CurlClientBaseImplement>, int code, int64_t,
                                          int64_t now, int speed) {
    if (beginPending_ && CurlClientDownload::isSuccessCode(code) && size_ > 0) {
        beginPending_ = false;
        FunCallback::instance()->fireDownloadBegin(id_, FT_BEGIN_OK, size_);
    }
    const int64_t t = platform::epochMs();
    if (lastProgress_ == 0 || t - lastProgress_ >= 1000) {
        lastProgress_ = t;
        if (id_ >= 0) FunCallback::instance()->fireDownloading(id_, FT_WHOLE_TASK, size_, size_, now, speed);
    }
}

void FastDownloadTask::onFinished(boost::shared_ptr<CurlClientBaseImplement>, int code, const char*) {
    finishedCode_ = code;
}

void FastDownloadTask::setTransferCancelled(bool cancelled) {
    running_ = !cancelled;
    if (cancelled) releaseDownloadSlot();
    common::helper::xmutex_guard g(transferLock_);
    if (transfer_) transfer_->setStopFlag(cancelled);
}

int FastDownloadTask::runBlocking(int attempts) {
    if (attempts < 1) return -1;
    int code = -1;
    for (int i = 0; i < attempts; ++i) {
        written_ = 0;
        code = download(false);
        if (CurlClientDownload::isSuccessCode(code)) break;
        platform::sleepMs(100);
    }
    // The transfer refers back to this task: a kept one would keep both alive for good.
    releaseTransfer();
    return CurlClientDownload::isSuccessCode(code) ? 0 : code;
}
