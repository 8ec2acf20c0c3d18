#include "interface/ferrotune_values.h"
#include "download/DownloadTask.h"

#include <boost/make_shared.hpp>

#include "download/DownloadManage.h"
#include "download/ThreadsDownload.h"
#include "download/http/ProxySetting.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/text_helpers.h"
#include "interface/FunCallback.h"

namespace {

void releaseClientsOf(const DownloadTaskBase::ChildPtr& child) {
    boost::static_pointer_cast<ThreadsDownload>(child)->releaseClients();
}

// Every ';' splits: an empty URL or save-path part is a part of its own.
std::vector<std::string> splitParts(const std::string& text) { return splitList(text, ';', EmptyParts::Keep); }

}  // namespace

DownloadTask::DownloadTask(int id, const std::string& url, const std::string& savePath, bool highSpeed,
                           int flags, int bitrate, const std::string& backupUrls)
    : threads_(highSpeed ? ThreadsDownload::kHighSpeedThreads : ThreadsDownload::kNormalModeThreads),
      flags_(flags),
      bitrate_(bitrate),
      url_(url),
      savePath_(savePath),
      backupUrls_(backupUrls),
      highSpeed_(highSpeed) {
    id_ = id;
    running_ = true;
}

DownloadTask::~DownloadTask() = default;

void DownloadTask::setOperateState(int state) { FunCallback::instance()->fireDownloadOperateState(id_, state); }

std::vector<boost::shared_ptr<ThreadsDownload>> DownloadTask::threadsChildren() {
    std::vector<boost::shared_ptr<ThreadsDownload>> out;
    for (auto& c : getChildren()) out.push_back(boost::static_pointer_cast<ThreadsDownload>(c));
    return out;
}

void DownloadTask::dropChildren() {
    // The last reference may go here: a downloader is destroyed (and takes its file lock)
    // after the children lock is released, never under it.
    const std::vector<ChildPtr> dropped = replaceChildren(std::vector<ChildPtr>(), releaseClientsOf);
}

void DownloadTask::run() {
    common::helper::xlock_guard g(runLock_);
    setOperateState(FT_STATE_QUEUED);
    restartSpeedMeasure();
    if (!prepare()) return;
    if (!running_ || !hasDownloadSlot()) return;
    FunCallback::instance()->fireDownloadBegin(id_, FT_BEGIN_OK, getTotalSize());
    applySpeedLimits();  // the first attempts start capped
    bool needed = false;
    for (auto& c : threadsChildren()) {
        if (c->isAllDone()) continue;
        needed = true;
        if (!running_) break;
        c->run();
    }
    if (!needed) onAllDone();
}

bool DownloadTask::prepare() {
    const std::vector<std::string> urls = splitParts(url_);
    const std::vector<std::string> paths = splitParts(savePath_);
    std::vector<std::string> backups;
    if (!backupUrls_.empty()) backups = splitParts(backupUrls_);
    FunCallback::instance()->fireDownloadBegin(id_, FT_BEGIN_OK, 0);
    if (paths.size() < urls.size()) {
        // A URL part without a save path has nowhere to go: the download fails as a whole.
        debugLogf("DownloadTask %d: %d URL parts but %d save paths", id_, urls.size(), paths.size());
        FunCallback::instance()->fireDownloadBegin(id_, kNoSavePath, 0);
        halt();
        dropChildren();
        return false;
    }
    boost::shared_ptr<DownloadTask> me = boost::static_pointer_cast<DownloadTask>(shared_from_this());
    const ProxySetting proxy = ProxySetting::current();
    std::vector<ChildPtr> made;
    for (size_t i = 0; i < urls.size(); ++i) {
        std::string part = urls[i];
        std::string headerJson;
        splitTypeFromUrl(part, headerJson);
        auto child =
            boost::make_shared<ThreadsDownload>(part, paths[i], headerJson, threads_, static_cast<int>(i), proxy);
        child->setId(id_);
        child->setOwner(me);
        if (i == 0 && !backups.empty()) child->setBackupUrls(backups);
        made.push_back(child);
    }
    // Children of an earlier run stop and end after the children lock is released.
    const std::vector<ChildPtr> earlier = replaceChildren(made, releaseClientsOf);
    int64_t total = 0;
    setTotalSize(0);
    for (auto& c : threadsChildren()) {
        if (!running_) break;
        int status = -1;
        const int64_t size = c->start(&status);
        if (size > 0) total += size;
        if (status != 200) {
            FunCallback::instance()->fireDownloadBegin(id_, status, 0);
            halt();
            dropChildren();
            return false;
        }
    }
    setTotalSize(total);
    if (!running_) {
        halt();
        dropChildren();
        return false;
    }
    return true;
}

void DownloadTask::cancel(bool) {
    running_ = false;
    // A cancelled task is never resumed: its children also forget their transfers.
    forEachChild(releaseClientsOf);
    setOperateState(FT_STATE_CANCELLED);
    releaseDownloadSlot();
}

void DownloadTask::pause() {
    stopChildren();
    paused_ = true;
    running_ = false;
    releaseDownloadSlot();
    common::helper::xlock_guard g(mediaLock_);
    if (mediaJob_) mediaJob_->cancel();
    setOperateState(FT_STATE_PAUSED);
    if (!mediaJob_) restartProgressTick();  // the next speed measurement starts afresh
}

void DownloadTask::setHighSpeed(bool on) {
    highSpeed_ = on;
    restartSpeedMeasure();
    for (auto& c : threadsChildren()) c->setHighSpeed(on);
    applySpeedLimits();
}

void DownloadTask::applySpeedLimits() {
    std::vector<boost::shared_ptr<ThreadsDownload>> children = threadsChildren();
    if (children.empty()) return;
    int64_t limit = -1;
    if (!highSpeed_) {
        int64_t weight = 0;
        // The cap is shared by every transfer: a ranged file runs its normal-mode tokens' worth.
        for (auto& c : children) weight += c->getAcceptRanges() ? kNormalThreadTokens : 1;
        limit = kSpeedCap / weight;
    }
    for (auto& c : children) {
        c->trimClients();
        c->setSpeedCap(limit);
    }
}

void DownloadTask::cleanTempFiles() {
    for (auto& c : threadsChildren()) c->deleteTempFile();
}

void DownloadTask::onAllDone() {
    // The last range usually comes in on a transfer thread, inside its transfer and maybe
    // under its downloader's file lock: a conversion there would hold both (and a pause
    // would wait for it). The end step runs on the task pool instead, with no lock held.
    boost::shared_ptr<DownloadTask> me = boost::static_pointer_cast<DownloadTask>(shared_from_this());
    DownloadManage::instance()->postTaskJob(me, [me] { me->finishDownload(); });
}

void DownloadTask::finishDownload() {
    common::helper::xlock_guard fg(finishLock_);
    if (done_) return;
    // Paused or cancelled after the last range came in (or while this job waited): a paused
    // download finishes when it is resumed (every range is in by then), a cancelled one never.
    if (!running_) {
        debugLogf("DownloadTask %d: stopped, end step left out", id_);
        return;
    }
    boost::shared_ptr<MediaStepJob> job;
    EngineParts& parts = EngineParts::get();
    if (flags_ & FT_FLAG_MP3) {
        const size_t dot = savePath_.rfind('.');
        const std::string ext = dot == std::string::npos ? std::string() : savePath_.substr(dot);
        if (!iequals(ext, ".m4a")) {
            if (parts.makeConvertMp3Step)
                job = parts.makeConvertMp3Step(id_, savePath_, bitrate_);
            else
                debugLogf("DownloadTask %d: no mp3 conversion available, step skipped", id_);
        }
    } else if (flags_ & FT_FLAG_MERGE) {
        const std::vector<std::string> paths = splitParts(savePath_);
        if (paths.size() == 2) {
            if (parts.makeMergeStep)
                job = parts.makeMergeStep(id_, paths[0], paths[1]);
            else
                debugLogf("DownloadTask %d: no merge available, step skipped", id_);
        }
    }
    if (job) {
        {
            common::helper::xlock_guard mg(mediaLock_);
            mediaJob_ = job;
        }
        job->run();
        {
            common::helper::xlock_guard mg(mediaLock_);
            mediaJob_.reset();
        }
        // Paused meanwhile: resuming runs everything again with a new job.
        if (job->isCancelled()) return;
        if (!job->succeeded()) {
            // The files and their records stay: a resume finds every range in and runs the
            // step again. Paused or cancelled meanwhile, the stop is the only report.
            for (auto& c : threadsChildren()) c->waitReportsSettled();
            if (!running_.exchange(false)) return;
            debugLogf("DownloadTask %d: the end step failed", id_);
            FunCallback::instance()->fireDownloadBegin(id_, kEndStepFailed, -1);
            halt();
            dropChildren();
            return;
        }
    }
    for (auto& c : threadsChildren()) c->waitReportsSettled();
    markFinished();
    debugLogf("DownloadDone callbackId %d, threadidx: -1 ", id_);
    FunCallback::instance()->fireDownloadDone(id_, FT_WHOLE_TASK);
    done_ = true;
    dropChildren();
}
