// FakeTask: a download task of the tests' own, for driving the engine's task-facing parts
// (the manager's queue and slots, an owner's reports, a transfer's sink and token owner)
// without a real download. Every operation the engine calls is counted; a test sets what
// the task shows (its ranges and bytes as a child) and how it runs:
//   - kCounts: run() only counts; pause() and cancel() do what the base does.
//   - kHolds: run() holds until `release` is set or the task is stopped (bounded at 20 s),
//     then finishes when released; pause() reports FT_STATE_PAUSED like a segmented download.
// As a sink it takes every block. Reports from children are counted, then handled as the
// base handles them. The counters and flags are atomic: the engine calls from its threads.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "download/DownloadTaskBase.h"

namespace ftest {

class FakeTask : public DownloadTaskBase {
public:
    enum Run { kCounts, kHolds };

    explicit FakeTask(int id = -1, Run run = kCounts);
    ~FakeTask() override;

    // n ranges of 100 bytes each, none written.
    static boost::shared_ptr<FakeTask> withRanges(int n);

    // As a transfer's sink.
    size_t onWriteData(boost::shared_ptr<CurlClientBaseImplement>, const char*, size_t size, size_t nmemb,
                       int64_t, int) override;
    std::atomic<int64_t> got{0};                  // bytes taken
    std::chrono::steady_clock::time_point firstAt;  // when the first block came (set before `got`)

    // As a child: what the owner's reports see.
    int getRecordCount() const override { return int(ranges.size()); }
    void getRanges(std::vector<RangeView>& out) const override { out = ranges; }
    int64_t getDownloadedBytes() const override { return downloaded; }
    int64_t getSpeedBytes() const override { return speed; }
    bool isAllDone() const override { return showsAllDone; }
    bool isFailed() const override { return showsFailed; }
    std::vector<RangeView> ranges;
    std::atomic<int64_t> downloaded{0};
    std::atomic<int64_t> speed{0};
    std::atomic<bool> showsAllDone{false};
    std::atomic<bool> showsFailed{false};

    // Operations, counted.
    void run() override;
    void pause() override;
    void cancel(bool b) override;
    void finishLive() override { ++stops; }
    void onAllDone() override { ++allDone; }
    void applySpeedLimits() override { ++limits; }
    void onChildFinished(int childIndex, int rangeIndex) override;
    void onChildFailed(int childIndex, int code) override;
    std::atomic<int> runs{0};
    std::atomic<int> pauses{0};
    std::atomic<int> cancels{0};
    std::atomic<int> stops{0};    // finishLive
    std::atomic<int> allDone{0};  // onAllDone
    std::atomic<int> limits{0};   // applySpeedLimits
    std::atomic<int> done{0};     // whole-task reports from children
    std::atomic<int> failed{0};   // the last failure code a child reported
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};  // kHolds: run() may finish

    // State the base keeps to itself.
    // Holds slot `index` without asking the manager for one (given up unasked at the end).
    void holdSlotWithoutManager(int index);
    void dropSlot() { slotIndex_ = -1; }
    // The next report starts a new speed measurement.
    void restartMeasurement();

private:
    const Run run_;
    bool fakeSlot_ = false;
};

}  // namespace ftest
