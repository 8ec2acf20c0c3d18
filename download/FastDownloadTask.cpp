#include "download/FastDownloadTask.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "download/http/CurlClientDownload.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/text_helpers.h"
#include "interface/EngineParts.h"
#include "interface/FunCallback.h"
#include "interface/WorkImplement.h"
#include "platform/platform.h"

FastDownloadTask::FastDownloadTask(int id, const std::string& url_, const std::string& savePath_)
    : url(url_), savePath(savePath_) {
    id_ = id;
}

FastDownloadTask::~FastDownloadTask() {
    if (file_) std::fclose(file_);
}

void FastDownloadTask::run() {
    download(true);
    transfer_.reset();  // the transfer refers back to this task: end the cycle
}

int FastDownloadTask::download(bool probeFirst) {
    file_ = std::fopen(savePath.c_str(), "wb");
    if (!file_ && id_ >= 0) {
        FunCallback::instance()->fireDownloadBegin(id_, kCannotOpen, 0);
        return kCannotOpen;
    }
    std::string proxy, proxyPwd;
    WorkImplement::instance()->getProxy(proxy, proxyPwd);
    boost::shared_ptr<FastDownloadTask> me = boost::static_pointer_cast<FastDownloadTask>(shared_from_this());
    if (!transfer_) {
        transfer_ = boost::make_shared<CurlClientDownload>(id_, 0, me, me);
        transfer_->wholeFile = true;
    }
    transfer_->setProxy(proxy, proxyPwd);
    if (probeFirst) {
        int status = -1;
        bool usedProxy = false;
        size = transfer_->probe(url, proxy, proxyPwd, &status, &usedProxy, std::string());
    } else {
        size = 0;
    }
    transfer_->setRequestUrl(url);
    finishedCode_ = -1;
    transfer_->performTask();
    bool closed = true;
    if (file_) closed = std::fclose(file_) == 0;
    file_ = nullptr;
    int code = transfer_->getResultCode();
    if (transfer_->getStopFlag()) code = CURLE_ABORTED_BY_CALLBACK;  // cut short: never an older code
    if (!closed && CurlClientDownload::isSuccessCode(code)) code = CURLE_WRITE_ERROR;  // the last bytes never reached the file
    if (CurlClientDownload::isSuccessCode(finishedCode_) && CurlClientDownload::isSuccessCode(code) && id_ >= 0)
        FunCallback::instance()->fireDownloadDone(id_, -1);

    if (CurlClientDownload::isSuccessCode(code) && WorkImplement::getfilesize64(savePath) > 0) {
        const size_t dot = savePath.rfind('.');
        if (dot != std::string::npos && iequals(savePath.substr(dot), ".lrc")) {
            EngineParts& parts = EngineParts::get();
            if (parts.queueLyricsConversion)
                parts.queueLyricsConversion(id_, savePath);
            else
                debugLog((boost::format("FastDownloadTask %d: no lyrics conversion available for %s") % id_ %
                          savePath).str());
        }
    }
    return code;
}

size_t FastDownloadTask::onWriteData(boost::shared_ptr<CurlClientBaseImplement>, const char* data, size_t sz,
                                     size_t nmemb, int64_t, int) {
    if (!file_) return 0;
    const size_t n = std::fwrite(data, sz, nmemb, file_);
    written += static_cast<int64_t>(n * sz);
    return n;
}

void FastDownloadTask::onDownloadProgress(boost::shared_ptr<CurlClientBaseImplement>, int code, int64_t,
                                          int64_t now, int speed) {
    if (beginPending_ && CurlClientDownload::isSuccessCode(code) && size > 0) {
        beginPending_ = false;
        FunCallback::instance()->fireDownloadBegin(id_, 200, size);
    }
    const int64_t t = platform::epochMs();
    if (lastProgress_ == 0 || t - lastProgress_ >= 1000) {
        lastProgress_ = t;
        if (id_ >= 0) FunCallback::instance()->fireDownloading(id_, -1, size, size, now, speed);
    }
}

void FastDownloadTask::onFinished(boost::shared_ptr<CurlClientBaseImplement>, int code, const char*) {
    finishedCode_ = code;
}

void FastDownloadTask::setTransferCancelled(bool cancelled) {
    running_ = !cancelled;
    if (cancelled) releaseDownloadSlot();
    if (transfer_) transfer_->setStopFlag(cancelled);
}

int FastDownloadTask::runBlocking(int attempts) {
    if (attempts < 1) return -1;
    int code = -1;
    for (int i = 0; i < attempts; ++i) {
        written = 0;
        code = download(false);
        if (CurlClientDownload::isSuccessCode(code)) return 0;
        platform::sleepMs(100);
    }
    return code;
}
