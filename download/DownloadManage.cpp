/*
 * Moves a download from request to removal, by way of two maps and a bit mask of slots. A queued
 * task is entered in taskMap_ and pushed to managerQueue_; the manager thread takes it, waits for
 * its slot, enters it in runningMap_ and posts its run() to the task pool. Control by id goes
 * through findTask, so it reaches what taskMap_ holds and does nothing for other ids. Map entries
 * are compared by pointer as well as id where a newer task may have taken over the id. Pool and
 * queue waits end through stopPools, after which no slot is handed out.
 */
#include "interface/ferrotune_values.h"
#include "global/common/helper/never_destroyed.h"
#include "download/DownloadManage.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <deque>
#include <vector>

#include "interface/FunCallback.h"
#include "platform/platform.h"

boost::shared_ptr<DownloadManage> DownloadManage::instance() {
    // Never destroyed: pool threads may outlive static destruction.
    const auto& inst =
        common::helper::neverDestroyedShared<DownloadManage>([] { return new DownloadManage; });
    // Started here and not in the constructor: shared_from_this() needs a shared_ptr that already
    // owns the object. Later calls find threadStarted_ set and return.
    inst->startThread();
    return inst;
}

DownloadManage::DownloadManage()
    : transferPool_(boost::make_shared<common::ThreadPool<CurlClientDownload>>(kTransferThreads)),
      taskPool_(boost::make_shared<common::ThreadPool<DownloadTaskBase>>(kTaskThreads)),
      singlePool_(boost::make_shared<common::ThreadPool<DownloadTaskBase>>(kSingleThreads)),
      jobPool_(boost::make_shared<common::ThreadPool<DownloadTaskBase>>(kJobThreads)) {}

void DownloadManage::startThread() {
    common::helper::xlock_guard g(startLock_);
    if (threadStarted_) return;
    threadStarted_ = true;
    managerThread_.create_thread(boost::bind(&DownloadManage::run, shared_from_this()));
}

void DownloadManage::run(boost::shared_ptr<DownloadManage> self) {
    platform::blockSigpipe();
    while (self->running_) {
        boost::shared_ptr<DownloadTaskBase> task;
        // A failed take ends the thread for good, since threadStarted_ stays true and no later
        // instance() call starts another.
        if (!self->managerQueue_.take(task)) return;
        if (!task) continue;
        // One task at a time: a later task never overtakes one that waits for a slot.
        if (!task->acquireDownloadSlot()) continue;
        {
            common::helper::xlock_guard g(self->mapsLock_);
            // Cancelled or cleared while it took its slot: the manager no longer holds it,
            // so it must not start (nobody could control it) nor stay in the running map.
            auto it = self->taskMap_.find(task->getId());
            if (it == self->taskMap_.end() || it->second != task) {
                task->releaseDownloadSlot();
                continue;
            }
            self->runningMap_[task->getId()] = task;
        }
        // Posted after mapsLock_ is released; the lambda's own reference keeps the task alive even
        // if a cancel empties the maps first.
        self->taskPool_->addTask([task] { task->run(); }, -1, task);
    }
}

void DownloadManage::postJob(boost::function<void()> job) { jobPool_->addTask(std::move(job), -1); }

void DownloadManage::postTaskJob(boost::shared_ptr<DownloadTaskBase> task, boost::function<void()> job) {
    taskPool_->addTask(std::move(job), -1, std::move(task));
}

void DownloadManage::addTask(boost::shared_ptr<DownloadTaskBase> task) {
    if (!task) return;
    // These tasks enter neither map and take no slot, so they run even when the slot count is 0.
    if (task->isSingleConnection()) {
        singlePool_->addTask([task] { task->run(); }, -1, task);
        return;
    }
    queueTask(task);
}

void DownloadManage::queueTask(boost::shared_ptr<DownloadTaskBase> task) {
    if (!task) return;
    task->setResumed();
    FunCallback::instance()->fireDownloadOperateState(task->getId(), FT_STATE_QUEUED);
    {
        common::helper::xlock_guard g(mapsLock_);
        // A different task already stored under this id is replaced; if that one is still in the
        // queue, run() sees the pointer mismatch and gives its slot back. The entry must be made
        // before the push, or the manager thread could miss it and drop the new task.
        taskMap_[task->getId()] = task;
    }
    managerQueue_.push(task);
}

boost::shared_ptr<DownloadTaskBase> DownloadManage::findTask(int id) {
    common::helper::xlock_guard g(mapsLock_);
    auto it = taskMap_.find(id);
    return it == taskMap_.end() ? boost::shared_ptr<DownloadTaskBase>() : it->second;
}

void DownloadManage::stopPools() {
    // Cleared first, so that a manager thread polling in acquireSlotFor gives up at its next
    // check. The timer is stopped ahead of the transfer pool because its jobs post there.
    running_ = false;
    managerQueue_.stop();
    timer_.stop();
    transferPool_->stop();
    taskPool_->stop();
    jobPool_->stop();
    singlePool_->stop();
    CurlHandlePool::instance().close();
}

int DownloadManage::acquireSlot() {
    std::atomic<int> slot{-1};
    return acquireSlotFor(slot);
}

int DownloadManage::acquireSlotFor(std::atomic<int>& target) {
    if (!running_) return -1;
    for (;;) {
        // The sleep comes before the first look, so even a free slot costs 300 ms, and it is
        // outside slotLock_ so that releases can get in.
        platform::sleepMs(300);
        if (!running_) return -1;
        common::helper::xlock_guard g(slotLock_);
        for (int i = 0; i < slotCount_ && i < 32; ++i) {
            if (freeSlotMask_ & (1u << i)) {
                // The lowest free index wins: with three free slots the mask 0x7 becomes 0x6 and
                // the caller gets 0.
                freeSlotMask_ &= ~(1u << i);
                // Written while slotLock_ is still held: setDownloadTask must never see a bit
                // taken from the mask without the index standing in its task.
                target = i;
                return i;
            }
        }
    }
}

void DownloadManage::releaseSlotOf(std::atomic<int>& index) {
    common::helper::xlock_guard g(slotLock_);
    // The exchange makes a repeated release harmless: the second one reads -1, which frees no bit.
    // releaseSlot locks slotLock_ again, which works because the mutex is recursive.
    int idx = index.exchange(-1);
    releaseSlot(idx);
}

void DownloadManage::releaseSlot(int& index) {
    {
        common::helper::xlock_guard g(slotLock_);
        // An index lost by a shrink (at or above the count) frees no bit.
        if (index >= 0 && index < slotCount_ && index < 32) freeSlotMask_ |= (1u << index);
    }
    index = -1;
}

void DownloadManage::removeTask(boost::shared_ptr<DownloadTaskBase> task) {
    if (!task || !task->isFinished()) return;
    common::helper::xlock_guard g(mapsLock_);
    const int id = task->getId();
    auto it = taskMap_.find(id);
    // The pointer check keeps a newer task that was queued under the same id when an older one
    // finishes late.
    if (it != taskMap_.end() && it->second == task) taskMap_.erase(it);
    it = runningMap_.find(id);
    if (it != runningMap_.end() && it->second == task) runningMap_.erase(it);
}

void DownloadManage::setDownloadTask(int count) {
    // The mask has 32 bits.
    const int n = std::max(0, std::min(count, 32));
    // Both locks stay held to the end, so no slot is taken or released by another thread while
    // indexes are renumbered. They are recursive because pause() and queueTask() below come back
    // for them on this thread.
    common::helper::xlock_guard mg(mapsLock_);
    common::helper::xlock_guard sg(slotLock_);
    if (n == slotCount_) return;
    if (n > slotCount_) {
        // Downloads that kept running through a count of 0 still hold their old indexes:
        // those stay taken until they are released.
        std::vector<bool> held(size_t(n), false);
        for (auto& entry : taskMap_) {
            const int idx = entry.second ? entry.second->getSlotIndex() : -1;
            if (idx >= 0 && idx < n) held[size_t(idx)] = true;
        }
        // Growing adds just the new bits: from 3 to 5, bits 3 and 4 (0x18) are set unless a task
        // still holds that index.
        for (int i = std::max(0, slotCount_); i < n; ++i)
            if (!held[size_t(i)]) freeSlotMask_ |= (1u << i);
        slotCount_ = n;
        return;
    }
    // Shrinking rebuilds the mask from nothing. With a count of 0 it stays empty and the tasks are
    // left alone: they keep running and no new one gets a slot.
    freeSlotMask_ = 0;
    slotCount_ = n;
    std::deque<int> freeIndexes;
    for (int i = 0; i < n; ++i) freeIndexes.push_back(i);
    std::vector<boost::shared_ptr<DownloadTaskBase>> lostTasks;
    // A lost task's pause fires its paused state, and a host may cancel it from that
    // callback on this thread, which erases it from the map: walk a copy, and pause or
    // queue again only what the map still holds.
    if (n > 0) {
        // Every held task, not only those handed to the task pool: a task that has just
        // taken a slot on the manager thread must keep or lose it like the others.
        const std::map<int, boost::shared_ptr<DownloadTaskBase>> held = taskMap_;
        for (auto& entry : held) {
            const auto& task = entry.second;
            if (!task || !stillHeld(task)) continue;
            bool lost = false;
            // The map is walked in ascending id, so low ids are offered indexes first. Going from
            // 3 to 2 with ids 4, 7 and 9 running, 4 is offered 0, 7 is offered 1 once 4 has
            // accepted, and 9 is offered -1.
            const int front = freeIndexes.empty() ? -1 : freeIndexes.front();
            if (task->reassignDownloadSlot(front, &lost)) freeIndexes.pop_front();
            if (lost) lostTasks.push_back(task);
        }
    }
    for (auto& task : lostTasks) {
        if (!stillHeld(task)) continue;
        task->pause();
        if (stillHeld(task)) queueTask(task);
    }
    // Indexes that no task accepted become free: a count of 2 with index 0 handed on leaves the
    // mask at 0x2.
    for (int i : freeIndexes) freeSlotMask_ |= (1u << i);
}

bool DownloadManage::stillHeld(const boost::shared_ptr<DownloadTaskBase>& task) {
    auto it = taskMap_.find(task->getId());
    return it != taskMap_.end() && it->second == task;
}

void DownloadManage::stopAll() {
    common::helper::xlock_guard g(mapsLock_);
    // A copy, because cancel() can fire a host callback that calls cancelTask on this thread and
    // erases from taskMap_ during the walk.
    std::map<int, boost::shared_ptr<DownloadTaskBase>> tasks = taskMap_;
    for (auto& entry : tasks)
        if (entry.second) entry.second->cancel(true);
    taskMap_.clear();
    runningMap_.clear();
    // Held on purpose: control operations and the tasks' bookkeeping wait for it.
    platform::sleepMs(500);
}

CURL* DownloadManage::borrowCurlHandle() { return CurlHandlePool::instance().borrow(); }

void DownloadManage::returnCurlHandle(CURL* handle) { CurlHandlePool::instance().giveBack(handle); }

void DownloadManage::fillCurlPool(bool prefill) { CurlHandlePool::instance().fill(prefill); }

void DownloadManage::setAttemptEndHook(boost::function<void()> hook) {
    common::helper::xmutex_guard g(hookLock_);
    // The flag lets runAttemptEndHook skip the lock when no hook is set. It is read before the
    // hook is moved from.
    attemptEndHookSet_ = !hook.empty();
    attemptEndHook_ = std::move(hook);
}

void DownloadManage::runAttemptEndHook() {
    if (!attemptEndHookSet_) return;
    boost::function<void()> hook;
    {
        common::helper::xmutex_guard g(hookLock_);
        // Copied out so that the hook runs without hookLock_ and may itself call
        // setAttemptEndHook.
        hook = attemptEndHook_;
    }
    if (hook) hook();
}

bool DownloadManage::reserveClientId(int64_t id) {
    common::helper::xlock_guard g(clientIdsLock_);
    // Test and insertion are one step under the lock, so of two threads starting the same id
    // exactly one gets true.
    return clientIds_.insert(id).second;
}

void DownloadManage::releaseClientId(int64_t id) {
    common::helper::xlock_guard g(clientIdsLock_);
    clientIds_.erase(id);
}

void DownloadManage::pauseTask(int id) {
    if (auto t = findTask(id)) t->pause();
}

void DownloadManage::goonTask(int id) {
    // The same task object goes through the queue again and has to wait for a slot like a new one.
    if (auto t = findTask(id)) queueTask(t);
}

void DownloadManage::cancelTask(int id) {
    auto t = findTask(id);
    if (!t) return;
    t->cancel(true);
    FunCallback::instance()->fireDownloadOperateState(id, FT_STATE_CANCELLED);
    // Taken after cancel() and the callback, so neither runs under this lock. t was declared
    // earlier and is destroyed after the guard, so a last reference dropped here ends the task
    // with the lock released.
    common::helper::xlock_guard g(mapsLock_);
    taskMap_.erase(id);
    runningMap_.erase(id);
}

void DownloadManage::stopTask(int id) {
    if (auto t = findTask(id)) t->finishLive();
}

void DownloadManage::setTaskHighSpeed(int id, int on) {
    if (auto t = findTask(id)) t->setHighSpeed(on != 0);
}

int DownloadManage::getSlotCount() {
    common::helper::xlock_guard g(slotLock_);
    return slotCount_;
}

uint32_t DownloadManage::getFreeSlotMask() {
    common::helper::xlock_guard g(slotLock_);
    // A set bit i means that index i is free; 0 means that every slot is taken or the count is 0.
    return freeSlotMask_;
}

int DownloadManage::getHandlesMade() { return CurlHandlePool::instance().handlesMade(); }

size_t DownloadManage::taskCount() {
    common::helper::xlock_guard g(mapsLock_);
    // Counts queued and paused tasks too, as pauseTask erases nothing from the map.
    return taskMap_.size();
}

size_t DownloadManage::runningCount() {
    common::helper::xlock_guard g(mapsLock_);
    // Entries are made when a task is about to be posted to the task pool, so one still waiting
    // for its first slot is not counted.
    return runningMap_.size();
}
