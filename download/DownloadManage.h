// DownloadManage: the process-wide owner of every download except the single-connection
// kind. It keeps tasks by host id, limits how many run at once through numbered download
// slots, starts queued tasks strictly in arrival order from its own manager thread, carries
// out the host's control requests, owns the four worker pools on which all download work
// runs, and closes the pool of reusable libcurl easy handles (CurlHandlePool) when it stops.
//
// Ownership: one instance, created by the first instance() call, never destroyed. The maps
// own the tasks they hold; a queued pool job also owns its task until it has run.
// Threads: host threads call the export-driven operations (queueTask and cancelTask fire
// the operate-state callback on them, stopAll fires state 4 and setDownloadTask states 2
// and 8, both under mapsLock_); the manager thread only takes tasks, waits for
// slots and posts jobs; the timer thread (DelayedStarts) hands delayed range starts to
// the transfer pool.
// Locks: slotLock_ (slot count, free mask), mapsLock_ (both maps), startLock_ (thread
// started), clientIdsLock_ (scheduled transfer ids, taken alone), hookLock_ (the tests'
// attempt-end hook, taken alone), each queue's own lock. Order: mapsLock_ before
// slotLock_ wherever both are held; a task's own run/finish locks come before any of these;
// task children, media, progress and token locks may be taken under them.
//
// A task kind plugs in by deriving from DownloadTaskBase: addTask() runs a
// FastDownloadTask (isSingleConnection() true) at once on the single-connection pool and
// queues every other kind; the manager calls acquireDownloadSlot(), then run() on the task
// pool; pause/cancel/finishLive/setHighSpeed reach the task through the control operations;
// the task calls markFinished() when it is done.
#pragma once

#include <curl/curl.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include "download/DelayedStarts.h"
#include "download/DownloadTaskBase.h"
#include "download/http/CurlHandlePool.h"
#include "global/common/helper/ThreadPool.h"
#include "global/common/helper/blocking_queue.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/thread_annotations.h"
#include "global/common/helper/xthread.h"

class CurlClientDownload;

class DownloadManage : public boost::enable_shared_from_this<DownloadManage> {
public:
    static constexpr int kTransferThreads = 300;
    static constexpr int kTaskThreads = 100;
    static constexpr int kSingleThreads = 10;
    static constexpr int kJobThreads = 50;

    static boost::shared_ptr<DownloadManage> instance();
    virtual ~DownloadManage() = default;

    // Job pool (delay -1, no owner).
    virtual void postJob(boost::function<void()> job);
    // A job of a queued task on the task pool (where its run() runs).
    void postTaskJob(boost::shared_ptr<DownloadTaskBase> task, boost::function<void()> job);
    virtual void addTask(boost::shared_ptr<DownloadTaskBase> task);
    // Schedules one attempt of a transfer (its performTask) on the transfer pool, keyed by
    // the client's id; false, queueing nothing, while that id is still scheduled (waiting on
    // the timer, queued or running). A delayed start waits on the timer, not on a pool worker.
    // A template so that only users of CurlClientDownload need its definition.
    template <class Client>
    bool startDowload(const boost::shared_ptr<Client>& client, int delayMs) {
        if (!client) return false;
        const int64_t key = client->getId();
        debugLogf("DownloadManage::startDowload, objId: %d ", key);
        if (!reserveClientId(key)) return false;
        boost::shared_ptr<DownloadManage> me = shared_from_this();
        auto pool = transferPool_;
        boost::function<void()> attempt = [me, client, key] {
            client->performTask();
            me->runAttemptEndHook();
            me->releaseClientId(key);
        };
        if (delayMs <= 0)
            pool->addTask(attempt, -1, client);
        else
            timer_.schedule(delayMs, [pool, attempt, client] { pool->addTask(attempt, -1, client); });
        return true;
    }
    virtual void stopPools();
    // Blocks, polling every 300 ms, until a slot is free; -1 once the manager stops.
    virtual int acquireSlot();
    virtual void releaseSlot(int& index);
    // The same for a task's own slot field, read and cleared under the slot lock, so that a
    // release racing with setDownloadTask can never free an index that was handed on.
    int acquireSlotFor(std::atomic<int>& target);
    void releaseSlotOf(std::atomic<int>& index);
    virtual void removeTask(boost::shared_ptr<DownloadTaskBase> task);
    virtual void setDownloadTask(int count);
    virtual void stopAll();
    // The handle pool's borrow and give-back (CurlHandlePool): null once the pools are
    // stopped; waits only while all 400 handles are made and lent.
    virtual CURL* borrowCurlHandle();
    virtual void returnCurlHandle(CURL* handle);
    virtual void pauseTask(int id);
    virtual void goonTask(int id);
    virtual void cancelTask(int id);
    virtual void stopTask(int id);
    virtual void setTaskHighSpeed(int id, int on);

    void queueTask(boost::shared_ptr<DownloadTaskBase> task);
    boost::shared_ptr<DownloadTaskBase> findTask(int id);
    void fillCurlPool(bool prefill);
    // The ids of transfers scheduled now (startDowload); false when id already is.
    bool reserveClientId(int64_t id);
    void releaseClientId(int64_t id);
    // Tests only: runs in every transfer job after its attempt has returned and before the
    // job gives its key back (to widen the gap that a resume can land in); empty clears it.
    // Unset, a job costs one atomic load.
    void setAttemptEndHook(boost::function<void()> hook);

    // Observers (tests, diagnostics).
    int getSlotCount();
    uint32_t getFreeSlotMask();
    int getHandlesMade();
    bool isRunning() const { return running_; }
    size_t taskCount();
    size_t runningCount();
    // Transfer-pool workers inside a job now, and started.
    int transferBusyCount() const { return transferPool_->busyCount(); }
    int transferThreadCount() const { return transferPool_->threadCount(); }

private:
    DownloadManage();
    void startThread();
    static void run(boost::shared_ptr<DownloadManage> self);
    void runAttemptEndHook();
    // The map still holds this very task (a callback may have cancelled it meanwhile).
    bool stillHeld(const boost::shared_ptr<DownloadTaskBase>& task) REQUIRES(mapsLock_);

    int slotCount_ GUARDED_BY(slotLock_) = 3;
    uint32_t freeSlotMask_ GUARDED_BY(slotLock_) = 0x7;
    std::atomic<bool> running_{true};
    bool threadStarted_ GUARDED_BY(startLock_) = false;
    boost::thread_group managerThread_;
    common::helper::xrecursive_mutex slotLock_;
    common::helper::xrecursive_mutex startLock_;
    boost::shared_ptr<common::ThreadPool<CurlClientDownload>> transferPool_;
    boost::shared_ptr<common::ThreadPool<DownloadTaskBase>> taskPool_;
    boost::shared_ptr<common::ThreadPool<DownloadTaskBase>> singlePool_;
    boost::shared_ptr<common::ThreadPool<DownloadTaskBase>> jobPool_;
    common::helper::blocking_queue<boost::shared_ptr<DownloadTaskBase>> managerQueue_;
    common::helper::xrecursive_mutex mapsLock_;
    std::map<int, boost::shared_ptr<DownloadTaskBase>> runningMap_ GUARDED_BY(mapsLock_);
    std::map<int, boost::shared_ptr<DownloadTaskBase>> taskMap_ GUARDED_BY(mapsLock_);
    DelayedStarts timer_;
    common::helper::xrecursive_mutex clientIdsLock_;
    std::set<int64_t> clientIds_ GUARDED_BY(clientIdsLock_);
    std::atomic<bool> attemptEndHookSet_{false};
    common::helper::xmutex hookLock_;
    boost::function<void()> attemptEndHook_ GUARDED_BY(hookLock_);
};
