/*
 * Counts what the engine asks of a task and passes pause, cancel and the children's reports on to
 * the base class. In kHolds mode run() blocks its thread until the test releases it or the task
 * stops.
 */
#include "support/FakeTask.h"

#include <boost/make_shared.hpp>

#include "interface/FunCallback.h"
#include "interface/ferrotune_values.h"
#include "support/Wait.h"

namespace ftest {

FakeTask::FakeTask(int id, Run run) : run_(run) { setId(id); }

FakeTask::~FakeTask() {
    if (fakeSlot_) slotIndex_ = -1;  // never the manager's to take back
}

boost::shared_ptr<FakeTask> FakeTask::withRanges(int n) {
    auto t = boost::make_shared<FakeTask>();
    // Range i runs from i * 100 to i * 100 + 100, so n = 2 gives 0 to 100 and 100 to 200.
    for (int i = 0; i < n; ++i) t->ranges.push_back(RangeView{i, i * 100, i * 100 + 100, 0, false});
    return t;
}

size_t FakeTask::onWriteData(boost::shared_ptr<CurlClientBaseImplement>, const char*, size_t size, size_t nmemb,
                             int64_t, int) {
    if (got == 0) firstAt = std::chrono::steady_clock::now();
    got += int64_t(size * nmemb);
    return nmemb;
}

void FakeTask::run() {
    ++runs;
    started = true;
    if (run_ != kHolds) return;
    waitUntil([&] { return release.load() || !running_; }, 20000, 10);
    // The wait also ends on a stop or after 20 s, so both flags are checked again: only a released
    // task that is still running finishes.
    if (release && running_) markFinished();
}

void FakeTask::pause() {
    ++pauses;
    DownloadTaskBase::pause();
    if (run_ == kHolds) FunCallback::instance()->fireDownloadOperateState(id_, FT_STATE_PAUSED);
}

void FakeTask::cancel(bool b) {
    ++cancels;
    DownloadTaskBase::cancel(b);
}

void FakeTask::onChildFinished(int childIndex, int rangeIndex) {
    if (rangeIndex == FT_WHOLE_TASK) ++done;
    DownloadTaskBase::onChildFinished(childIndex, rangeIndex);
}

void FakeTask::onChildFailed(int childIndex, int code) {
    failed = code;
    DownloadTaskBase::onChildFailed(childIndex, code);
}

void FakeTask::holdSlotWithoutManager(int index) {
    fakeSlot_ = true;
    slotIndex_ = index;
}

void FakeTask::restartMeasurement() { restartProgressTick(); }

}  // namespace ftest
