// DownloadTaskBase: the base of every download task (and of the updater task): host id,
// state flags, download slot, the thread tokens that bound the transfers of a ranged
// downloader (kept in the downloader's own base), its children (one ranged downloader per
// file or segment), progress ticks and range-group reports, per-range done reports, the
// failure report and the finish.
//
// Ownership: tasks live in shared pointers (shared-from-this); the manager's maps and a
// queued pool job keep them alive; a task owns its children.
// Threads: reports (reportProgress, onChildFinished, onThreadDone, onChildFailed) run on
// transfer-pool threads, several at once; acquireDownloadSlot on the manager thread; pause,
// cancel, setHighSpeed on host threads.
// Locks: progressLock_ serialises the computing of reports, then childrenLock_ guards
// children_ (order: progress, then children); reportLock_ serialises the firing of a
// computed report (the progress callbacks), after progressLock_ is released, and is held by
// nothing else; tokenLock_ (limit and free tokens) and failureLock_ (failure count) take
// nothing under them (a ranged downloader takes them inside its file and clients locks, its
// owner inside its children lock). Flags read across threads are atomic.
//
// Children are ranged downloaders (ThreadsDownload), kept as DownloadTaskBase pointers and
// read through the child accessors below (getRanges, getDownloadedBytes, getSpeedBytes,
// isAllDone, isFailed), which a ranged downloader overrides. The locked state is private:
// subclasses reach it through the named operations (children, speed measurement, tokens,
// failure count), never by taking the locks themselves.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "download/http/DownloadSink.h"
#include "global/common/helper/thread_annotations.h"
#include "global/common/helper/xthread.h"

class CurlClientBaseImplement;

// As a DownloadSink it takes its transfers' bytes; as a RangeOwner it lends them thread
// tokens and hears of finished ranges.
class DownloadTaskBase : public boost::enable_shared_from_this<DownloadTaskBase>,
                         public DownloadSink,
                         public RangeOwner {
public:
    // Thread tokens of a ranged downloader: how many of its ranges transfer at once (and how
    // many may be given up before it fails), in normal and in high-speed mode.
    static constexpr int kNormalThreadTokens = 3;
    static constexpr int kHighSpeedThreadTokens = 16;

    // One byte range of a child, as the child shows it to its owner's reports.
    struct RangeView {
        int idx = 0;
        int64_t start = 0;
        int64_t stop = 0;  // inclusive
        int64_t writed = 0;
        bool complete = false;  // the child's own completeness test
    };

    DownloadTaskBase();
    // Gives a held slot back to the manager.
    virtual ~DownloadTaskBase();

    // Virtual operations (slot order of the task family).
    size_t onWriteData(boost::shared_ptr<CurlClientBaseImplement> sender, const char* data, size_t size,
                       size_t nmemb, int64_t offset, int callCount) override = 0;
    virtual bool isCancelled() { return cancelled_; }
    virtual void run() {}
    virtual void cancel(bool);          // running cleared; slot released
    virtual void pause();               // paused set, running cleared; slot released
    virtual void setResumed();          // paused cleared, running set
    virtual int getId() { return id_; }
    virtual bool isFinished() { return finished_; }
    virtual bool acquireDownloadSlot();
    virtual void releaseDownloadSlot();
    // Called by DownloadManage::setDownloadTask with its slot lock held.
    virtual bool reassignDownloadSlot(int newIndex, bool* lost);
    virtual void cleanTempFiles() {}
    virtual void finishLive() {}
    virtual void halt();                // running cleared; slot released
    virtual bool hasDownloadSlot() { return slotIndex_ >= 0; }
    virtual void setHighSpeed(bool on);
    bool takeThreadToken() override;
    void giveThreadToken() override;
    void cleanThreadRecordInfo(int rangeIndex) override {}
    virtual int64_t getCreateTime() { return createTime_; }
    virtual void applySpeedLimits() {}
    virtual void reportProgress(int childIndex);
    virtual void onChildFinished(int childIndex, int rangeIndex);
    virtual void onChildFailed(int childIndex, int code);
    // Under progressLock_: the time since the last report when one is due (1 for the
    // first), else 0.
    virtual int64_t progressTick() REQUIRES(progressLock_);
    virtual int64_t getExtraDownloaded() { return 0; }
    virtual void markFinished();
    virtual void splitTypeFromUrl(std::string& url, std::string& headerJson);
    virtual void onAllDone() {}
    virtual void onThreadDone(int rangeIndex);

    // Child accessors, read by the owner's reports; a ranged downloader overrides them.
    virtual int getRecordCount() const { return 0; }
    virtual void getRanges(std::vector<RangeView>& out) const { out.clear(); }
    virtual int64_t getDownloadedBytes() const { return 0; }
    virtual int64_t getSpeedBytes() const { return 0; }
    virtual bool isAllDone() const { return false; }
    virtual bool isFailed() const { return false; }

    // True for the single-connection kind: addTask runs it at once, outside slots and maps.
    virtual bool isSingleConnection() const { return false; }

    // The temporary folder of an HLS or DASH download (created, one level; "/"-terminated);
    // "" when the save path names no file (never its parent folder or the root).
    static std::string makeTempFolder(const std::string& savePath);
    // The folder HLS and DASH downloads keep their segments in: makeTempFolder's, or for a
    // file name without an extension (which cutting would leave as the output itself) the
    // name with ".parts/" appended. Made when it can be; "" when the save path names no file.
    static std::string segmentFolderFor(const std::string& savePath);

    // The clock of progress ticks and speed starts (milliseconds, steady).
    static int64_t clockMs();

    // Owner key in common::ThreadPool.
    int64_t getPoolKey() const { return createTime_; }

    // Plain accessors for the family.
    void setId(int id) { id_ = id; }
    bool isPaused() const { return paused_; }
    bool isRunning() const override { return running_; }
    void setRunning(bool on) { running_ = on; }
    int getSlotIndex() const { return slotIndex_; }
    int getThreadTokenLimit();
    int getFreeThreadTokens();
    int64_t getTotalSize() const { return totalSize_; }
    void setTotalSize(int64_t size) { totalSize_ = size; }
    // Failure count (ranges given up since the last received block), under its lock.
    void resetFailureCount();
    int addFailure();
    int getFailureCount();
    // Children, under the children lock.
    typedef boost::shared_ptr<DownloadTaskBase> ChildPtr;
    void addChild(const ChildPtr& child);
    void clearChildren();
    std::vector<ChildPtr> getChildren();
    // Stops the children (running cleared, every child's pause), as before a report
    // without a slot and at a pause.
    void stopChildren();
    // fn on every child while the children lock is held (fn reports nothing).
    void forEachChild(const boost::function<void(const ChildPtr&)>& fn);
    // In one hold of the children lock: retire on every child, then next takes their place.
    // The old children are handed back, so that their last reference goes after the lock.
    std::vector<ChildPtr> replaceChildren(std::vector<ChildPtr> next,
                                          const boost::function<void(const ChildPtr&)>& retire);

    // Progress reports: a new speed measurement starts now (speed 0 until the next tick) /
    // the next report goes out at once and starts a new measurement itself.
    void restartSpeedMeasure();
    void restartProgressTick();

protected:
    std::atomic<bool> paused_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<int> slotIndex_{-1};
    int id_ = -1;
    int64_t createTime_ = 0;
    std::atomic<int64_t> totalSize_{0};

private:
    int threadTokenLimit_ GUARDED_BY(tokenLock_) = kNormalThreadTokens;
    int freeThreadTokens_ GUARDED_BY(tokenLock_) = 0;
    int tokensOut_ GUARDED_BY(tokenLock_) = 0;  // tokens taken and not yet given back
    common::helper::xrecursive_mutex tokenLock_;
    int64_t lastTick_ GUARDED_BY(progressLock_) = 0;
    common::helper::xrecursive_mutex childrenLock_;
    common::helper::xrecursive_mutex progressLock_;
    // Taken only to fire a computed report (never by a control path); guards reportsFired_.
    common::helper::xrecursive_mutex reportLock_;
    uint64_t reportsMade_ GUARDED_BY(progressLock_) = 0;
    uint64_t reportsFired_ GUARDED_BY(reportLock_) = 0;
    std::vector<boost::shared_ptr<DownloadTaskBase>> children_ GUARDED_BY(childrenLock_);
    int64_t speedStart_ GUARDED_BY(progressLock_) = 0;
    common::helper::xrecursive_mutex failureLock_;
    int failureCount_ GUARDED_BY(failureLock_) = 0;
};
