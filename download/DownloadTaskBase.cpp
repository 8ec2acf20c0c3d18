#include "interface/ferrotune_values.h"
#include "download/DownloadTaskBase.h"

#include <boost/filesystem.hpp>

#include <algorithm>

#include "download/DownloadManage.h"
#include "global/common/helper/debug_log.h"
#include "interface/FunCallback.h"
#include "platform/platform.h"

namespace {
const char kTypeMarker[] = "&tavolintype=";
}

DownloadTaskBase::DownloadTaskBase() : createTime_(platform::epochMs()) {}

DownloadTaskBase::~DownloadTaskBase() {
    if (slotIndex_ >= 0) DownloadManage::instance()->releaseSlotOf(slotIndex_);
}

int64_t DownloadTaskBase::clockMs() { return platform::steadyMs(); }

void DownloadTaskBase::cancel(bool) {
    running_ = false;
    releaseDownloadSlot();
}

void DownloadTaskBase::pause() {
    paused_ = true;
    running_ = false;
    releaseDownloadSlot();
}

void DownloadTaskBase::setResumed() {
    paused_ = false;
    running_ = true;
}

void DownloadTaskBase::halt() {
    running_ = false;
    releaseDownloadSlot();
}

bool DownloadTaskBase::acquireDownloadSlot() {
    if (slotIndex_ >= 0) return false;
    DownloadManage::instance()->acquireSlotFor(slotIndex_);
    // A finished task may still wait in the queue (resumed twice while queued): never again.
    if (isCancelled() || !running_ || paused_ || finished_) {
        releaseDownloadSlot();
        return false;
    }
    return slotIndex_ >= 0;
}

void DownloadTaskBase::releaseDownloadSlot() {
    if (slotIndex_ >= 0) DownloadManage::instance()->releaseSlotOf(slotIndex_);
}

bool DownloadTaskBase::reassignDownloadSlot(int newIndex, bool* lost) {
    if (lost) *lost = false;
    if (slotIndex_ < 0) return false;
    if (newIndex >= 0) {
        slotIndex_ = newIndex;
        return true;
    }
    // The old index no longer exists in the manager's mask: drop it without freeing a bit.
    slotIndex_ = -1;
    pause();
    if (lost) *lost = true;
    return false;
}

void DownloadTaskBase::setHighSpeed(bool on) {
    common::helper::xlock_guard g(tokenLock_);
    threadTokenLimit_ = on ? kHighSpeedThreadTokens : kNormalThreadTokens;
    // Free tokens are what the new limit leaves beside the transfers already running, so
    // a change of mode never lets more transfers run than the new limit.
    freeThreadTokens_ = std::max(0, threadTokenLimit_ - tokensOut_);
}

bool DownloadTaskBase::takeThreadToken() {
    common::helper::xlock_guard g(tokenLock_);
    if (freeThreadTokens_ < 1) return false;
    --freeThreadTokens_;
    ++tokensOut_;
    return true;
}

void DownloadTaskBase::giveThreadToken() {
    common::helper::xlock_guard g(tokenLock_);
    if (tokensOut_ > 0) --tokensOut_;
    freeThreadTokens_ = std::max(0, std::min(freeThreadTokens_ + 1, threadTokenLimit_ - tokensOut_));
}

int DownloadTaskBase::getThreadTokenLimit() {
    common::helper::xlock_guard g(tokenLock_);
    return threadTokenLimit_;
}

int DownloadTaskBase::getFreeThreadTokens() {
    common::helper::xlock_guard g(tokenLock_);
    return freeThreadTokens_;
}

void DownloadTaskBase::resetFailureCount() {
    common::helper::xlock_guard g(failureLock_);
    failureCount_ = 0;
}

int DownloadTaskBase::addFailure() {
    common::helper::xlock_guard g(failureLock_);
    return ++failureCount_;
}

int DownloadTaskBase::getFailureCount() {
    common::helper::xlock_guard g(failureLock_);
    return failureCount_;
}

void DownloadTaskBase::addChild(const boost::shared_ptr<DownloadTaskBase>& child) {
    common::helper::xlock_guard g(childrenLock_);
    children_.push_back(child);
}

void DownloadTaskBase::clearChildren() {
    std::vector<boost::shared_ptr<DownloadTaskBase>> dropped;
    common::helper::xlock_guard g(childrenLock_);
    dropped.swap(children_);
}

std::vector<boost::shared_ptr<DownloadTaskBase>> DownloadTaskBase::getChildren() {
    common::helper::xlock_guard g(childrenLock_);
    return children_;
}

void DownloadTaskBase::forEachChild(const boost::function<void(const ChildPtr&)>& fn) {
    common::helper::xlock_guard g(childrenLock_);
    for (auto& c : children_) fn(c);
}

std::vector<DownloadTaskBase::ChildPtr> DownloadTaskBase::replaceChildren(
    std::vector<ChildPtr> next, const boost::function<void(const ChildPtr&)>& retire) {
    common::helper::xlock_guard g(childrenLock_);
    for (auto& c : children_) retire(c);
    children_.swap(next);
    return next;
}

void DownloadTaskBase::restartSpeedMeasure() {
    common::helper::xlock_guard g(progressLock_);
    speedStart_ = clockMs();
}

void DownloadTaskBase::restartProgressTick() {
    common::helper::xlock_guard g(progressLock_);
    lastTick_ = 0;
}

void DownloadTaskBase::stopChildren() {
    running_ = false;
    common::helper::xlock_guard g(childrenLock_);
    for (auto& c : children_)
        if (c) c->pause();
}

int64_t DownloadTaskBase::progressTick() {
    const int64_t now = clockMs();
    if (lastTick_ == 0) {
        speedStart_ = lastTick_ = now;
        return 1;
    }
    if (now - lastTick_ >= 2000) {
        const int64_t elapsed = now - lastTick_;
        lastTick_ = now;
        return elapsed;
    }
    return 0;
}

void DownloadTaskBase::reportProgress(int) {
    std::vector<int64_t> groupSize;
    std::vector<int64_t> groupWritten;
    int64_t written = 0;
    int speed = 0;
    int64_t total = 0;
    uint64_t ticket = 0;
    {
        common::helper::xlock_guard pg(progressLock_);
        if (progressTick() == 0) return;
        if (!hasDownloadSlot()) {
            stopChildren();
            return;
        }
        const int64_t extra = getExtraDownloaded();
        int64_t recentBytes = extra;
        written = extra;
        {
            common::helper::xlock_guard cg(childrenLock_);
            std::vector<RangeView> ranges;
            for (auto& c : children_) {
                if (!c) continue;
                recentBytes += c->getSpeedBytes();
                written += c->getDownloadedBytes();
                const int n = c->getRecordCount();
                // Ranges per progress group, as hosts count them: q + 1 unless q is a nonzero
                // multiple of 3, so 3 ranges give 2 per group, 9 give 3, 10 give 3, 12 give 5.
                const int q = n / 3;
                const int per = (q % 3 != 0 || q == 0) ? q + 1 : q;
                c->getRanges(ranges);
                for (const RangeView& r : ranges) {
                    if (r.idx < 0) continue;
                    const size_t group = size_t(r.idx / per);
                    if (group >= groupSize.size()) {
                        groupSize.resize(group + 1, 0);
                        groupWritten.resize(group + 1, 0);
                    }
                    groupSize[group] += r.stop - r.start;
                    groupWritten[group] += r.writed;
                }
            }
        }
        // Speed since the speed start; 0 for the first report, when no time has elapsed.
        const int64_t elapsedMs = lastTick_ - speedStart_;
        speed = elapsedMs > 0 ? int(double(recentBytes) / (double(elapsedMs) / 1000.0)) : 0;
        total = totalSize_;
        ticket = ++reportsMade_;
    }
    // Fired outside the progress lock: a host that pauses or resets the slot count from its
    // progress callback takes that lock (through pause) while another thread's pause holds
    // the media lock or the manager's maps lock and waits for it. The report lock keeps one
    // report's callbacks together, and a report overtaken by a newer one is dropped, so the
    // host still sees reports one at a time and never older values after newer ones.
    {
        common::helper::xlock_guard rg(reportLock_);
        if (ticket > reportsFired_) {
            reportsFired_ = ticket;
            auto cb = FunCallback::instance();
            for (size_t g = 0; g < groupSize.size(); ++g)
                cb->fireDownloading(id_, int(g), total, groupSize[g], groupWritten[g], speed);
            cb->fireDownloading(id_, FT_WHOLE_TASK, total, total, written, speed);
        }
    }
    applySpeedLimits();
}

void DownloadTaskBase::onChildFinished(int, int rangeIndex) {
    if (rangeIndex >= 0) {
        onThreadDone(rangeIndex);
        return;
    }
    boost::shared_ptr<DownloadTaskBase> restart;
    bool allDone = true;
    {
        common::helper::xlock_guard g(childrenLock_);
        for (auto& c : children_) {
            if (!c || c->isAllDone()) continue;
            allDone = false;
            if (c->isFailed()) restart = c;
            break;
        }
    }
    if (restart) restart->run();
    if (allDone) onAllDone();
}

void DownloadTaskBase::onThreadDone(int rangeIndex) {
    bool seen = false;
    bool complete = true;
    {
        common::helper::xlock_guard g(childrenLock_);
        std::vector<RangeView> ranges;
        for (auto& c : children_) {
            if (!c) continue;
            c->getRanges(ranges);
            for (const RangeView& r : ranges) {
                if (r.idx != rangeIndex) continue;
                seen = true;
                if (!r.complete) complete = false;
            }
        }
    }
    if (seen && complete) FunCallback::instance()->fireDownloadDone(id_, rangeIndex);
}

void DownloadTaskBase::onChildFailed(int, int code) {
    bool noneWorking = true;
    {
        common::helper::xlock_guard g(childrenLock_);
        for (auto& c : children_)
            if (c && !c->isAllDone() && !c->isFailed()) noneWorking = false;
    }
    if (!noneWorking) return;
    // Two children (or two ranges) that give up at the same moment on two transfer threads
    // may both find none working: only the one that stops the task reports.
    if (!running_.exchange(false)) return;
    FunCallback::instance()->fireDownloadBegin(id_, code, totalSize_);
    halt();
}

void DownloadTaskBase::markFinished() {
    finished_ = true;
    releaseDownloadSlot();
    cleanTempFiles();
    DownloadManage::instance()->removeTask(shared_from_this());
}

void DownloadTaskBase::splitTypeFromUrl(std::string& url, std::string& headerJson) {
    const size_t pos = url.find(kTypeMarker);
    if (pos == std::string::npos) return;
    headerJson = url.substr(pos + sizeof(kTypeMarker) - 1);
    url.erase(pos);
}

std::string DownloadTaskBase::makeTempFolder(const std::string& savePath) {
    std::string first = savePath.substr(0, savePath.find(';'));
    // The folder is removed whole when the download ends or is cancelled, so it must never
    // name a folder that exists for other reasons: only the file name's own extension is
    // cut, a name that is only an extension stays whole, and a save path without a file
    // name gives no folder at all (never its parent or the root).
    const size_t slash = first.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = first.substr(nameAt);
    if (name.empty() || name == "." || name == "..") return std::string();
    const size_t dot = first.rfind('.');
    if (dot != std::string::npos && dot > nameAt) first.erase(dot);
    first += "/";
    boost::system::error_code ec;
    boost::filesystem::create_directory(boost::filesystem::path(first), ec);
    if (ec) debugLog("cannot make the folder " + first + ": " + ec.message());
    return first;
}

std::string DownloadTaskBase::segmentFolderFor(const std::string& savePath) {
    const std::string first = savePath.substr(0, savePath.find(';'));
    const size_t slash = first.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = first.rfind('.');
    if (dot != std::string::npos && dot > nameAt) return makeTempFolder(first);
    const std::string name = first.substr(nameAt);
    if (name.empty() || name == "." || name == "..") return std::string();
    boost::system::error_code ec;
    boost::filesystem::create_directory(boost::filesystem::path(first + ".parts"), ec);
    return first + ".parts/";
}
