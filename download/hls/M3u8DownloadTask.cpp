#include "interface/ferrotune_values.h"
#include "download/hls/M3u8DownloadTask.h"

#include <curl/curl.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <climits>

#include "download/DownloadManage.h"
#include "download/hls/M3u8SingleTask.h"
#include "download/http/CurlClientBaseImplement.h"
#include "download/http/CurlClientDownload.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/text_helpers.h"
#include "interface/EngineParts.h"
#include "interface/FunCallback.h"

namespace {

// The ';'-separated playlist URLs or save paths; empty parts name nothing.
std::vector<std::string> pieces(const std::string& text) { return splitList(text, ';', EmptyParts::Drop); }

}  // namespace

M3u8DownloadTask::M3u8DownloadTask(int id, const std::string& urls, const std::string& savePath, int flags,
                                   int bitrate)
    : urls_(urls),
      savePath_(savePath),
      flags_(flags),
      bitrate_(bitrate) {
    id_ = id;
}

M3u8DownloadTask::~M3u8DownloadTask() = default;

std::string M3u8DownloadTask::tempFolderFor(const std::string& savePath) {
    const std::string dir = segmentFolderFor(savePath);
    boost::system::error_code ec;
    if (dir.empty() || !boost::filesystem::is_directory(boost::filesystem::path(dir), ec)) return std::string();
    return dir;
}

std::vector<boost::shared_ptr<M3u8SingleTask>> M3u8DownloadTask::streams() {
    common::helper::xlock_guard g(lock_);
    return streams_;
}

std::string M3u8DownloadTask::getTempDir() {
    common::helper::xlock_guard g(lock_);
    return tempDir_;
}

bool M3u8DownloadTask::stream0Live() {
    auto s = streams();
    return !s.empty() && s[0]->isLiveStream();
}

void M3u8DownloadTask::refuse(int code) {
    // The URLs as the log may show them: no header suffix (it may carry cookies), no user:password.
    std::string shown;
    for (std::string u : pieces(urls_)) {
        std::string headerJson;
        splitTypeFromUrl(u, headerJson);
        shown += (shown.empty() ? "" : ";") + CurlClientBaseImplement::loggableUrl(u);
    }
    debugLogf("M3u8DownloadTask %d: refused with %d (urls \"%s\", save path \"%s\")", id_, code, shown,
              savePath_);
    FunCallback::instance()->fireDownloadBegin(id_, code, -1);
    halt();
}

void M3u8DownloadTask::run() {
    startMs_ = clockMs();
    bool allDone = false;
    boost::shared_ptr<M3u8SingleTask> first;
    bool alone = false;
    int refusal = 0;
    {
        common::helper::xlock_guard g(lock_);
        lastError_ = 0;
        failedMask_ = 0;
        startedMask_ = 0;
        std::vector<std::string> urlList;
        if (streams_.empty()) {
            urlList = pieces(urls_);
            const std::vector<std::string> saveList = pieces(savePath_);
            if (urlList.empty() || urlList.size() > size_t(kMaxStreams)) {
                refusal = kStreamCountRefused;
            } else {
                savePath_ = saveList.empty() ? std::string() : saveList[0];
                tempDir_ = savePath_.empty() ? std::string() : tempFolderFor(savePath_);
                if (tempDir_.empty()) refusal = CURLE_WRITE_ERROR;  // no folder for the segments
            }
        }
        if (streams_.empty() && refusal == 0) {
            auto self = boost::static_pointer_cast<M3u8DownloadTask>(shared_from_this());
            // Stream 0's output is what the end step reads: the mp3 conversion reads the save
            // path, the merge takes the video under the save path's own name.
            const int firstJoinFlags = ((flags_ & FT_FLAG_MP3) ? MediaJoinJob::kMoveOntoOutput : 0) |
                                       ((flags_ & FT_FLAG_MERGE) ? MediaJoinJob::kVideoKeepsName : 0);
            for (size_t i = 0; i < urlList.size(); ++i) {
                pendingMask_ |= 1u << i;
                // The header suffix is request headers, never part of the playlist URL
                // that segment URLs are resolved against.
                std::string playlistUrl = urlList[i], headerJson;
                splitTypeFromUrl(playlistUrl, headerJson);
                const int joinFlags = i == 0 ? firstJoinFlags : MediaJoinJob::kMoveOntoOutput;
                auto s = boost::make_shared<M3u8SingleTask>(int(i), playlistUrl,
                                                            i == 0 ? savePath_ : savePath_ + ".mp3", joinFlags,
                                                            self);
                s->setTempDir(tempDir_);
                s->setHeaderJson(headerJson);
                streams_.push_back(s);
            }
        }
        allDone = refusal == 0 && pendingMask_ == 0;
        if (refusal == 0 && !allDone) {
            first = streams_[0];
            alone = streams_.size() == 1;
            startedMask_ |= 1u;
        }
    }
    if (refusal != 0) {
        refuse(refusal);
        return;
    }
    // Every stream finished in an earlier run and its end step was cut short: redo it.
    if (allDone) {
        complete();
        return;
    }
    startStream(first, alone);
}

void M3u8DownloadTask::startStream(const boost::shared_ptr<M3u8SingleTask>& s, bool here) {
    if (here) {
        s->run();
        return;
    }
    boost::shared_ptr<common::ThreadPool<M3u8SingleTask>> pool;
    {
        // Made on first use: a one-stream download runs on the manager's thread and never
        // needs it. Not again once the download has ended or been cancelled.
        common::helper::xlock_guard g(lock_);
        if (!pool_ && !cancelled_ && !finished_)
            pool_ = boost::make_shared<common::ThreadPool<M3u8SingleTask>>(kStreamThreads);
        pool = pool_;
    }
    if (pool) pool->addTask([s] { s->run(); }, -1, s);
}

void M3u8DownloadTask::onSingleTaskPlaylist(int index, int code) {
    if (!CurlClientDownload::isSuccessCode(code)) {
        {
            common::helper::xlock_guard g(lock_);
            lastError_ = code;
            failedMask_ |= 1u << index;
        }
        checkAllFailed();
        return;
    }
    boost::shared_ptr<M3u8SingleTask> next;
    {
        common::helper::xlock_guard g(lock_);
        const size_t n = size_t(index) + 1;
        if (n < streams_.size() && !(startedMask_ & (1u << n))) {
            startedMask_ |= 1u << n;
            next = streams_[n];
        }
    }
    if (next) startStream(next, false);
    FunCallback::instance()->fireDownloadBegin(id_, code + (stream0Live() ? kLiveOffset : 0), -1);
}

void M3u8DownloadTask::onSingleTaskProgress(int index, int code) {
    if (code != 0 && code != 200) {
        onSingleTaskPlaylist(index, code);
        return;
    }
    const auto list = streams();
    int64_t total = 0, downloaded = 0, current = 0;
    for (auto& s : list) {
        total += s->getEstimatedTotal();
        downloaded += s->getDownloaded();
        current += s->getRunBytes();
    }
    const double seconds = double(clockMs() - startMs_) / 1000.0;
    const double rate = seconds > 0 ? double(current) / seconds : 0.0;
    const int speed = rate > 0 ? int(std::min(rate, double(INT_MAX))) : 0;
    const bool live = size_t(index) < list.size() && list[size_t(index)]->isLiveStream();
    auto cb = FunCallback::instance();
    cb->fireDownloadBegin(id_, live ? FT_BEGIN_LIVE_OK : FT_BEGIN_OK, total);
    for (int g = 0; g < kProgressGroups; ++g) cb->fireDownloading(id_, g, total, total, downloaded, speed);
    cb->fireDownloading(id_, FT_WHOLE_TASK, total, total, downloaded, speed);
}

void M3u8DownloadTask::onSingleTaskDone(int index) {
    uint32_t pending;
    {
        common::helper::xlock_guard g(lock_);
        pendingMask_ &= ~(1u << index);
        failedMask_ &= ~(1u << index);
        pending = pendingMask_;
    }
    if (pending != 0) {
        checkAllFailed();
        return;
    }
    complete();
}

void M3u8DownloadTask::complete() {
    if (!finishAll()) return;
    // Everything is in place before the host hears of it: a host may exit at done.
    markFinished();
    const auto list = streams();
    for (auto& s : list) s->removeTempFiles();
    std::string dir;
    {
        common::helper::xlock_guard g(lock_);
        dir = tempDir_;
        pool_.reset();  // the download is over: its threads go
    }
    boost::system::error_code ec;
    boost::filesystem::remove(boost::filesystem::path(dir), ec);  // only when nothing else is in it
    FunCallback::instance()->fireDownloadDone(id_, FT_WHOLE_TASK);
}

bool M3u8DownloadTask::finishAll() {
    boost::shared_ptr<MediaStepJob> job;
    EngineParts& parts = EngineParts::get();
    const size_t n = streams().size();
    if (n == 1) {
        if (flags_ & FT_FLAG_MP3) {
            if (parts.makeConvertMp3Step)
                job = parts.makeConvertMp3Step(id_, savePath_, bitrate_);
            else
                debugLogf("M3u8DownloadTask %d: no mp3 conversion available, step skipped", id_);
        }
    } else if (n > 1) {
        if (parts.makeMergeStep)
            job = parts.makeMergeStep(id_, savePath_, savePath_ + ".mp3");
        else
            debugLogf("M3u8DownloadTask %d: no merge available, step skipped", id_);
    }
    if (!job) return true;
    {
        common::helper::xlock_guard g(lock_);
        mediaJob_ = job;
    }
    // A pause or cancel that came before the job was visible to it.
    if (paused_ || cancelled_) job->cancel();
    job->run();
    {
        common::helper::xlock_guard g(lock_);
        mediaJob_.reset();
    }
    // Paused meanwhile: the task stays, and resuming runs the step again.
    if (job->isCancelled() || paused_ || cancelled_) return false;
    if (!job->succeeded()) {
        debugLogf("M3u8DownloadTask %d: the end step failed", id_);
        FunCallback::instance()->fireDownloadBegin(id_, kEndStepFailed, -1);
        halt();
        return false;
    }
    return true;
}

void M3u8DownloadTask::checkAllFailed() {
    bool fire;
    int err;
    {
        common::helper::xlock_guard g(lock_);
        fire = failedMask_ != 0 && failedMask_ == pendingMask_;
        err = lastError_;
    }
    if (!fire) return;
    FunCallback::instance()->fireDownloadBegin(id_, err + (stream0Live() ? kLiveOffset : 0), -1);
    halt();
}

void M3u8DownloadTask::cancel(bool) {
    running_ = false;
    cancelled_ = true;
    boost::shared_ptr<MediaStepJob> job;
    {
        common::helper::xlock_guard g(lock_);
        job = mediaJob_;
    }
    if (job) job->cancel();
    const auto list = streams();
    for (auto& s : list) s->stop();
    for (auto& s : list) s->removeFiles();
    {
        common::helper::xlock_guard g(lock_);
        pool_.reset();  // queued runs are abandoned; running ones end on their own
    }
    releaseDownloadSlot();
    DownloadManage::instance()->removeTask(shared_from_this());
}

void M3u8DownloadTask::pause() {
    DownloadTaskBase::pause();
    boost::shared_ptr<MediaStepJob> job;
    {
        common::helper::xlock_guard g(lock_);
        job = mediaJob_;
    }
    if (job) {
        job->cancel();
    } else {
        for (auto& s : streams()) s->pause();
    }
    FunCallback::instance()->fireDownloadOperateState(id_, FT_STATE_PAUSED);
}

void M3u8DownloadTask::finishLive() {
    running_ = false;
    for (auto& s : streams()) s->finishLive();
    halt();
}
