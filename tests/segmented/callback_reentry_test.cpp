// Host callbacks that call back into the engine while another thread controls the same
// download: a pause from inside the progress callback against a pause on another thread, a
// cancel from inside the paused callback of a slot-count shrink, and many two-part downloads
// of small files (their last range can end inside the write of its first block). Every wait
// is bounded; a call that never returns fails the test and ends its process, whose other
// threads are deadlocked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "download/DownloadManage.h"
#include "interface/ferrotune.h"
#include "interface/ferrotune_values.h"
#include "segmented/SegmentedFixture.h"
#include "support/Wait.h"

using ftest::CallbackEvent;
using ftest::Reply;

namespace {

// Runs fn on its own thread; false when it has not returned within timeoutMs.
bool returnsWithin(std::function<void()> fn, int timeoutMs) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([fn, done] {
        fn();
        *done = true;
    }).detach();
    return ftest::waitUntil([&] { return done->load(); }, timeoutMs);
}

// A hang leaves threads that never end: report and leave the process at once.
void failHung(const char* what) {
    ADD_FAILURE() << what;
    std::fprintf(stderr, "hung: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

std::atomic<int> gPauseInProgressId{-1};
std::atomic<bool> gProgressEntered{false};
std::atomic<bool> gProgressPaused{false};

std::atomic<int> gCancelOnPausedId{-1};
std::atomic<int> gCancelsFromCallback{0};

extern "C" void progressThenPause(int id, int group, int64_t total, int64_t groupSize, int64_t written,
                                  int speed) {
    CallbackEvent e{CallbackEvent::Progress};
    e.id = id; e.group = group; e.total = total; e.groupSize = groupSize; e.written = written; e.speed = speed;
    ftest::CallbackRecorder::install().add(e);
    if (id != gPauseInProgressId || gProgressEntered.exchange(true)) return;
    // The host's own work before it pauses; the other thread pauses meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pauseDownload(id);
    gProgressPaused = true;
}

extern "C" void stateThenCancel(int id, int state) {
    CallbackEvent e{CallbackEvent::State};
    e.id = id; e.state = state;
    ftest::CallbackRecorder::install().add(e);
    if (state == FT_STATE_PAUSED && id == gCancelOnPausedId.exchange(-1)) {
        cancelDownoad(id);
        ++gCancelsFromCallback;
    }
}

bool isPaused(const CallbackEvent& e) { return e.state == FT_STATE_PAUSED; }

class CallbackReentry : public ftest::SegmentedFixture {
protected:
    // n slots and n slow downloads that all hold one; empty when they do not all start.
    std::vector<int> startHolding(int n, int64_t bytesPerSecond) {
        setDownloadTask(n);
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) {
            const std::string path = "/held" + std::to_string(i);
            srv.route(path, Reply().size(4 * 1000 * 1000).rate(bytesPerSecond));
            const std::string out = dir / ("held" + std::to_string(i) + ".bin");
            ids.push_back(downloadFile(srv.httpUrl(path).c_str(), out.c_str(), true, FT_FLAG_SEGMENTED, 0, ""));
        }
        for (int id : ids)
            if (!rec->waitForBegin(id, FT_BEGIN_OK, 60000)) return std::vector<int>();
        return ids;
    }
};

TEST_F(CallbackReentry, PauseInsideTheProgressCallbackWhileAnotherThreadPauses) {
    setDownloadingCallback(progressThenPause);
    srv.route("/slow", Reply().size(4 * 1000 * 1000).rate(200 * 1000));
    const std::string out = dir / "slow.bin";
    const int id = downloadFile(srv.httpUrl("/slow").c_str(), out.c_str(), true, FT_FLAG_SEGMENTED, 0, "");
    gPauseInProgressId = id;
    if (!ftest::waitUntil([] { return gProgressEntered.load(); }, 60000)) FAIL() << "no progress report";
    // The callback is now inside its 300 ms; this pause takes the task's media lock first.
    if (!returnsWithin([id] { pauseDownload(id); }, 15000)) failHung("pauseDownload on the test thread");
    if (!ftest::waitUntil([] { return gProgressPaused.load(); }, 15000))
        failHung("pauseDownload inside the progress callback");
    EXPECT_GE(rec->count(CallbackEvent::State, id, isPaused), 2);
    // Reports come one at a time and whole: every whole-task report follows its groups.
    int64_t lastWritten = -1;
    for (auto& e : rec->events(CallbackEvent::Progress, id)) {
        if (e.group != FT_WHOLE_TASK) continue;
        EXPECT_GE(e.written, lastWritten);
        lastWritten = e.written;
    }
    cancelDownoad(id);
}

TEST_F(CallbackReentry, PauseInsideTheProgressCallbackWhileTheSlotCountShrinks) {
    setDownloadingCallback(progressThenPause);
    const std::vector<int> ids = startHolding(2, 200 * 1000);
    ASSERT_EQ(ids.size(), 2u);
    // The later task loses its slot to the shrink, which pauses it under the manager's maps
    // lock, while its progress callback pauses it through the export (that lock too).
    gPauseInProgressId = ids[1];
    if (!ftest::waitUntil([] { return gProgressEntered.load(); }, 60000)) FAIL() << "no progress report";
    if (!returnsWithin([] { setDownloadTask(1); }, 15000)) failHung("setDownloadTask");
    if (!ftest::waitUntil([] { return gProgressPaused.load(); }, 15000))
        failHung("pauseDownload inside the progress callback");
    EXPECT_GE(rec->count(CallbackEvent::State, ids[1], isPaused), 2);
    for (int id : ids) cancelDownoad(id);
    setDownloadTask(3);
}

TEST_F(CallbackReentry, CancelInsideThePausedCallbackOfASlotShrink) {
    setDownloadOperateStateCallback(stateThenCancel);
    const std::vector<int> ids = startHolding(3, 100 * 1000);
    ASSERT_EQ(ids.size(), 3u);
    auto mgr = DownloadManage::instance();
    ASSERT_TRUE(ftest::waitUntil([&] { return mgr->getFreeSlotMask() == 0u; }, 30000));
    // Shrinking to one slot pauses two of them inside the walk over the held tasks; the
    // callback cancels the first one it hears of, on the walking thread.
    gCancelOnPausedId = ids[1];
    if (!returnsWithin([] { setDownloadTask(1); }, 15000)) failHung("setDownloadTask");
    EXPECT_EQ(gCancelsFromCallback.load(), 1);
    // The cancelled task is gone for good: not queued again, nothing after its cancel.
    EXPECT_FALSE(mgr->findTask(ids[1]));
    const std::vector<int> states = rec->states(ids[1]);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), FT_STATE_CANCELLED);
    // The other lost task still waits in the queue; the kept one still runs.
    EXPECT_TRUE(mgr->findTask(ids[2]));
    EXPECT_TRUE(mgr->findTask(ids[0]));
    for (int id : ids) cancelDownoad(id);
    setDownloadTask(3);
}

TEST_F(CallbackReentry, ManyTwoPartDownloadsOfSmallFilesAllEnd) {
    srv.route("/a", Reply().size(3000));
    srv.route("/b", Reply().size(3000));
    const std::string urls = srv.httpUrl("/a") + ";" + srv.httpUrl("/b");
    for (int i = 0; i < 30; ++i) {
        const std::string a = dir / ("a" + std::to_string(i));
        const std::string b = dir / ("b" + std::to_string(i));
        const std::string paths = a + ";" + b;
        const int id = downloadFile(urls.c_str(), paths.c_str(), true, FT_FLAG_SEGMENTED, 0, "");
        if (!waitDoneWhole(id, 20000)) failHung(("two-part download " + std::to_string(i)).c_str());
        EXPECT_EQ(ftest::readFile(a), ftest::pattern(0, 3000)) << i;
        EXPECT_EQ(ftest::readFile(b), ftest::pattern(0, 3000)) << i;
    }
}

}  // namespace
