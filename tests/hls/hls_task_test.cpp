// The HLS task around its streams: the end step (a pause during it keeps the task and the
// resume runs it again; a failed step is not reported as done), a file of the user's under
// the name the join writes, a record whose segments will not join, and the per-download
// pool: 200 downloads in one process leave no threads or stacks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "download/DownloadManage.h"
#include "download/hls/M3u8DownloadTask.h"
#include "interface/EngineParts.h"
#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "support/CallbackRecorder.h"
#include "support/FakeMediaStep.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"
#include "support/Wait.h"
#include "tests/hls/HlsTestMedia.h"

using ftest::CallbackEvent;
using ftest::Reply;
using namespace hlstest;
namespace fs = boost::filesystem;

namespace {

class HlsTask : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(segmentDir().empty());
        rec = &ftest::CallbackRecorder::install();
        WorkImplement::instance();
        saved = EngineParts::get();
    }
    // The steps a test put in capture its locals: a later test in the same process must
    // never reach them.
    void TearDown() override {
        EngineParts::get().makeConvertMp3Step = saved.makeConvertMp3Step;
        EngineParts::get().makeMergeStep = saved.makeMergeStep;
    }
    EngineParts saved;
    int doneCount(int id) { return rec->wholeDones(id); }
    ftest::CallbackRecorder* rec = nullptr;
    ftest::TestServer srv;
    ftest::ScratchDir dir;
};

TEST_F(HlsTask, PauseDuringTheEndStepKeepsTheTaskAndResumeRunsItAgain) {
    std::mutex m;
    std::vector<boost::shared_ptr<ftest::FakeMediaStep>> steps;
    std::vector<std::string> paths;
    EngineParts::get().makeConvertMp3Step = [&](int, const std::string& path, int) {
        auto s = boost::make_shared<ftest::FakeMediaStep>(-1);
        std::lock_guard<std::mutex> g(m);
        steps.push_back(s);
        paths.push_back(path);
        return boost::shared_ptr<MediaStepJob>(s);
    };
    auto uris = routeSegments(srv, "/m/", 3);
    srv.route("/m/index.m3u8", playlist(uris, "vod"));
    const std::string out = dir / "conv.mp4";
    const int id = downloadFile(srv.httpUrl("/m/index.m3u8").c_str(), out.c_str(), false, FT_FLAG_HLS | FT_FLAG_MP3, 320, "");
    auto stepCount = [&] {
        std::lock_guard<std::mutex> g(m);
        return steps.size();
    };
    ASSERT_TRUE(ftest::waitUntil([&] { return stepCount() == 1 && steps[0]->ran; }, 30000));
    pauseDownload(id);
    ASSERT_TRUE(ftest::waitUntil([&] { return steps[0]->cancelled.load(); }, 5000));
    ftest::waitUntil([] { return false; }, 300);
    EXPECT_EQ(doneCount(id), 0);
    EXPECT_TRUE(DownloadManage::instance()->findTask(id));
    EXPECT_TRUE(ftest::exists(out));  // the joined file waits for the step
    const int segmentGets = getCount(srv, uris[0]) + getCount(srv, uris[1]) + getCount(srv, uris[2]);

    goonDownload(id);
    ASSERT_TRUE(ftest::waitUntil([&] { return stepCount() == 2 && steps[1]->ran; }, 30000));
    steps[1]->release = true;
    ASSERT_TRUE(rec->waitForCount(CallbackEvent::Done, id, 1, 10000, ftest::CallbackRecorder::isWholeTask));
    EXPECT_EQ(paths, (std::vector<std::string>{out, out}));
    EXPECT_EQ(getCount(srv, uris[0]) + getCount(srv, uris[1]) + getCount(srv, uris[2]), segmentGets);
    EXPECT_FALSE(DownloadManage::instance()->findTask(id));
    EXPECT_FALSE(fs::exists(dir / "conv"));
}

TEST_F(HlsTask, AFailedEndStepIsNotReportedAsDone) {
    EngineParts::get().makeConvertMp3Step = [&](int, const std::string&, int) {
        auto s = boost::make_shared<ftest::FakeMediaStep>(-1);
        s->release = true;
        s->succeed = false;
        return boost::shared_ptr<MediaStepJob>(s);
    };
    auto uris = routeSegments(srv, "/n/", 2);
    srv.route("/n/index.m3u8", playlist(uris, "vod"));
    const int id = downloadFile(srv.httpUrl("/n/index.m3u8").c_str(), (dir / "bad.mp4").c_str(), false, FT_FLAG_HLS | FT_FLAG_MP3, 128, "");
    ASSERT_TRUE(rec->waitForBegin(id, FT_BEGIN_END_STEP_FAILED, 30000));
    ftest::waitUntil([] { return false; }, 300);
    EXPECT_EQ(doneCount(id), 0);
    EXPECT_TRUE(DownloadManage::instance()->findTask(id));  // kept: a resume tries the step again
}

// A save path "x.ts" with video is joined as "x.mp4" (and with an mp3 step moved onto
// "x.ts" at the end): a file of the user's under that name is protected like one at the save
// path. It stays when nothing was joined; a join that keeps the name replaces it; one that
// only works under it (the mp3 step's) gives it back after each finish, a resume's too.
TEST_F(HlsTask, AFileUnderTheNameTheJoinWritesIsProtectedLikeTheSavePath) {
    std::mutex m;
    std::vector<boost::shared_ptr<ftest::FakeMediaStep>> steps;
    EngineParts::get().makeConvertMp3Step = [&](int, const std::string&, int) {
        auto s = boost::make_shared<ftest::FakeMediaStep>(-1);
        std::lock_guard<std::mutex> g(m);
        steps.push_back(s);
        return boost::shared_ptr<MediaStepJob>(s);
    };
    // Whether step i has been made and has started running.
    auto stepRan = [&](size_t i) {
        std::lock_guard<std::mutex> g(m);
        return i < steps.size() && steps[i]->ran;
    };
    auto step = [&](size_t i) -> ftest::FakeMediaStep& {
        std::lock_guard<std::mutex> g(m);
        return *steps.at(i);
    };
    auto uris = routeSegments(srv, "/w/", 3);
    srv.route("/w/index.m3u8", playlist(uris, "vod"));
    srv.route("/j/index.m3u8", playlist({"/j/a.ts", "/j/b.ts"}, "vod"));
    for (const char* n : {"/j/a.ts", "/j/b.ts"}) srv.route(n, Reply().body(std::string(5000, 'j')));
    const std::string mine = ftest::pattern(0, 300000);
    auto paths = [&](const char* stem) { return std::make_pair(dir / (stem + std::string(".ts")), dir / (stem + std::string(".mp4"))); };

    {
        SCOPED_TRACE("segments that will not join, then a cancel");
        const auto p = paths("junk");
        ftest::writeFile(p.second, mine);
        const int id = downloadFile(srv.httpUrl("/j/index.m3u8").c_str(), p.first.c_str(), false, FT_FLAG_HLS, 128, "");
        ASSERT_TRUE(rec->waitForBegin(id, FT_BEGIN_HLS_JOIN_FAILED, 30000));
        EXPECT_EQ(ftest::readFile(p.second), mine);
        cancelDownoad(id);
        ASSERT_TRUE(ftest::waitUntil([&] { return !fs::exists(dir / "junk"); }, 10000));
        EXPECT_EQ(ftest::readFile(p.second), mine);
    }
    {
        SCOPED_TRACE("a join that keeps the name");
        const auto p = paths("kept");
        ftest::writeFile(p.second, mine);
        const int id = downloadFile(srv.httpUrl("/w/index.m3u8").c_str(), p.first.c_str(), false, FT_FLAG_HLS, 128, "");
        ASSERT_TRUE(rec->waitForCount(CallbackEvent::Done, id, 1, 30000, ftest::CallbackRecorder::isWholeTask));
        EXPECT_EQ(keyRuns(p.second), framesOfRange(0, 3));
        EXPECT_FALSE(fs::exists(p.first));
        EXPECT_FALSE(fs::exists(dir / "kept"));
    }
    {
        SCOPED_TRACE("the mp3 step's join, paused in the step and resumed");
        const auto p = paths("moved");
        ftest::writeFile(p.second, mine);
        const int id = downloadFile(srv.httpUrl("/w/index.m3u8").c_str(), p.first.c_str(), false,
                                    FT_FLAG_HLS | FT_FLAG_MP3, 128, "");
        ASSERT_TRUE(ftest::waitUntil([&] { return stepRan(0); }, 30000));
        EXPECT_EQ(ftest::readFile(p.second), mine);
        EXPECT_EQ(keyRuns(p.first), framesOfRange(0, 3));
        pauseDownload(id);
        ASSERT_TRUE(ftest::waitUntil([&] { return step(0).cancelled.load(); }, 5000));
        goonDownload(id);  // the resume joins the recorded segments again under the same name
        ASSERT_TRUE(ftest::waitUntil([&] { return stepRan(1); }, 30000));
        EXPECT_EQ(ftest::readFile(p.second), mine);
        step(1).release = true;
        ASSERT_TRUE(rec->waitForCount(CallbackEvent::Done, id, 1, 10000, ftest::CallbackRecorder::isWholeTask));
        EXPECT_EQ(ftest::readFile(p.second), mine);
        EXPECT_EQ(keyRuns(p.first), framesOfRange(0, 3));
        EXPECT_FALSE(fs::exists(dir / "moved"));
    }
    {
        // A host may leave as soon as it hears the failure: by then the user's file is back.
        SCOPED_TRACE("the mp3 step's join, a segment failing after the first join");
        auto failing = routeSegments(srv, "/x/", 3);
        srv.route("/x/seg02.ts", Reply().status(404));
        srv.route("/x/index.m3u8", playlist(failing, "vod"));
        const auto p = paths("failed");
        ftest::writeFile(p.second, mine);
        std::atomic<int> watched{-1};
        std::atomic<int> heard{0};  // 1: the user's file was in place when the failure came; 2: it was not
        rec->setHook([&](const CallbackEvent& e) {
            if (e.kind == CallbackEvent::Begin && e.id == watched && e.status == 404)
                heard = ftest::exists(p.second) && ftest::readFile(p.second) == mine ? 1 : 2;
        });
        const int id = downloadFile(srv.httpUrl("/x/index.m3u8").c_str(), p.first.c_str(), false,
                                    FT_FLAG_HLS | FT_FLAG_MP3, 128, "");
        watched = id;
        const bool failed = ftest::waitUntil([&] { return heard.load() != 0; }, 30000);
        rec->setHook(nullptr);
        ASSERT_TRUE(failed);
        EXPECT_EQ(heard.load(), 1) << "the failure was reported while the user's file was set aside";
        EXPECT_TRUE(ftest::waitUntil([&] { return ftest::readFile(p.second) == mine; }, 10000));
    }
}

TEST_F(HlsTask, ARecordOfSegmentsThatWillNotJoinReportsAFailure) {
    auto uris = routeSegments(srv, "/g/", kSegments);
    srv.route("/g/live.m3u8", playlist(uris, "sliding", 3, 1000, false));
    const std::string out = dir / "garbage.mp4";
    const std::string temp = M3u8DownloadTask::tempFolderFor(out);
    std::string record = "ISLIVE\r\n";
    for (int i = 0; i < 11; ++i) {
        const std::string name = md5hex("garbage" + std::to_string(i), ".ts");
        ftest::writeFile(temp + name, std::string(4000, char('x' + i % 2)));
        record += name + "\r\n";
    }
    ftest::writeFile(temp + md5hex(out, ".rec"), record);
    const int id = downloadFile(srv.httpUrl("/g/live.m3u8").c_str(), out.c_str(), false, FT_FLAG_HLS, 128, "");
    ASSERT_TRUE(rec->waitForBegin(id, FT_BEGIN_HLS_JOIN_FAILED + FT_BEGIN_LIVE_OFFSET, 30000));
    EXPECT_EQ(getCount(srv, uris[0]), 0);
}

TEST_F(HlsTask, TwoPlaylistsJoinTwoOutputsAndMergeThem) {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> merges;
    EngineParts::get().makeMergeStep = [&](int, const std::string& v, const std::string& a) {
        auto s = boost::make_shared<ftest::FakeMediaStep>(-1);
        s->release = true;
        std::lock_guard<std::mutex> g(m);
        merges.emplace_back(v, a);
        return boost::shared_ptr<MediaStepJob>(s);
    };
    auto video = routeSegments(srv, "/mv/", 3);
    auto audio = routeSegments(srv, "/ma/", 2);
    srv.route("/mv/index.m3u8", playlist(video, "vod"));
    srv.route("/ma/index.m3u8", playlist(audio, "vod"));
    const std::string out = dir / "both.mp4";
    const std::string urls = srv.httpUrl("/mv/index.m3u8") + ";" + srv.httpUrl("/ma/index.m3u8");
    const int id = downloadFile(urls.c_str(), out.c_str(), false, FT_FLAG_HLS, 128, "");
    ASSERT_TRUE(rec->waitForCount(CallbackEvent::Done, id, 1, 30000, ftest::CallbackRecorder::isWholeTask));
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(merges.size(), 1u);
        EXPECT_EQ(merges[0].first, out);
        EXPECT_EQ(merges[0].second, out + ".mp3");
    }
    EXPECT_EQ(keyRuns(out), framesOfRange(0, 3));
    EXPECT_EQ(keyRuns(out + ".mp3"), framesOfRange(0, 2));
    // Stream 1 starts after stream 0 has its playlist, once.
    auto log = srv.requests();
    size_t first0 = log.size(), first1 = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].path == "/mv/index.m3u8" && first0 == log.size()) first0 = i;
        if (log[i].path == "/ma/index.m3u8" && first1 == log.size()) first1 = i;
    }
    EXPECT_LT(first0, first1);
    EXPECT_EQ(getCount(srv, "/ma/index.m3u8"), 1);
    EXPECT_FALSE(fs::exists(dir / "both"));
}

// Virtual memory of the process in KiB (a finished thread that is never joined or detached
// keeps its stack mapped).
long vmSizeKb() {
    const std::string st = ftest::readFile("/proc/self/status");
    const size_t at = st.find("VmSize:");
    return at == std::string::npos ? 0 : std::atol(st.c_str() + at + 7);
}

// Address space the allocator may take beside thread stacks and arenas over the batches:
// a sanitizer's allocator keeps freed memory aside (AddressSanitizer's quarantine alone
// holds 256 MiB).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kAllocatorSlackKb = 512L * 1024;
#else
constexpr long kAllocatorSlackKb = 64L * 1024;
#endif

// The stack size a new thread gets, in KiB.
long defaultStackKb() {
    pthread_attr_t attr;
    size_t size = 8u << 20;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return long(size / 1024);
}

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST_F(HlsTask, TwoHundredDownloadsLeaveNoThreadsBehind) {
    auto uris = routeSegments(srv, "/t/", 1);
    srv.route("/t/index.m3u8", playlist(uris, "vod"));
    setDownloadTask(10);
    auto runBatch = [&](int first, int count) {
        std::vector<int> ids;
        for (int i = 0; i < count; ++i) {
            const std::string out = dir / ("t" + std::to_string(first + i) + ".mp4");
            ids.push_back(downloadFile(srv.httpUrl("/t/index.m3u8").c_str(), out.c_str(), false, FT_FLAG_HLS, 128, ""));
        }
        for (int id : ids)
            if (!rec->waitForCount(CallbackEvent::Done, id, 1, 60000, ftest::CallbackRecorder::isWholeTask))
                return false;
        // Done fires once the task is out of the manager; tasks of earlier tests may stay.
        return ftest::waitUntil([&] {
            for (int id : ids)
                if (DownloadManage::instance()->findTask(id)) return false;
            return true;
        }, 5000);
    };
    ASSERT_TRUE(runBatch(0, 10));  // the manager's pools grow to what 10 downloads need
    ftest::waitUntil([] { return false; }, 300);
    const int before = threadCount();
    const long vmBefore = vmSizeKb();
    for (int b = 1; b <= 20; ++b) ASSERT_TRUE(runBatch(b * 10, 10)) << b;
    // A leaked pool keeps its worker: 200 downloads would leave 200 threads.
    EXPECT_TRUE(ftest::waitUntil([&] { return threadCount() <= before + 5; }, 10000))
        << "before " << before << ", after " << threadCount();
    // Nor stacks of threads that are gone (8 MiB each: 200 would add 1.6 GiB). A worker that
    // a pool adds meanwhile may bring its own stack and malloc arena (64 MiB of address space).
    const long extraThreads = std::max(0, threadCount() - before);
    const long perThreadKb = 64L * 1024 + defaultStackKb() + 1024;
    EXPECT_LT(vmSizeKb() - vmBefore, kAllocatorSlackKb + extraThreads * perThreadKb)
        << vmBefore << " KiB before, " << extraThreads << " threads more";
    setDownloadTask(3);
}

}  // namespace
