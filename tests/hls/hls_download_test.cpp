// HLS downloads through the downloadFile export against the loopback test server: VOD, a
// sliding live window, an append-only EVENT playlist and a master playlist, with every
// segment checked once and in order in the joined output; a 404 segment; pause with the
// record file byte for byte and a resume that fetches only what is missing; stop of a live
// recording; cancel; refused playlists.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>

#include "download/DownloadManage.h"
#include "download/hls/M3u8DownloadTask.h"
#include "download/hls/M3u8SingleTask.h"
#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "support/CallbackRecorder.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"
#include "support/Wait.h"
#include "tests/hls/HlsTestMedia.h"

using ftest::CallbackEvent;
using ftest::Reply;
using namespace hlstest;
namespace fs = boost::filesystem;

namespace {

const int kHls = FT_FLAG_HLS;

class HlsDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(segmentDir().empty()) << "ffmpeg could not make the test segments";
        rec = &ftest::CallbackRecorder::install();
        WorkImplement::instance();
    }
    int start(const std::string& url, const std::string& save, int flags = kHls) {
        return downloadFile(url.c_str(), save.c_str(), false, flags, 128, "");
    }
    bool waitDone(int id, int ms = 60000) {
        return rec->waitForCount(CallbackEvent::Done, id, 1, ms, ftest::CallbackRecorder::isWholeTask);
    }
    std::vector<int> beginCodes(int id) { return rec->beginStatuses(id); }
    int doneOf(int id) { return rec->wholeDones(id); }
    bool hasBegin(int id, int code) {
        for (auto c : beginCodes(id))
            if (c == code) return true;
        return false;
    }
    // Over a list given (inside waitFor, whose lock is held) or the recorder's own.
    static int joinedIn(const std::vector<CallbackEvent>& ev, int id) {
        int n = 0;
        for (auto& e : ev)
            if (e.kind == CallbackEvent::Progress && e.id == id && e.group == FT_WHOLE_TASK) ++n;
        return n;
    }
    int joined(int id) { return joinedIn(rec->events(), id); }
    std::string tempOf(const std::string& save) { return M3u8DownloadTask::tempFolderFor(save); }
    ftest::CallbackRecorder* rec = nullptr;
    ftest::TestServer srv;
    ftest::ScratchDir dir;
};

TEST_F(HlsDownload, VodJoinsEverySegmentOnceInOrder) {
    auto uris = routeSegments(srv, "/v/", 6);
    srv.route("/v/index.m3u8", playlist(uris, "vod"));
    const std::string out = dir / "vod.mp4";
    const int id = start(srv.httpUrl("/v/index.m3u8"), out);
    ASSERT_TRUE(waitDone(id));
    EXPECT_EQ(keyRuns(out), framesOfRange(0, 6));
    int audio = 0;
    for (int i = 0; i < 6; ++i) audio += audioPackets(segFile(i));
    EXPECT_EQ(audioPackets(out), audio);
    // Each segment's audio runs a little past its video: the sum of the segments' durations,
    // within a few audio frames each.
    double seconds = 0;
    for (int i = 0; i < 6; ++i) seconds += durationOf(segFile(i));
    EXPECT_NEAR(durationOf(out), seconds, 0.04 * 6);
    for (auto& u : uris) EXPECT_EQ(getCount(srv, u), 1) << u;
    // FT_BEGIN_OK with size -1 after the playlist, then with a growing estimate per segment.
    auto codes = beginCodes(id);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(rec->events(CallbackEvent::Begin, id)[0].size, -1);
    for (auto c : codes) EXPECT_EQ(c, FT_BEGIN_OK);
    EXPECT_EQ(joined(id), 6);
    EXPECT_FALSE(fs::exists(dir / "vod"));  // the temporary folder is gone
    EXPECT_EQ(DownloadManage::instance()->taskCount(), 0u);
}

TEST_F(HlsDownload, SlidingLiveWindowRecordsEverySegmentOnce) {
    auto uris = routeSegments(srv, "/l/", kSegments);
    srv.route("/l/live.m3u8", playlist(uris, "sliding", 3, 1000));
    const std::string out = dir / "live.mp4";
    const int id = start(srv.httpUrl("/l/live.m3u8"), out);
    // The record starts with ISLIVE while the recording runs.
    const std::string record = tempOf(out) + md5hex(out, ".rec");
    ASSERT_TRUE(ftest::waitUntil([&] { return ftest::exists(record); }, 20000));
    EXPECT_EQ(ftest::readFile(record).substr(0, 8), "ISLIVE\r\n");
    // A pause of a live recording reports FT_STATE_PAUSED and the recording goes on.
    ASSERT_TRUE(rec->waitFor([&](const std::vector<CallbackEvent>& ev) { return joinedIn(ev, id) >= 1; }, 20000));
    pauseDownload(id);
    EXPECT_EQ(rec->states(id).back(), FT_STATE_PAUSED);
    ASSERT_TRUE(waitDone(id, 60000));
    EXPECT_EQ(keyRuns(out), framesOfRange(0, kSegments));
    double seconds = 0;
    for (int i = 0; i < kSegments; ++i) seconds += durationOf(segFile(i));
    EXPECT_NEAR(durationOf(out), seconds, 0.04 * kSegments);
    for (auto& u : uris) EXPECT_EQ(getCount(srv, u), 1) << u;
    EXPECT_TRUE(hasBegin(id, FT_BEGIN_LIVE_OK));
    EXPECT_GT(getCount(srv, "/l/live.m3u8"), 2);
}

TEST_F(HlsDownload, AppendOnlyEventPlaylistKeepsSequenceZero) {
    auto uris = routeSegments(srv, "/e/", 6);
    srv.route("/e/event.m3u8", playlist(uris, "event", 2, 700));
    const std::string out = dir / "event.mp4";
    const int id = start(srv.httpUrl("/e/event.m3u8"), out);
    ASSERT_TRUE(waitDone(id, 60000));
    // Every refresh has media sequence 0: the new names are still taken.
    EXPECT_EQ(keyRuns(out), framesOfRange(0, 6));
    for (auto& u : uris) EXPECT_EQ(getCount(srv, u), 1) << u;
}

TEST_F(HlsDownload, MasterPlaylistTakesTheFirstVariantAndItsLiveness) {
    auto lo = routeSegments(srv, "/lo/", 4);
    auto hi = routeSegments(srv, "/hi/", 4);
    srv.route("/lo/index.m3u8", playlist(lo, "vod"));
    srv.route("/hi/index.m3u8", playlist(hi, "vod"));
    Reply master;
    master.body("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360\n/hi/index.m3u8\n"
                "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120\n/lo/index.m3u8\n");
    srv.route("/master.m3u8", master);
    // A media segment that fails once: a VOD stream tries it again, a live one would drop it.
    srv.route("/lo/seg01.ts", std::vector<Reply>{Reply().status(500), Reply().bodyFile(segFile(1))});
    const std::string out = dir / "master.mp4";
    const int id = start(srv.httpUrl("/master.m3u8"), out);
    ASSERT_TRUE(waitDone(id, 60000));
    EXPECT_EQ(keyRuns(out), framesOfRange(0, 4));
    for (auto& u : hi) EXPECT_EQ(getCount(srv, u), 0) << u;
    EXPECT_EQ(getCount(srv, "/hi/index.m3u8"), 0);
    EXPECT_EQ(getCount(srv, "/master.m3u8"), 1);  // not live: no refresh loop
    for (auto c : beginCodes(id)) EXPECT_LT(c, 10000);
}

TEST_F(HlsDownload, SegmentAnswering404FailsAfterTenTries) {
    auto uris = routeSegments(srv, "/f/", 4);
    srv.route("/f/seg02.ts", Reply().status(404));
    srv.route("/f/index.m3u8", playlist(uris, "vod"));
    const std::string out = dir / "fail.mp4";
    const int id = start(srv.httpUrl("/f/index.m3u8"), out);
    ASSERT_TRUE(rec->waitForBegin(id, 404, 30000));
    EXPECT_EQ(getCount(srv, "/f/seg02.ts"), 10);
    EXPECT_EQ(getCount(srv, "/f/seg03.ts"), 0);
    EXPECT_FALSE(waitDone(id, 500));
    // The slot is free again and the task stays for a resume.
    EXPECT_TRUE(ftest::waitUntil([] { return DownloadManage::instance()->getFreeSlotMask() == 0x7; }, 5000));
    EXPECT_EQ(DownloadManage::instance()->taskCount(), 1u);
}

TEST_F(HlsDownload, PauseKeepsTheRecordAndResumeFetchesOnlyWhatIsMissing) {
    auto uris = routeSegments(srv, "/p/", 6);
    // Segment 3 stalls on its first request, so the pause comes during its transfer.
    srv.route("/p/seg03.ts", std::vector<Reply>{Reply().bodyFile(segFile(3)).stall(30000, 1000),
                                                Reply().bodyFile(segFile(3))});
    srv.route("/p/index.m3u8", playlist(uris, "vod"));
    const std::string out = dir / "paused.mp4";
    const int id = start(srv.httpUrl("/p/index.m3u8"), out);
    ASSERT_TRUE(ftest::waitUntil([&] { return srv.stats("/p/seg03.ts").active == 1; }, 30000));
    pauseDownload(id);
    const std::string temp = tempOf(out);
    const std::string record = temp + md5hex(out, ".rec");
    // The record, byte for byte: one line per joined segment, CR LF, nothing for the cut one.
    std::string want;
    for (int i = 0; i < 3; ++i) want += recordLine(srv, uris[i]);
    ASSERT_TRUE(ftest::waitUntil([&] { return !DownloadManage::instance()->findTask(id) ||
                                               DownloadManage::instance()->getFreeSlotMask() == 0x7; }, 5000));
    ftest::waitUntil([] { return false; }, 600);
    EXPECT_EQ(ftest::readFile(record), want);
    // Quiet: no failure code for the cut transfer, no nothing-joined report.
    for (auto c : beginCodes(id)) EXPECT_EQ(c, FT_BEGIN_OK);
    EXPECT_EQ(rec->states(id).back(), FT_STATE_PAUSED);

    // A missing segment file and a line that is not a segment name.
    fs::remove(temp + md5hex(srv.httpUrl(uris[1]), ".ts"));
    {
        FILE* f = std::fopen(record.c_str(), "ab");
        std::fputs("../../escape.ts\r\n", f);
        std::fclose(f);
    }
    goonDownload(id);
    ASSERT_TRUE(waitDone(id, 60000));
    EXPECT_EQ(keyRuns(out), framesOfRange(0, 6));  // no gap, in order
    const int want2[] = {1, 2, 2, 2, 1, 1};        // 1 and after it fetched again, 0 not
    for (int i = 0; i < 6; ++i) EXPECT_EQ(getCount(srv, uris[i]), want2[i]) << uris[i];
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(HlsDownload, PauseThenResumeAtOnceNeverRunsTwoStreamRunsTogether) {
    auto uris = routeSegments(srv, "/o/", 5);
    srv.route("/o/seg01.ts", std::vector<Reply>{Reply().bodyFile(segFile(1)).stall(1500, 1000),
                                                Reply().bodyFile(segFile(1))});
    srv.route("/o/index.m3u8", playlist(uris, "vod"));
    const std::string out = dir / "overlap.mp4";
    const int id = start(srv.httpUrl("/o/index.m3u8"), out);
    ASSERT_TRUE(ftest::waitUntil([&] { return srv.stats("/o/seg01.ts").active == 1; }, 30000));
    pauseDownload(id);
    goonDownload(id);
    ASSERT_TRUE(waitDone(id, 60000));
    EXPECT_EQ(keyRuns(out), framesOfRange(0, 5));
    // The second run starts after the first has ended: one more playlist fetch and one
    // more try of the cut segment, nothing else twice.
    EXPECT_EQ(getCount(srv, "/o/index.m3u8"), 2);
    const int want[] = {1, 2, 1, 1, 1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(getCount(srv, uris[i]), want[i]) << uris[i];
}

TEST_F(HlsDownload, StopDownloadEndsALiveRecordingWithWhatIsJoined) {
    auto uris = routeSegments(srv, "/s/", kSegments);
    // A window that never ends on its own (no end-list line), refreshes failing now and then.
    srv.route("/s/live.m3u8", playlist(uris, "sliding", 3, 1000, false, {2, 3}));
    const std::string out = dir / "stopped.mp4";
    const int id = start(srv.httpUrl("/s/live.m3u8"), out);
    ASSERT_TRUE(rec->waitFor([&](const std::vector<CallbackEvent>& ev) { return joinedIn(ev, id) >= 4; }, 30000));
    stopDownload(id);
    ASSERT_TRUE(waitDone(id, 30000));
    const auto runs = keyRuns(out);
    ASSERT_GE(runs.size(), 4u);
    EXPECT_EQ(runs, framesOfRange(0, int(runs.size())));
    EXPECT_FALSE(fs::exists(dir / "stopped"));
    const int refreshes = getCount(srv, "/s/live.m3u8");
    ftest::waitUntil([] { return false; }, 2500);
    EXPECT_EQ(getCount(srv, "/s/live.m3u8"), refreshes);  // no refresh after the stop
}

TEST_F(HlsDownload, ElevenFailedRefreshesEndTheRecordingWithWhatIsJoined) {
    auto uris = routeSegments(srv, "/q/", kSegments);
    std::vector<int> fail;
    for (int i = 1; i < 40; ++i) fail.push_back(i);  // every refresh after the first fetch
    srv.route("/q/live.m3u8", playlist(uris, "sliding", 3, 1000, false, fail));
    const std::string out = dir / "gone.mp4";
    const int id = start(srv.httpUrl("/q/live.m3u8"), out);
    ASSERT_TRUE(waitDone(id, 40000));
    EXPECT_TRUE(hasBegin(id, 503 + FT_BEGIN_LIVE_OFFSET));
    EXPECT_EQ(getCount(srv, "/q/live.m3u8"), 12);  // the first fetch and 11 failed passes
    EXPECT_EQ(keyRuns(out), framesOfRange(0, 3));
}

TEST_F(HlsDownload, StopOfAVodDownloadStopsQuietlyAndResumes) {
    auto uris = routeSegments(srv, "/w/", 4);
    srv.route("/w/seg01.ts", std::vector<Reply>{Reply().bodyFile(segFile(1)).stall(30000, 1000),
                                                Reply().bodyFile(segFile(1))});
    srv.route("/w/index.m3u8", playlist(uris, "vod"));
    const std::string out = dir / "vodstop.mp4";
    const int id = start(srv.httpUrl("/w/index.m3u8"), out);
    ASSERT_TRUE(ftest::waitUntil([&] { return srv.stats("/w/seg01.ts").active == 1; }, 30000));
    stopDownload(id);
    EXPECT_TRUE(ftest::waitUntil([] { return DownloadManage::instance()->getFreeSlotMask() == 0x7; }, 5000));
    ftest::waitUntil([] { return false; }, 500);
    for (auto c : beginCodes(id)) EXPECT_EQ(c, FT_BEGIN_OK);
    EXPECT_FALSE(waitDone(id, 100));
    goonDownload(id);
    ASSERT_TRUE(waitDone(id, 30000));
    EXPECT_EQ(keyRuns(out), framesOfRange(0, 4));
    EXPECT_EQ(getCount(srv, uris[0]), 1);
}

TEST_F(HlsDownload, CancelRemovesExactlyWhatTheDownloadMade) {
    auto uris = routeSegments(srv, "/c/", 5);
    srv.route("/c/seg02.ts", Reply().bodyFile(segFile(2)).stall(30000, 1000));
    srv.route("/c/index.m3u8", playlist(uris, "vod"));
    // The save path's folder for segments exists already, with a file of the user's.
    fs::create_directory(dir / "keep");
    ftest::writeFile(dir / "keep/mine.txt", "mine");
    const std::string kept = dir / "keep.mp4";
    const std::string fresh = dir / "fresh.mp4";
    const int a = start(srv.httpUrl("/c/index.m3u8"), kept);
    const int b = start(srv.httpUrl("/c/index.m3u8"), fresh);
    ASSERT_TRUE(ftest::waitUntil([&] { return srv.stats("/c/seg02.ts").active == 2; }, 30000));
    ASSERT_TRUE(ftest::exists(fresh));  // the output grows during the download
    cancelDownoad(a);
    cancelDownoad(b);
    auto names = [](const std::string& folder) {
        std::set<std::string> out;
        boost::system::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            out.insert(it->path().filename().string());
        return out;
    };
    // The removal ends on the streams' own threads once their transfers are cut.
    ftest::waitUntil([&] {
        return names(dir.path()) == std::set<std::string>{"keep"} &&
               names(dir / "keep") == std::set<std::string>{"mine.txt"};
    }, 10000);
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"keep"});
    EXPECT_EQ(names(dir / "keep"), std::set<std::string>{"mine.txt"});
    EXPECT_EQ(ftest::readFile(dir / "keep/mine.txt"), "mine");
    EXPECT_EQ(rec->states(a).back(), FT_STATE_CANCELLED);
    EXPECT_FALSE(waitDone(a, 300));
}

TEST_F(HlsDownload, PlaylistsThatCannotBecomeAPlayableFileAreRefused) {
    const char* tags[] = {"#EXT-X-KEY:METHOD=AES-128,URI=\"/k\"", "#EXT-X-MAP:URI=\"/init.mp4\"",
                          "#EXT-X-BYTERANGE:1000@500"};  // skips the file's first 500 bytes
    routeSegments(srv, "/r/", 1);
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/r/" + std::to_string(i) + ".m3u8";
        srv.route(path, Reply().body(std::string("#EXTM3U\n#EXT-X-TARGETDURATION:1\n") + tags[i] +
                                     "\n#EXTINF:0.6,\n/r/seg00.ts\n#EXT-X-ENDLIST\n"));
        ids.push_back(start(srv.httpUrl(path), dir / ("r" + std::to_string(i) + ".mp4")));
    }
    for (int id : ids) {
        ASSERT_TRUE(rec->waitForBegin(id, FT_BEGIN_HLS_REFUSED, 20000)) << id;
        EXPECT_FALSE(hasBegin(id, FT_BEGIN_HLS_NOTHING_JOINED));
    }
    EXPECT_EQ(getCount(srv, "/r/seg00.ts"), 0);
    for (int id : ids) EXPECT_FALSE(waitDone(id, 100));
}

// Playlists made to hurt, one row each: each ends as listed, in a process that lives on.
TEST_F(HlsDownload, HostilePlaylistTable) {
    struct Row {
        const char* name;
        std::function<void()> routes;
        std::string playlist;
        int code;  // the begin code it ends with; 0: done
        std::function<void(int id)> check;
    };
    auto master = [](const std::string& variant) {
        return Reply().body("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\n" + variant + "\n");
    };
    auto media = [](const std::string& lines) {
        return Reply().body("#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + lines + "#EXT-X-ENDLIST\n");
    };
    std::vector<Row> rows = {
        {"a master naming itself", [&] { srv.route("/h1/self.m3u8", master("self.m3u8")); }, "/h1/self.m3u8",
         FT_BEGIN_HLS_PLAYLIST_LOOP, [&](int) { EXPECT_EQ(getCount(srv, "/h1/self.m3u8"), 1); }},
        {"A -> B -> A",
         [&] {
             srv.route("/h2/a.m3u8", master("b.m3u8"));
             srv.route("/h2/b.m3u8", master("/h2/a.m3u8"));
         },
         "/h2/a.m3u8", FT_BEGIN_HLS_PLAYLIST_LOOP,
         [&](int) {
             EXPECT_EQ(getCount(srv, "/h2/a.m3u8"), 1);
             EXPECT_EQ(getCount(srv, "/h2/b.m3u8"), 1);
         }},
        {"A -> B -> A with a new query at every step",
         [&] {
             for (int i = 0; i < 40; ++i) {
                 const std::string n = std::to_string(i), next = std::to_string(i + 1);
                 srv.route("/h3/a.m3u8?n=" + n, master("b.m3u8?n=" + n));
                 srv.route("/h3/b.m3u8?n=" + n, master("a.m3u8?n=" + next));
             }
         },
         "/h3/a.m3u8?n=0", FT_BEGIN_HLS_PLAYLIST_LOOP,
         [&](int) {
             EXPECT_EQ(getCount(srv, "/h3/a.m3u8") + getCount(srv, "/h3/b.m3u8"),
                       int(M3u8SingleTask::kMaxPlaylistDepth));
         }},
        {"durations that are NaN, infinite, negative and huge",
         [&] {
             routeSegments(srv, "/h4/", 4);
             srv.route("/h4/index.m3u8", media("#EXTINF:nan,\nseg00.ts\n#EXTINF:inf,\nseg01.ts\n"
                                               "#EXTINF:-5,\nseg02.ts\n#EXTINF:1e308,\nseg03.ts\n"));
         },
         "/h4/index.m3u8", 0,
         [&](int id) {
             for (int i = 0; i < 4; ++i) EXPECT_EQ(getCount(srv, "/h4/seg0" + std::to_string(i) + ".ts"), 1) << i;
             EXPECT_EQ(keyRuns(dir / "h4.mp4"), framesOfRange(0, 4));
             // The estimate is a byte count: -1 before the first join, then never negative.
             for (auto& e : rec->events(CallbackEvent::Begin, id)) {
                 EXPECT_GE(e.size, -1);
                 EXPECT_LE(e.size, int64_t(1) << 53);
             }
             for (auto& e : rec->events(CallbackEvent::Progress, id)) EXPECT_GE(e.total, 0);
         }},
        {"byte ranges that skip bytes of the file",
         [&] {
             routeSegments(srv, "/h5/", 1);
             srv.route("/h5/index.m3u8", media("#EXTINF:1,\n#EXT-X-BYTERANGE:1000@0\nseg00.ts\n"
                                               "#EXTINF:1,\n#EXT-X-BYTERANGE:1000@2000\nseg00.ts\n"));
         },
         "/h5/index.m3u8", FT_BEGIN_HLS_REFUSED, [&](int) { EXPECT_EQ(getCount(srv, "/h5/seg00.ts"), 0); }},
        {"byte ranges that reorder bytes of the file",
         [&] {
             routeSegments(srv, "/h6/", 1);
             srv.route("/h6/index.m3u8", media("#EXTINF:1,\n#EXT-X-BYTERANGE:1000@1000\nseg00.ts\n"
                                               "#EXTINF:1,\n#EXT-X-BYTERANGE:1000@0\nseg00.ts\n"));
         },
         "/h6/index.m3u8", FT_BEGIN_HLS_REFUSED, [&](int) { EXPECT_EQ(getCount(srv, "/h6/seg00.ts"), 0); }},
        {"byte ranges that cover less than the file",
         [&] {
             routeSegments(srv, "/h7/", 1);
             srv.route("/h7/index.m3u8", media("#EXTINF:1,\n#EXT-X-BYTERANGE:1000@0\nseg00.ts\n"));
         },
         "/h7/index.m3u8", FT_BEGIN_HLS_REFUSED,
         [&](int) {
             EXPECT_EQ(getCount(srv, "/h7/seg00.ts"), 1);
             EXPECT_FALSE(fs::exists(dir / "h7.mp4"));
         }},
    };
    std::vector<int> ids;
    for (const Row& r : rows) {
        r.routes();
        // Saved under the playlist's folder name: "/h4/index.m3u8" to h4.mp4.
        ids.push_back(start(srv.httpUrl(r.playlist), dir / (r.playlist.substr(1, r.playlist.find('/', 1) - 1) + ".mp4")));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (rows[i].code == 0) {
            ASSERT_TRUE(waitDone(ids[i], 60000));
        } else {
            ASSERT_TRUE(rec->waitForBegin(ids[i], rows[i].code, 60000));
        }
    }
    ftest::waitUntil([] { return false; }, 300);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (rows[i].code != 0) {
            EXPECT_EQ(doneOf(ids[i]), 0);
            EXPECT_EQ(rec->count(CallbackEvent::Begin, ids[i], [](const CallbackEvent& e) {
                          return e.status != FT_BEGIN_OK && e.status != FT_BEGIN_LIVE_OK;
                      }), 1);  // the one failure, once
        }
        rows[i].check(ids[i]);
    }
}

// ffmpeg's single-file HLS: every entry names one file, its byte ranges cover it in order.
// The file is fetched once and joined whole.
TEST_F(HlsDownload, SingleFileByteRangesJoinTheWholeFileOnce) {
    ftest::ScratchDir media;
    int rc = 0;
    ftest::runCommand("cd " + q(media.path()) + " && ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi "
                      "-i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 6 "
                      "-c:v libx264 -pix_fmt yuv420p -g 25 -sc_threshold 0 -c:a aac -f hls -hls_time 1 "
                      "-hls_list_size 0 -hls_flags single_file -hls_segment_filename all.ts idx.m3u8 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    const std::string list = ftest::readFile(media / "idx.m3u8");
    ASSERT_NE(list.find("#EXT-X-BYTERANGE:"), std::string::npos) << list;
    srv.serveFolder(media.path(), "/sf/");
    const std::string out = dir / "single.mp4";
    const int id = start(srv.httpUrl("/sf/idx.m3u8"), out);
    ASSERT_TRUE(waitDone(id, 60000));
    EXPECT_EQ(getCount(srv, "/sf/all.ts"), 1);
    EXPECT_EQ(keyRuns(out), keyRuns(media / "all.ts"));
    EXPECT_EQ(audioPackets(out), audioPackets(media / "all.ts"));
    EXPECT_NEAR(durationOf(out), durationOf(media / "all.ts"), 0.1);
    // The estimate counts every entry's duration, not only the first one's.
    const auto begins = rec->events(CallbackEvent::Begin, id);
    ASSERT_FALSE(begins.empty());
    EXPECT_GT(begins.back().size, int64_t(fs::file_size(media / "all.ts")) / 2);
    EXPECT_FALSE(fs::exists(dir / "single"));
}

// A download that fails, or is cancelled before it joined anything, leaves the file that
// stood at its save path as it was; one that joins replaces it.
TEST_F(HlsDownload, AFileAtTheSavePathStaysUntilTheDownloadHasSomethingOfItsOwn) {
    auto uris = routeSegments(srv, "/ok/", 3);
    srv.route("/ok/index.m3u8", playlist(uris, "vod"));
    srv.route("/gone/index.m3u8", Reply().status(404));
    srv.route("/junk/index.m3u8", playlist({"/junk/a.ts", "/junk/b.ts", "/junk/c.ts"}, "vod"));
    for (const char* n : {"/junk/a.ts", "/junk/b.ts", "/junk/c.ts"}) srv.route(n, Reply().body(std::string(5000, 'j')));
    srv.route("/miss/index.m3u8", playlist({"/miss/a.ts", "/ok/seg01.ts"}, "vod"));
    srv.route("/miss/a.ts", Reply().status(404));
    struct Row {
        const char* name;
        std::string playlist;
        int code;  // 0: done, the file replaced
    } rows[] = {
        {"a playlist that answers 404", "/gone/index.m3u8", 404},
        {"segments that will not join", "/junk/index.m3u8", FT_BEGIN_HLS_JOIN_FAILED},
        {"a first segment that answers 404", "/miss/index.m3u8", 404},
        {"a download that joins", "/ok/index.m3u8", 0},
    };
    const std::string mine = ftest::pattern(0, 300000);
    std::vector<int> ids;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const std::string out = dir / ("old" + std::to_string(i) + ".mp4");
        ftest::writeFile(out, mine);
        ids.push_back(start(srv.httpUrl(rows[i].playlist), out));
    }
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        SCOPED_TRACE(rows[i].name);
        const std::string out = dir / ("old" + std::to_string(i) + ".mp4");
        if (rows[i].code == 0) {
            ASSERT_TRUE(waitDone(ids[i]));
            EXPECT_EQ(keyRuns(out), framesOfRange(0, 3));
            EXPECT_FALSE(fs::exists(dir / ("old" + std::to_string(i))));
            continue;
        }
        ASSERT_TRUE(rec->waitForBegin(ids[i], rows[i].code, 60000));
        EXPECT_EQ(ftest::readFile(out), mine);
        // A cancel removes what the download made, never the user's file.
        cancelDownoad(ids[i]);
        ASSERT_TRUE(ftest::waitUntil([&] { return !fs::exists(dir / ("old" + std::to_string(i))); }, 10000));
        EXPECT_EQ(ftest::readFile(out), mine);
    }
}

// A live recording re-fetches its playlist 1000 ms after each refresh pass ends.
TEST_F(HlsDownload, LiveRefreshesComeOneSecondApart) {
    auto uris = routeSegments(srv, "/lr/", kSegments);
    srv.route("/lr/live.m3u8", playlist(uris, "sliding", 3, 1000, false));
    struct Seen {
        int id;
        int status;
        int64_t size;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex m;
    std::vector<Seen> seen;
    rec->setHook([&](const CallbackEvent& e) {
        if (e.kind != CallbackEvent::Begin) return;
        std::lock_guard<std::mutex> g(m);
        seen.push_back({e.id, e.status, e.size, std::chrono::steady_clock::now()});
    });
    // Every playlist fetch of a live stream fires begin 10200 with size -1.
    auto fetches = [&](int id) {
        std::vector<std::chrono::steady_clock::time_point> out;
        std::lock_guard<std::mutex> g(m);
        for (auto& s : seen)
            if (s.id == id && s.status == FT_BEGIN_LIVE_OK && s.size == -1) out.push_back(s.at);
        return out;
    };
    const int id = start(srv.httpUrl("/lr/live.m3u8"), dir / "refresh.mp4");
    const bool enough = ftest::waitUntil([&] { return fetches(id).size() >= 6; }, 60000);
    stopDownload(id);
    ASSERT_TRUE(waitDone(id, 30000));
    rec->setHook(nullptr);
    ASSERT_TRUE(enough);
    const auto fetched = fetches(id);
    std::vector<long> gaps;
    // The first refresh pass runs right after the first fetch; the passes after it wait.
    for (size_t i = 2; i < fetched.size(); ++i)
        gaps.push_back(long(std::chrono::duration_cast<std::chrono::milliseconds>(fetched[i] - fetched[i - 1]).count()));
    ASSERT_GE(gaps.size(), 4u);
    for (long g : gaps) EXPECT_GE(g, 995) << "ms between refreshes";
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 2500) << "median ms between refreshes";
}

// The "&tavolintype=" suffix is request headers: cut from the playlist URL (segment URLs
// resolve against the URL without it), sent with the playlist and every segment request;
// credentials only to the playlist's own scheme, host and port.
TEST_F(HlsDownload, HeaderSuffixGoesWithPlaylistAndSegmentRequests) {
    auto uris = routeSegments(srv, "/hd/", 3);
    const std::string other = "http://localhost:" + std::to_string(srv.httpPort());
    srv.route("/hd/index.m3u8", Reply().body("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.6,\nseg00.ts\n"
                                             "#EXTINF:0.68,\n" + srv.httpUrl("/hd/seg01.ts") + "\n#EXTINF:0.76,\n" +
                                             other + "/hd/seg02.ts\n#EXT-X-ENDLIST\n"));
    const std::string url = srv.httpUrl("/hd/index.m3u8") +
                            "&tavolintype={\"headers\":{\"Referer\":\"https://site.test/watch/\",\"Cookie\":\"sid=s3cret\"},"
                            "\"form\":{\"a\":\"b\"}}";
    const std::string out = dir / "headers.mp4";
    const int id = start(url, out);
    ASSERT_TRUE(waitDone(id, 60000));
    EXPECT_EQ(keyRuns(out), framesOfRange(0, 3));
    struct Want {
        const char* path;
        bool cookie;
    } wants[] = {{"/hd/index.m3u8", true}, {"/hd/seg00.ts", true}, {"/hd/seg01.ts", true}, {"/hd/seg02.ts", false}};
    for (const Want& w : wants) {
        SCOPED_TRACE(w.path);
        const auto reqs = srv.requests(w.path);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");  // headers only: the other members make no body
        EXPECT_EQ(reqs[0].path, w.path);   // nothing of the suffix in the URL
        EXPECT_EQ(reqs[0].header("Referer"), "https://site.test/watch/");
        EXPECT_EQ(reqs[0].header("Cookie"), w.cookie ? "sid=s3cret" : "");
    }
}

TEST_F(HlsDownload, MoreStreamsThanTheMasksHoldAreRefused) {
    std::string urls;
    for (int i = 0; i < 33; ++i) urls += srv.httpUrl("/x" + std::to_string(i) + ".m3u8") + ";";
    const int id = start(urls, dir / "many.mp4");
    ASSERT_TRUE(rec->waitForBegin(id, FT_BEGIN_HLS_STREAM_COUNT, 20000));
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_FALSE(fs::exists(dir / "many"));
}

}  // namespace
