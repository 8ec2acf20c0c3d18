// The task base: range-group progress reports, per-range done reports, the failure report
// and child restart, thread-token arithmetic, the URL suffix and the temporary folder.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <set>

#include "download/DownloadTaskBase.h"
#include "interface/WorkImplement.h"
#include "support/CallbackRecorder.h"
#include "support/FakeTask.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"

using ftest::CallbackEvent;
using Range = DownloadTaskBase::RangeView;

namespace {

using FakeChild = ftest::FakeTask;

// Holds a slot without asking the manager for one.
boost::shared_ptr<ftest::FakeTask> fakeOwner(int id) {
    auto owner = boost::make_shared<ftest::FakeTask>(id);
    owner->setRunning(true);
    owner->holdSlotWithoutManager(31);
    return owner;
}

std::vector<CallbackEvent> progressOf(int id) {
    return ftest::CallbackRecorder::install().events(CallbackEvent::Progress, id);
}

}  // namespace

TEST(TaskBase, ProgressReportsRangeGroupsAndStartsAtSpeedZero) {
    auto& rec = ftest::CallbackRecorder::install();
    auto owner = fakeOwner(41);
    owner->setTotalSize(1000);
    auto a = FakeChild::withRanges(3);  // per = 2: groups {0, 1} and {2}
    auto b = FakeChild::withRanges(3);
    a->ranges[0].writed = 50;
    a->ranges[1].writed = 10;
    b->ranges[2].writed = 5;
    a->downloaded = 60;
    b->downloaded = 5;
    a->speed = 400;
    owner->addChild(a);
    owner->addChild(b);

    owner->reportProgress(0);
    auto ev = progressOf(41);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].group, 0);
    EXPECT_EQ(ev[0].groupSize, 400);  // two ranges of 100 in each child
    EXPECT_EQ(ev[0].written, 60);
    EXPECT_EQ(ev[1].group, 1);
    EXPECT_EQ(ev[1].groupSize, 200);
    EXPECT_EQ(ev[1].written, 5);
    EXPECT_EQ(ev[2].group, FT_WHOLE_TASK);
    EXPECT_EQ(ev[2].total, 1000);
    EXPECT_EQ(ev[2].groupSize, 1000);
    EXPECT_EQ(ev[2].written, 65);
    for (const auto& e : ev) EXPECT_EQ(e.speed, 0);  // the first report has speed 0
    EXPECT_EQ(owner->limits.load(), 1);

    owner->reportProgress(1);  // within 2 s: nothing
    EXPECT_EQ(progressOf(41).size(), 3u);

    owner->dropSlot();
    owner->restartMeasurement();
    owner->reportProgress(0);  // without a slot: the children stop, nothing is reported
    EXPECT_EQ(progressOf(41).size(), 3u);
    EXPECT_EQ(a->pauses.load(), 1);
    EXPECT_EQ(b->pauses.load(), 1);
    rec.clear();
}

TEST(TaskBase, GroupCountFollowsTheRangeCount) {
    struct Case {
        int ranges;
        size_t groups;
    } cases[] = {{1, 1}, {3, 2}, {9, 3}, {10, 4}, {12, 3}, {16, 3}, {320, 3}};
    ftest::CallbackRecorder::install();
    int id = 100;
    for (const auto& c : cases) {
        auto owner = fakeOwner(++id);
        owner->addChild(FakeChild::withRanges(c.ranges));
        owner->reportProgress(0);
        std::set<int64_t> groups;
        for (const auto& e : progressOf(id))
            if (e.group >= 0) groups.insert(e.group);
        EXPECT_EQ(groups.size(), c.groups) << c.ranges << " ranges";
    }
}

TEST(TaskBase, RangeDoneOnlyWhenCompleteInEveryChildThatHasIt) {
    auto& rec = ftest::CallbackRecorder::install();
    auto owner = fakeOwner(51);
    auto a = FakeChild::withRanges(6);
    auto b = FakeChild::withRanges(6);
    auto c = FakeChild::withRanges(2);  // has no range 5
    owner->addChild(a);
    owner->addChild(b);
    owner->addChild(c);
    a->ranges[5].complete = true;
    owner->onChildFinished(0, 5);
    EXPECT_TRUE(rec.events(CallbackEvent::Done, 51).empty());
    b->ranges[5].complete = true;
    owner->onChildFinished(1, 5);
    auto done = rec.events(CallbackEvent::Done, 51);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].index, 5);
    owner->onChildFinished(0, 17);  // an index no child has
    EXPECT_EQ(rec.events(CallbackEvent::Done, 51).size(), 1u);
}

TEST(TaskBase, FailureReportWaitsUntilNoChildWorks) {
    auto& rec = ftest::CallbackRecorder::install();
    auto owner = fakeOwner(61);
    owner->setTotalSize(777);
    auto a = FakeChild::withRanges(3);
    auto b = FakeChild::withRanges(3);
    owner->addChild(a);
    owner->addChild(b);

    a->showsFailed = true;
    owner->onChildFailed(0, 404);  // b still works
    EXPECT_TRUE(rec.events(CallbackEvent::Begin, 61).empty());
    b->showsAllDone = true;
    owner->onChildFinished(1, -1);  // b complete: the failed one starts again
    EXPECT_EQ(a->runs.load(), 1);
    EXPECT_EQ(owner->allDone.load(), 0);
    owner->onChildFailed(0, 404);
    auto begin = rec.events(CallbackEvent::Begin, 61);
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(begin[0].status, 404);
    EXPECT_EQ(begin[0].size, 777);
    EXPECT_FALSE(owner->isRunning());
    EXPECT_FALSE(owner->hasDownloadSlot());

    a->showsFailed = false;
    a->showsAllDone = true;
    owner->onChildFinished(0, -1);
    EXPECT_EQ(owner->allDone.load(), 1);
}

TEST(TaskBase, TokenLimitIsNeverExceededAcrossModeChanges) {
    FakeChild t;
    EXPECT_FALSE(t.takeThreadToken());  // no token before the first mode is set
    t.setHighSpeed(false);
    EXPECT_EQ(t.getFreeThreadTokens(), 3);
    t.setHighSpeed(true);
    EXPECT_EQ(t.getFreeThreadTokens(), 16);
    int taken = 0;
    while (t.takeThreadToken()) ++taken;
    EXPECT_EQ(taken, 16);
    for (int i = 0; i < 10; ++i) t.giveThreadToken();  // 6 still out
    t.setHighSpeed(false);
    EXPECT_EQ(t.getFreeThreadTokens(), 0);
    for (int i = 0; i < 3; ++i) t.giveThreadToken();  // 3 out: still none free
    EXPECT_EQ(t.getFreeThreadTokens(), 0);
    t.giveThreadToken();  // 2 out
    EXPECT_EQ(t.getFreeThreadTokens(), 1);
    t.setHighSpeed(true);
    EXPECT_EQ(t.getFreeThreadTokens(), 14);
    t.setHighSpeed(false);
    EXPECT_EQ(t.getFreeThreadTokens(), 1);
    t.giveThreadToken();
    t.giveThreadToken();
    t.giveThreadToken();  // more back than out: never above the limit
    EXPECT_EQ(t.getFreeThreadTokens(), 3);
}

TEST(TaskBase, UrlSuffixAndTemporaryFolder) {
    FakeChild t;
    std::string url = "http://127.0.0.1/v?x=1&tavolintype={\"headers\":{\"Referer\":\"r\"}}";
    std::string json;
    t.splitTypeFromUrl(url, json);
    EXPECT_EQ(url, "http://127.0.0.1/v?x=1");
    EXPECT_EQ(json, "{\"headers\":{\"Referer\":\"r\"}}");
    std::string plain = "http://127.0.0.1/v?x=1";
    std::string none;
    t.splitTypeFromUrl(plain, none);
    EXPECT_EQ(plain, "http://127.0.0.1/v?x=1");
    EXPECT_EQ(none, "");

    const ftest::ScratchDir scratch;
    const std::string& dir = scratch.path();
    EXPECT_EQ(DownloadTaskBase::makeTempFolder(dir + "/b.mp4;" + dir + "/c.mp3"), dir + "/b/");
    EXPECT_TRUE(boost::filesystem::is_directory(dir + "/b"));
    EXPECT_EQ(DownloadTaskBase::makeTempFolder(dir + "/b"), dir + "/b/");
}

// The temporary folder is removed whole when an HLS download ends or is cancelled, so it
// must never be a folder that exists for other reasons: the save path's parent, the root,
// or a folder named after part of a parent's name.
TEST(TaskBase, TemporaryFolderIsNeverAnotherFolder) {
    const ftest::ScratchDir scratch;
    const std::string& dir = scratch.path();
    boost::filesystem::create_directory(dir + "/my.videos");
    struct Case {
        std::string savePath, folder;
    } cases[] = {
        {dir + "/my.videos/clip", dir + "/my.videos/clip/"},  // a dot in a folder name is no extension
        {dir + "/my.videos/clip.ts", dir + "/my.videos/clip/"},
        {dir + "/.mp4", dir + "/.mp4/"},  // a name that is only an extension is kept whole
        {dir + "/", ""},                  // no file name: no folder at all
        {dir + "/.", ""},
        {dir + "/..", ""},
        {"", ""},
        {";" + dir + "/b.mp4", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DownloadTaskBase::makeTempFolder(c.savePath), c.folder) << c.savePath;
    EXPECT_FALSE(boost::filesystem::exists(dir + "/my"));
    EXPECT_TRUE(boost::filesystem::is_directory(dir + "/my.videos/clip"));
}

// The segment folder of HLS and DASH downloads: never the output itself either.
TEST(TaskBase, SegmentFolderIsNeverTheOutput) {
    const ftest::ScratchDir scratch;
    const std::string& dir = scratch.path();
    struct Case {
        std::string savePath, folder;
    } cases[] = {
        {dir + "/clip.ts", dir + "/clip/"},
        {dir + "/clip.mp4;" + dir + "/clip.mp3", dir + "/clip/"},
        {dir + "/clip", dir + "/clip.parts/"},  // cutting nothing would name the output
        {dir + "/.hidden", dir + "/.hidden.parts/"},
        {dir + "/", ""},
        {dir + "/.", ""},
        {dir + "/..", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DownloadTaskBase::segmentFolderFor(c.savePath), c.folder) << c.savePath;
        if (!c.folder.empty()) {
            EXPECT_TRUE(boost::filesystem::is_directory(c.folder)) << c.folder;
        }
    }
    EXPECT_FALSE(boost::filesystem::exists(dir + "/clip/clip"));
}
