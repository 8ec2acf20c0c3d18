// DASH downloads through the downloadFile export (FT_FLAG_DASH) against the loopback test server,
// with manifests and segments made by ffmpeg's dash muxer: the Representation chosen by
// height (the audio alone when none has it), segments fetched one after another in manifest
// order (Initialization first) at URLs resolved against the manifest's, a SegmentBase file
// downloaded whole, the joined outputs, the callback sequence, the failure reports, a live
// manifest that grows and turns static and its refresh pace, mp3 and merge, pause and cancel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "download/DownloadManage.h"
#include "interface/EngineParts.h"
#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "media/media_test_util.h"
#include "platform/platform.h"
#include "support/CallbackRecorder.h"
#include "support/Command.h"
#include "support/FakeMediaStep.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"

using ftest::CallbackEvent;
using ftest::Reply;
namespace fs = boost::filesystem;

namespace {

const int kDash = FT_FLAG_DASH;

// Made once per build tree and shared by the test processes: the first process to take the
// lock makes it (into a folder of its own, moved into place whole); the others wait for the
// lock (a bounded wait) and find it made. The lock goes with a process that dies, so a
// crashed maker leaves the work to the next. The version in the name changes with the set.
std::string makeMedia(const std::string& root) {
    const std::string tmp = root + ".tmp." + std::to_string(getpid());
    fs::remove_all(tmp);
    for (const char* sub : {"/list", "/tmpl", "/sb"}) fs::create_directories(tmp + sub);
    const std::string src =
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 ";
    const bool ok =
        mt::ffmpeg(src + "-map 0:v -map 0:v -map 0:v -map 1:a -c:v libx264 -pix_fmt yuv420p "
                         "-s:v:0 480x360 -s:v:1 960x720 -s:v:2 1440x1080 -c:a aac -g 25 -sc_threshold 0 "
                         "-seg_duration 1 -use_template 0 -use_timeline 0 "
                         "-adaptation_sets 'id=0,streams=v id=1,streams=a' -f dash " +
                   mt::q(tmp + "/list/list.mpd")) &&
        mt::ffmpeg(src + "-map 0:v -map 1:a -c:v libx264 -pix_fmt yuv420p -s:v 960x720 -c:a aac -f dash " +
                   mt::q(tmp + "/tmpl/tmpl.mpd")) &&
        // One file per Representation, its Initialization and segments as byte ranges of it.
        mt::ffmpeg(src + "-map 0:v -map 1:a -c:v libx264 -pix_fmt yuv420p -s:v 960x720 -c:a aac -g 25 "
                         "-sc_threshold 0 -seg_duration 1 -single_file 1 -use_template 0 -use_timeline 0 "
                         "-adaptation_sets 'id=0,streams=v id=1,streams=a' -f dash " +
                   mt::q(tmp + "/sb/sb.mpd"));
    boost::system::error_code renamed, ec;
    if (ok) {
        ftest::writeFile(tmp + "/ready", "1");
        fs::rename(tmp, root, renamed);
    }
    fs::remove_all(tmp, ec);
    return ok && !renamed ? root : std::string();
}

std::string mediaDir() {
    static const std::string dir = [] {
        const std::string root = std::string(FT_BINARY_DIR) + "/dash-media.2";
        if (fs::exists(root + "/ready")) return root;
        const int fd = ::open((root + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return std::string();
        bool locked = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (!(locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string made;
        if (locked) made = fs::exists(root + "/ready") ? root : makeMedia(root);
        ::close(fd);  // releases the lock
        return made;
    }();
    return dir;
}

std::vector<std::string> getsOf(ftest::TestServer& srv) {
    std::vector<std::string> out;
    for (auto& r : srv.requests())
        if (r.method == "GET") out.push_back(r.path);
    return out;
}

// The manifest with at most `keep` SegmentURLs per SegmentList, made live when asked.
std::string cutManifest(const std::string& text, int keep, bool dynamic, const std::string& period = "PT1S") {
    std::istringstream in(text);
    std::string line, out;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.find("<SegmentList") != std::string::npos) n = 0;
        if (line.find("<SegmentURL") != std::string::npos && ++n > keep) continue;
        if (dynamic && line.find("type=\"static\"") != std::string::npos)
            line.replace(line.find("type=\"static\""), 13, "type=\"dynamic\" minimumUpdatePeriod=\"" + period + "\"");
        out += line + "\n";
    }
    return out;
}

// The single-file manifest in the on-demand form: each SegmentList (a ranged Initialization
// and SegmentURLs with mediaRanges) becomes a SegmentBase with the same Initialization and
// the first segment's index range.
std::string toSegmentBase(const std::string& text) {
    static const std::regex list(
        "<SegmentList[^>]*>\\s*<Initialization range=\"([0-9-]+)\" />\\s*"
        "<SegmentURL mediaRange=\"[0-9-]+\" indexRange=\"([0-9-]+)\" />[\\s\\S]*?</SegmentList>");
    return std::regex_replace(text, list,
                              "<SegmentBase indexRange=\"$2\"><Initialization range=\"$1\" /></SegmentBase>");
}

// Where the AdaptationSet of this content type opens, `what` is inserted after its start tag.
std::string insertInSet(std::string text, const std::string& contentType, const std::string& what) {
    const size_t at = text.find('>', text.find("contentType=\"" + contentType + "\""));
    return text.insert(at + 1, what);
}

class Dash : public ::testing::Test {
protected:
    void SetUp() override {
        media = mediaDir();
        ASSERT_FALSE(media.empty()) << "ffmpeg could not make the DASH media";
        // Captured in-process: the sink's file setting is read once per process.
        platform::setDebugHook([this](const std::string& l) {
            std::lock_guard<std::mutex> g(logLock);
            logLines.push_back(l);
        });
        rec = &ftest::CallbackRecorder::install();
        WorkImplement::instance();
        for (auto& e : fs::directory_iterator(media + "/list"))
            srv.route("/v/" + e.path().filename().string(), Reply().bodyFile(e.path().string()));
        for (auto& e : fs::directory_iterator(media + "/tmpl"))
            srv.route("/t/" + e.path().filename().string(), Reply().bodyFile(e.path().string()));
        for (auto& e : fs::directory_iterator(media + "/sb"))
            srv.route("/s/" + e.path().filename().string(), Reply().bodyFile(e.path().string()));
    }
    void TearDown() override { platform::setDebugHook(nullptr); }
    // Whether the debug sink had a line of this task's that holds text.
    bool logged(int id, const std::string& text) {
        const std::string task = "MpdDownloadTask " + std::to_string(id) + ":";
        std::lock_guard<std::mutex> g(logLock);
        for (const std::string& l : logLines)
            if (l.find(task) != std::string::npos && l.find(text) != std::string::npos) return true;
        return false;
    }
    int start(const std::string& url, int flags, int height) {
        return downloadFile(url.c_str(), save.c_str(), false, flags, height, "");
    }
    bool waitDone(int id, int ms) { return rec->waitForEvent(CallbackEvent::Done, id, ms); }
    std::vector<std::string> segmentPaths(int stream, int chunks) {
        std::vector<std::string> out{"/v/init-stream" + std::to_string(stream) + ".m4s"};
        for (int i = 1; i <= chunks; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "/v/chunk-stream%d-%05d.m4s", stream, i);
            out.push_back(name);
        }
        return out;
    }
    // Segment folder left empty and removed, and nothing but the outputs beside them.
    void expectCleanedUp() {
        EXPECT_FALSE(fs::exists(dir / "out")) << "the segment folder is left";
    }
    bool folderEmptyOrGone() {
        const std::string f = dir / "out";
        return !fs::exists(f) || fs::is_empty(f);
    }

    // The manager no longer holds the task (it finished, or was cancelled).
    bool released(int id) {
        return ftest::waitUntil([id] { return !DownloadManage::instance()->findTask(id); }, 10000);
    }
    bool slotsFree() {
        return ftest::waitUntil([] { return DownloadManage::instance()->getFreeSlotMask() == 0x7; }, 10000);
    }

    std::mutex logLock;
    std::vector<std::string> logLines;
    std::string media;
    ftest::ScratchDir dir;
    std::string save = dir / "out.mp4";
    ftest::TestServer srv;
    ftest::CallbackRecorder* rec = nullptr;
};

TEST_F(Dash, DownloadsTheRepresentationOfTheHeightInManifestOrder) {
    const int id = start(srv.httpUrl("/v/list.mpd"), kDash, 720);
    ASSERT_TRUE(waitDone(id, 60000));

    // Only the 720 video (stream 1) and the audio (stream 3), each Initialization first.
    std::vector<std::string> want{"/v/list.mpd"};
    for (auto& p : segmentPaths(1, 4)) want.push_back(p);
    for (auto& p : segmentPaths(3, 5)) want.push_back(p);
    EXPECT_EQ(want, getsOf(srv));

    const Json::Value v = mt::probe(save);
    ASSERT_EQ(1u, v["streams"].size());
    EXPECT_EQ("h264", v["streams"][0]["codec_name"].asString());
    EXPECT_EQ(720, v["streams"][0]["height"].asInt());
    EXPECT_NEAR(4.0, std::atof(v["format"]["duration"].asCString()), 0.3);
    const Json::Value a = mt::probe(save + ".m4a");
    ASSERT_EQ(1u, a["streams"].size());
    EXPECT_EQ("aac", a["streams"][0]["codec_name"].asString());
    EXPECT_NEAR(4.0, std::atof(a["format"]["duration"].asCString()), 0.3);

    // States queued and queued (started); a begin FT_BEGIN_OK after the parse and one per segment,
    // totals never falling; one whole-task done, last.
    EXPECT_EQ((std::vector<int>{FT_STATE_QUEUED, FT_STATE_QUEUED}), rec->states(id));
    const std::vector<int> codes = rec->beginStatuses(id);
    EXPECT_EQ(size_t(1 + 11), codes.size());
    EXPECT_TRUE(std::all_of(codes.begin(), codes.end(), [](int c) { return c == FT_BEGIN_OK; }));
    int64_t lastTotal = 0;
    for (auto& e : rec->events(CallbackEvent::Begin, id)) {
        EXPECT_GE(e.size, lastTotal);
        lastTotal = e.size;
    }
    EXPECT_GT(lastTotal, 0);
    ASSERT_TRUE(ftest::waitUntil([&] { return !fs::exists(dir / "out"); }, 5000));
    const std::vector<CallbackEvent> all = rec->events();
    const CallbackEvent& last = all.back();
    EXPECT_EQ(CallbackEvent::Done, last.kind);
    EXPECT_EQ(FT_WHOLE_TASK, last.index);
    EXPECT_EQ(1, rec->wholeDones(id));
    expectCleanedUp();
    EXPECT_TRUE(released(id));
}

TEST_F(Dash, BaseUrlsResolveLevelByLevelAgainstTheManifestUrl) {
    // BaseURLs on the MPD, the Period and both AdaptationSets, one of them absolute.
    std::string text = ftest::readFile(media + "/list/list.mpd");
    auto insertAfter = [&](const std::string& tag, const std::string& what) {
        const size_t at = text.find('>', text.find(tag));
        text.insert(at + 1, what);
    };
    insertAfter("<MPD", "<BaseURL>../media/</BaseURL>");
    insertAfter("<Period", "<BaseURL>p/</BaseURL>");
    insertAfter("contentType=\"video\"", "<BaseURL>./v/</BaseURL>");
    insertAfter("contentType=\"audio\"", "<BaseURL>" + srv.httpUrl("/abs/") + "</BaseURL>");
    srv.route("/m/x/list.mpd?tok=1", Reply().body(text));
    for (auto& e : fs::directory_iterator(media + "/list")) {
        const std::string name = e.path().filename().string();
        srv.route("/m/media/p/v/" + name, Reply().bodyFile(e.path().string()));
        srv.route("/abs/" + name, Reply().bodyFile(e.path().string()));
    }
    const int id = start(srv.httpUrl("/m/x/list.mpd?tok=1"), kDash, 360);
    ASSERT_TRUE(waitDone(id, 60000));
    std::vector<std::string> want{"/m/x/list.mpd?tok=1"};
    for (auto& p : segmentPaths(0, 4)) want.push_back("/m/media/p" + p);
    for (auto& p : segmentPaths(3, 5)) want.push_back("/abs" + p.substr(2));
    EXPECT_EQ(want, getsOf(srv));
    EXPECT_EQ(360, mt::streamOf(mt::probe(save), "video")["height"].asInt());
}

TEST_F(Dash, ReportsUnusableManifestsWith3012AndFreesTheSlot) {
    srv.route("/bad.mpd", Reply().body("<html><body>not a manifest</body></html>"));
    srv.route("/broken.mpd", Reply().body("<MPD><Period>"));
    // Forms whose files, fetched as the manifest names them, would not give the media: byte
    // ranges of one file listed as segments, an Initialization in a file of its own beside
    // a SegmentBase's media.
    const std::string ranged = ftest::readFile(media + "/sb/sb.mpd");
    std::string rangedInit = ranged;
    const std::regex mediaRange(" mediaRange=\"[0-9-]+\"");
    rangedInit = std::regex_replace(rangedInit, mediaRange, "");
    srv.route("/s/ranged-init.mpd", Reply().body(rangedInit));
    std::string otherInit = toSegmentBase(ranged);
    otherInit = std::regex_replace(otherInit, std::regex("<Initialization range="),
                                   "<Initialization sourceURL=\"init.mp4\" range=");
    srv.route("/s/other-init.mpd", Reply().body(otherInit));
    struct Case {
        std::string url;
        std::string logged;
    } cases[] = {
        {srv.httpUrl("/bad.mpd"), "cannot be parsed"},
        {srv.httpUrl("/broken.mpd"), "cannot be parsed"},
        {srv.httpUrl("/t/tmpl.mpd"), "as SegmentTemplate"},
        {srv.httpUrl("/s/sb.mpd"), "as SegmentList SegmentURL with a mediaRange"},
        {srv.httpUrl("/s/ranged-init.mpd"), "as SegmentList Initialization with a byte range"},
        {srv.httpUrl("/s/other-init.mpd"), "as SegmentBase with its Initialization in another file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        srv.clearLog();
        const int id = start(c.url, kDash, 720);
        ASSERT_TRUE(rec->waitForBegin(id, FT_BEGIN_DASH_FAILED, 20000));
        EXPECT_EQ(-1, rec->events(CallbackEvent::Begin, id).back().size);
        EXPECT_EQ(1u, getsOf(srv).size()) << "only the manifest is fetched";
        EXPECT_TRUE(logged(id, c.logged)) << c.logged;
        EXPECT_FALSE(fs::exists(save));
        EXPECT_EQ(0, rec->wholeDones(id));
        EXPECT_EQ((std::vector<int>{FT_BEGIN_DASH_FAILED}), rec->beginStatuses(id));
    }
    // A save path whose folder does not exist: nowhere for the segments.
    save = "/nonexistent-folder/out.mp4";
    const int id = start(srv.httpUrl("/v/list.mpd"), kDash, 720);
    EXPECT_TRUE(rec->waitForBegin(id, FT_BEGIN_CANNOT_OPEN, 20000));
    // Every slot is free again: none of them holds one.
    EXPECT_TRUE(slotsFree());
}

// A segment that cannot be had: the host hears the failure once, as the last word of the
// task (no success after it, no done), and the slot is free. A first segment fails inside
// the manifest's parse, the others on the transfer that finished the one before.
TEST_F(Dash, AFailedSegmentIsReportedOnceAndNothingFollows) {
    const std::string full = ftest::readFile(media + "/list/list.mpd");
    srv.route("/v/live.mpd", Reply().body(cutManifest(full, 2, true)));
    srv.route("/v/ftp.mpd", Reply().body(insertInSet(full, "video", "<BaseURL>ftp://127.0.0.1/x/</BaseURL>")));
    struct Case {
        const char* name;
        std::string manifest;
        std::string failing;  // a path answered 404 ("": none)
        int code;
        size_t manifestGets;
    } cases[] = {
        {"first segment 404", "/v/list.mpd", "/v/init-stream1.m4s", 404, 1},
        {"first segment of another scheme", "/v/ftp.mpd", "", 1 /* CURLE_UNSUPPORTED_PROTOCOL */, 1},
        {"later segment 404", "/v/list.mpd", "/v/chunk-stream1-00003.m4s", 404, 1},
        {"live, first segment 404", "/v/live.mpd", "/v/init-stream1.m4s", FT_BEGIN_LIVE_OFFSET + 404, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        srv.clearLog();
        if (!c.failing.empty()) srv.route(c.failing, Reply().status(404));
        save = dir / (std::string("f") + std::to_string(&c - cases) + ".mp4");
        const int id = start(srv.httpUrl(c.manifest), kDash, 720);
        ASSERT_TRUE(rec->waitForBegin(id, c.code, 30000));
        EXPECT_TRUE(slotsFree());
        // What the fault sent came on the failing thread right after the failure.
        ::usleep(500 * 1000);
        std::vector<CallbackEvent> mine;
        for (auto& e : rec->events())
            if (e.id == id) mine.push_back(e);
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(CallbackEvent::Begin, mine.back().kind) << "events after the failure";
        EXPECT_EQ(c.code, mine.back().status);
        const std::vector<int> codes = rec->beginStatuses(id);
        EXPECT_EQ(1, std::count(codes.begin(), codes.end(), c.code));
        EXPECT_EQ(0, rec->wholeDones(id));
        const std::vector<std::string> gets = getsOf(srv);
        EXPECT_EQ(c.manifestGets, size_t(std::count(gets.begin(), gets.end(), c.manifest))) << "fetched on";
        EXPECT_FALSE(fs::exists(save));
        // The host may still cancel it; the slot stays free.
        cancelDownoad(id);
        if (!c.failing.empty()) srv.route(c.failing, Reply().bodyFile(media + "/list" + c.failing.substr(2)));
    }
    EXPECT_TRUE(slotsFree());
}

TEST_F(Dash, AManifestRequestThatFailsFiveTimesIsReported) {
    srv.route("/gone.mpd", Reply().status(404));
    const int id = start(srv.httpUrl("/gone.mpd"), kDash, 720);
    ASSERT_TRUE(rec->waitForBegin(id, 404, 20000));
    EXPECT_EQ(-1, rec->events(CallbackEvent::Begin, id).back().size);
    EXPECT_EQ(5u, getsOf(srv).size());
    EXPECT_TRUE(ftest::waitUntil([] { return DownloadManage::instance()->getFreeSlotMask() == 0x7; }, 5000));
}

TEST_F(Dash, SegmentsThatDoNotJoinAreAFailureNeverDone) {
    for (auto& path : segmentPaths(1, 4)) srv.route(path, Reply().body("not media at all"));
    for (auto& path : segmentPaths(3, 5)) srv.route(path, Reply().body("not media either"));
    const int id = start(srv.httpUrl("/v/list.mpd"), kDash, 720);
    ASSERT_TRUE(rec->waitForBegin(id, FT_BEGIN_DASH_FAILED, 30000));
    ::usleep(500 * 1000);
    EXPECT_EQ(0, rec->wholeDones(id));
    EXPECT_FALSE(fs::exists(save));
}

TEST_F(Dash, ResumeAfterAFailedSegmentGoesOnFromIt) {
    const std::string path = "/v/chunk-stream1-00003.m4s";
    srv.route(path, Reply().status(404));
    const int id = start(srv.httpUrl("/v/list.mpd"), kDash, 720);
    ASSERT_TRUE(rec->waitForBegin(id, 404, 30000));
    srv.route(path, Reply().bodyFile(media + "/list/chunk-stream1-00003.m4s"));
    srv.clearLog();
    goonDownload(id);
    ASSERT_TRUE(waitDone(id, 60000));
    // The manifest again, then the failed segment and those after it; none before it.
    std::vector<std::string> want{"/v/list.mpd", path, "/v/chunk-stream1-00004.m4s"};
    for (auto& p : segmentPaths(3, 5)) want.push_back(p);
    EXPECT_EQ(want, getsOf(srv));
    EXPECT_NEAR(4.0, std::atof(mt::probe(save)["format"]["duration"].asCString()), 0.3);
    EXPECT_EQ(1, rec->wholeDones(id));
}

TEST_F(Dash, LiveManifestGrowsThenTurnsStatic) {
    const std::string full = ftest::readFile(media + "/list/list.mpd");
    srv.route("/v/live.mpd", std::vector<Reply>{Reply().body(cutManifest(full, 2, true)),
                                                Reply().body(cutManifest(full, 3, true)),
                                                Reply().body(cutManifest(full, 99, false))});
    const int id = start(srv.httpUrl("/v/live.mpd"), kDash, 720);
    ASSERT_TRUE(waitDone(id, 60000));

    // Every segment once, each representation's in order, though every fetch lists them again.
    const std::vector<std::string> gets = getsOf(srv);
    EXPECT_EQ(3, std::count(gets.begin(), gets.end(), "/v/live.mpd"));
    for (int stream : {1, 3}) {
        std::vector<std::string> seen;
        for (auto& g : gets)
            if (g.find("stream" + std::to_string(stream)) != std::string::npos) seen.push_back(g);
        EXPECT_EQ(segmentPaths(stream, stream == 1 ? 4 : 5), seen);
    }
    const std::vector<int> codes = rec->beginStatuses(id);
    EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), FT_BEGIN_LIVE_OK));
    EXPECT_NEAR(4.0, std::atof(mt::probe(save)["format"]["duration"].asCString()), 0.3);
    EXPECT_NEAR(4.0, std::atof(mt::probe(save + ".m4a")["format"]["duration"].asCString()), 0.3);
    EXPECT_EQ(1, rec->wholeDones(id));
    // The refresh loop ended with the task: no further manifest request.
    ::usleep(2500 * 1000);
    const std::vector<std::string> later = getsOf(srv);
    EXPECT_EQ(3, std::count(later.begin(), later.end(), "/v/live.mpd"));
}

TEST_F(Dash, StopEndsALiveDownloadWithWhatItHas) {
    const std::string full = ftest::readFile(media + "/list/list.mpd");
    srv.route("/v/live.mpd", Reply().body(cutManifest(full, 2, true)));  // never turns static
    const int id = start(srv.httpUrl("/v/live.mpd"), kDash, 720);
    ASSERT_TRUE(ftest::waitUntil([&] {
        const auto g = getsOf(srv);
        return std::count(g.begin(), g.end(), "/v/live.mpd") >= 2;
    }, 20000));
    EXPECT_EQ(0, rec->wholeDones(id)) << "a live download idles while the manifest has nothing new";
    stopDownload(id);
    ASSERT_TRUE(waitDone(id, 20000));
    EXPECT_NEAR(2.0, std::atof(mt::probe(save)["format"]["duration"].asCString()), 0.3);
    // The refresh loop ends with the task.
    const auto before = getsOf(srv);
    ::usleep(2500 * 1000);
    const auto after = getsOf(srv);
    EXPECT_EQ(std::count(before.begin(), before.end(), "/v/live.mpd"),
              std::count(after.begin(), after.end(), "/v/live.mpd"));
    expectCleanedUp();
}

TEST_F(Dash, HostProgramDownloadsWithTheHeightAsBitrate) {
    int rc = -1;
    const std::string out = ftest::runCommand(std::string(FT_HOST_PATH) + " --lib " + FT_LIBRARY_PATH +
                                                  " download " + mt::q(srv.httpUrl("/v/list.mpd")) + " " +
                                                  mt::q(save) + " --flags " + std::to_string(kDash) + " --bitrate 360 2>/dev/null",
                                              &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ(360, mt::streamOf(mt::probe(save), "video")["height"].asInt());
    EXPECT_EQ("aac", mt::streamOf(mt::probe(save + ".m4a"), "audio")["codec_name"].asString());
}

TEST_F(Dash, MergesVideoAndAudioWithFlag2) {
    const int id = start(srv.httpUrl("/v/list.mpd"), kDash | FT_FLAG_MERGE, 1080);
    ASSERT_TRUE(waitDone(id, 60000));
    ASSERT_TRUE(ftest::waitUntil([&] { return mt::probe(save)["streams"].size() == 2; }, 10000));
    const Json::Value p = mt::probe(save);
    EXPECT_EQ(1080, mt::streamOf(p, "video")["height"].asInt());
    EXPECT_EQ("aac", mt::streamOf(p, "audio")["codec_name"].asString());
    EXPECT_NEAR(4.0, std::atof(p["format"]["duration"].asCString()), 0.3);
}

// No video Representation of the wanted height: the audio alone is downloaded (and with
// flag 1 converted at the fifth argument's bit rate); nothing is written at the save path.
TEST_F(Dash, WithoutVideoOfTheHeightTheAudioAloneIsDownloaded) {
    struct Case {
        int flags, quality;
        const char* codec;
        int bitRate;  // 0: not asked
    } cases[] = {
        {kDash, 480, "aac", 0},
        {kDash | FT_FLAG_MP3, 128, "mp3", 128000},
        {kDash | FT_FLAG_MP3, 192, "mp3", 192000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + std::to_string(c.quality));
        srv.clearLog();
        save = dir / ("audio" + std::to_string(c.quality) + ".mp4");
        const int id = start(srv.httpUrl("/v/list.mpd"), c.flags, c.quality);
        ASSERT_TRUE(waitDone(id, 60000));
        ASSERT_TRUE(released(id));
        std::vector<std::string> want{"/v/list.mpd"};
        for (auto& p : segmentPaths(3, 5)) want.push_back(p);
        EXPECT_EQ(want, getsOf(srv));
        EXPECT_FALSE(fs::exists(save)) << "something written for the video";
        const Json::Value a = mt::probe(save + ".m4a");
        ASSERT_EQ(1u, a["streams"].size());
        EXPECT_EQ(c.codec, a["streams"][0]["codec_name"].asString());
        if (c.bitRate) {
            EXPECT_NEAR(c.bitRate, mt::num(a["streams"][0]["bit_rate"]), c.bitRate * 0.05);
        }
        EXPECT_NEAR(4.0, mt::num(a["format"]["duration"]), 0.3);
        EXPECT_FALSE(fs::exists(dir / ("audio" + std::to_string(c.quality)))) << "the segment folder is left";
        const std::vector<int> codes = rec->beginStatuses(id);
        EXPECT_TRUE(std::all_of(codes.begin(), codes.end(), [](int s) { return s == FT_BEGIN_OK; }));
        EXPECT_TRUE(logged(id, "no video Representation of height " + std::to_string(c.quality)));
    }
}

// The mp3 conversion at the end fails: the host hears that, never a done, and the joined
// audio stays; a resume tries the step again.
TEST_F(Dash, AFailedEndStepIsReportedAndAResumeTriesItAgain) {
    EngineParts& parts = EngineParts::get();
    const auto real = parts.makeConvertMp3Step;
    auto step = boost::make_shared<ftest::FakeMediaStep>(0, false);
    parts.makeConvertMp3Step = [step](int, const std::string&, int) { return boost::shared_ptr<MediaStepJob>(step); };
    const int id = start(srv.httpUrl("/v/list.mpd"), kDash | FT_FLAG_MP3, 128);
    const bool ended = rec->waitForDoneOrBegin(id, FT_BEGIN_END_STEP_FAILED, 60000);
    parts.makeConvertMp3Step = real;
    ASSERT_TRUE(ended);
    ASSERT_EQ(1, rec->count(CallbackEvent::Begin, id, [](const CallbackEvent& e) {
        return e.status == FT_BEGIN_END_STEP_FAILED;
    }));
    EXPECT_TRUE(step->ran);
    EXPECT_TRUE(slotsFree());
    EXPECT_EQ(0, rec->wholeDones(id));
    EXPECT_EQ("aac", mt::streamOf(mt::probe(save + ".m4a"), "audio")["codec_name"].asString());
    srv.clearLog();
    goonDownload(id);
    ASSERT_TRUE(waitDone(id, 60000));
    ASSERT_TRUE(released(id));
    for (const std::string& g : getsOf(srv)) EXPECT_EQ("/v/list.mpd", g) << "a segment fetched again";
    EXPECT_EQ("mp3", mt::streamOf(mt::probe(save + ".m4a"), "audio")["codec_name"].asString());
    const std::vector<int> codes = rec->beginStatuses(id);
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), FT_BEGIN_END_STEP_FAILED));
}

// BaseURL and SegmentBase (a ranged Initialization and an index range in the one file, the
// usual on-demand form): each Representation's file is downloaded whole and joins complete.
TEST_F(Dash, ASegmentBaseRepresentationIsItsWholeFile) {
    srv.route("/s/base.mpd", Reply().body(toSegmentBase(ftest::readFile(media + "/sb/sb.mpd"))));
    ASSERT_NE(std::string::npos, ftest::readFile(media + "/sb/sb.mpd").find("<SegmentList"));
    const std::string video = media + "/sb/sb-stream0.mp4", audio = media + "/sb/sb-stream1.mp4";
    const size_t videoPackets = mt::packets(video)[0].size(), audioPackets = mt::packets(audio)[0].size();
    ASSERT_GT(videoPackets, 90u);
    ASSERT_GT(audioPackets, 160u);
    for (const int flags : {kDash, kDash | FT_FLAG_MERGE}) {
        SCOPED_TRACE(flags);
        srv.clearLog();
        save = dir / ("sb" + std::to_string(flags) + ".mp4");
        const int id = start(srv.httpUrl("/s/base.mpd"), flags, 720);
        ASSERT_TRUE(waitDone(id, 60000));
        ASSERT_TRUE(released(id));
        std::vector<std::string> paths;  // distinct, in the order first asked
        for (auto& g : getsOf(srv))
            if (std::find(paths.begin(), paths.end(), g) == paths.end()) paths.push_back(g);
        EXPECT_EQ((std::vector<std::string>{"/s/base.mpd", "/s/sb-stream0.mp4", "/s/sb-stream1.mp4"}), paths);
        const Json::Value p = mt::probe(save);
        EXPECT_EQ(720, mt::streamOf(p, "video")["height"].asInt());
        EXPECT_NEAR(4.0, mt::num(p["format"]["duration"]), 0.3);
        if (flags & FT_FLAG_MERGE) {
            EXPECT_EQ("aac", mt::streamOf(p, "audio")["codec_name"].asString());
        } else {
            EXPECT_EQ(videoPackets, mt::packets(save)[0].size());
            EXPECT_EQ(audioPackets, mt::packets(save + ".m4a")[0].size());
        }
        const std::vector<int> codes = rec->beginStatuses(id);
        EXPECT_TRUE(std::all_of(codes.begin(), codes.end(), [](int s) { return s == FT_BEGIN_OK; }));
    }
}

// A live manifest is fetched again every 100 ms per second of its minimumUpdatePeriod: PT2S
// every 200 ms. The bounds leave room for a loaded machine; a refresh every 2 s is far out.
TEST_F(Dash, ALiveManifestIsFetchedAgainEveryTenthOfItsUpdatePeriod) {
    const std::string full = ftest::readFile(media + "/list/list.mpd");
    srv.route("/v/live.mpd", Reply().body(cutManifest(full, 1, true, "PT2S")));  // never turns static
    auto fetches = [&] {
        const std::vector<std::string> g = getsOf(srv);
        return int(std::count(g.begin(), g.end(), "/v/live.mpd"));
    };
    const int id = start(srv.httpUrl("/v/live.mpd"), kDash, 720);
    ASSERT_TRUE(ftest::waitUntil([&] { return fetches() >= 2; }, 20000, 5));
    const int from = fetches();
    const auto t0 = std::chrono::steady_clock::now();
    const int intervals = 5;
    ASSERT_TRUE(ftest::waitUntil([&] { return fetches() >= from + intervals; }, 20000, 5));
    const double meanMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / intervals;
    EXPECT_GE(meanMs, 150.0) << "fetched again before the wait was over";
    EXPECT_LE(meanMs, 1000.0);
    stopDownload(id);
    ASSERT_TRUE(waitDone(id, 20000));
}

// The host's begin callback of a segment runs between its probe and its transfer; a pause
// made there must hold that segment too.
std::atomic<bool> g_pauseAtNextBegin{false};

TEST_F(Dash, PauseFromTheBeginCallbackHoldsTheSegmentAboutToStart) {
    g_pauseAtNextBegin = true;
    // The hook runs inside the begin callback, on the thread that fires it.
    rec->setHook([](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::Begin && e.status == FT_BEGIN_OK && g_pauseAtNextBegin.exchange(false))
            pauseDownload(e.id);
    });
    const int id = start(srv.httpUrl("/v/list.mpd"), kDash, 720);
    ASSERT_TRUE(ftest::waitUntil([&] {
        const std::vector<int> s = rec->states(id);
        return !s.empty() && s.back() == FT_STATE_PAUSED;
    }, 20000));
    ::usleep(1000 * 1000);  // a transfer started anyway would have asked for its segment by now
    EXPECT_EQ(std::vector<std::string>{"/v/list.mpd"}, getsOf(srv)) << "a segment was fetched while paused";
    EXPECT_EQ(0, rec->wholeDones(id));
    goonDownload(id);
    ASSERT_TRUE(waitDone(id, 60000));
    EXPECT_EQ(720, mt::streamOf(mt::probe(save), "video")["height"].asInt());
    EXPECT_NEAR(4.0, std::atof(mt::probe(save)["format"]["duration"].asCString()), 0.3);
    rec->setHook(nullptr);
}

TEST_F(Dash, PauseAndCancelReachTheSegmentDownload) {
    const std::string slowPath = "/v/chunk-stream1-00002.m4s";
    const std::string file = media + "/list/chunk-stream1-00002.m4s";
    srv.route(slowPath, std::vector<Reply>{Reply().bodyFile(file).rate(2000), Reply().bodyFile(file)});
    // The segment's transfer, not its probe (a HEAD, also counted as active, that leaves
    // the slow answer to the first GET, which would then come after the resume).
    auto slowGetRuns = [&] {
        const std::vector<std::string> g = getsOf(srv);
        return std::count(g.begin(), g.end(), slowPath) > 0 && srv.stats(slowPath).active > 0;
    };
    const int id = start(srv.httpUrl("/v/list.mpd"), kDash, 720);
    ASSERT_TRUE(ftest::waitUntil(slowGetRuns, 20000));
    pauseDownload(id);
    EXPECT_TRUE(ftest::waitUntil([&] { return srv.stats(slowPath).active == 0; }, 10000));
    EXPECT_EQ(FT_STATE_PAUSED, rec->states(id).back());
    EXPECT_EQ(0, rec->wholeDones(id));
    goonDownload(id);
    ASSERT_TRUE(waitDone(id, 60000));
    EXPECT_EQ(720, mt::streamOf(mt::probe(save), "video")["height"].asInt());
    EXPECT_NEAR(4.0, std::atof(mt::probe(save)["format"]["duration"].asCString()), 0.3);

    // A second download, cancelled in its slow segment: the transfer stops, no done ever,
    // and its segment files go.
    srv.route(slowPath, Reply().bodyFile(file).rate(2000));
    srv.clearLog();
    save = dir / "second.mp4";
    const int id2 = start(srv.httpUrl("/v/list.mpd"), kDash, 720);
    ASSERT_TRUE(ftest::waitUntil(slowGetRuns, 20000));
    cancelDownoad(id2);
    EXPECT_TRUE(ftest::waitUntil([&] { return srv.stats(slowPath).active == 0; }, 10000));
    EXPECT_EQ(FT_STATE_CANCELLED, rec->states(id2).back());
    ::usleep(3000 * 1000);
    EXPECT_EQ(0, rec->wholeDones(id2));
    const std::string folder = dir / "second";
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
    EXPECT_FALSE(fs::exists(save));
}

}  // namespace
