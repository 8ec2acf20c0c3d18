// Every download kind goes through the proxy set before downloadFile, with its credentials:
// each downloader gets the setting from whoever makes it, so a maker that forgot it would
// send its requests straight to the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "support/CallbackRecorder.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"
#include "support/Wait.h"
#include "tests/hls/HlsTestMedia.h"

using ftest::CallbackEvent;
using ftest::Reply;

namespace {

const char kCredentials[] = "alice:s3cret";

class ProxyUse : public ::testing::Test {
protected:
    void SetUp() override {
        rec = &ftest::CallbackRecorder::install();
        WorkImplement::instance();
        srv.requireProxyAuth(kCredentials);
        setProxyServer(srv.proxyUrl().c_str(), kCredentials);
    }
    void TearDown() override { setProxyServer("", ""); }

    // Requests for url that the proxy passed on, with the credentials.
    int viaProxy(const std::string& url) {
        int n = 0;
        for (const auto& p : srv.proxyRequests())
            if (p.target == url && p.auth == kCredentials) ++n;
        return n;
    }
    // Every request the server saw for path came through the proxy (the proxy makes one
    // upstream request per request it passes on), and there was one at least.
    void expectAllViaProxy(const std::string& path) {
        const int seen = int(srv.requests(path).size());
        EXPECT_GT(seen, 0) << path;
        EXPECT_EQ(viaProxy(srv.httpUrl(path)), seen) << path;
    }
    bool waitDone(int id) {
        return rec->waitForCount(CallbackEvent::Done, id, 1, 60000, ftest::CallbackRecorder::isWholeTask);
    }

    ftest::CallbackRecorder* rec = nullptr;
    ftest::TestServer srv;
    ftest::ScratchDir dir;
};

TEST_F(ProxyUse, SingleConnectionAndSegmentedDownloads) {
    struct Case {
        int flags;
        const char* path;
        int64_t size;
    } cases[] = {
        {FT_FLAG_SINGLE, "/one", 5000},
        {FT_FLAG_SEGMENTED, "/many", 2000000},  // three ranges
    };
    for (const Case& c : cases) {
        srv.route(c.path, Reply().size(c.size));
        const std::string out = dir / (std::string("f") + std::to_string(c.flags));
        const int id = downloadFile(srv.httpUrl(c.path).c_str(), out.c_str(), true, c.flags, 0, "");
        ASSERT_TRUE(waitDone(id)) << c.flags;
        EXPECT_EQ(ftest::readFile(out), ftest::pattern(0, c.size)) << c.flags;
        expectAllViaProxy(c.path);
    }
}

TEST_F(ProxyUse, HlsPlaylistAndSegments) {
    ASSERT_FALSE(hlstest::segmentDir().empty()) << "ffmpeg could not make the test segments";
    auto uris = hlstest::routeSegments(srv, "/h/", 2);
    srv.route("/h/index.m3u8", hlstest::playlist(uris, "vod"));
    const int id = downloadFile(srv.httpUrl("/h/index.m3u8").c_str(), (dir / "h.mp4").c_str(), false,
                                FT_FLAG_HLS, 128, "");
    ASSERT_TRUE(waitDone(id));
    expectAllViaProxy("/h/index.m3u8");
    for (const auto& u : uris) expectAllViaProxy(u);
}

TEST_F(ProxyUse, DashManifestAndSegments) {
    // The segments are no media: what matters is how they are fetched, not the join.
    srv.route("/d/m.mpd",
              Reply().body("<?xml version=\"1.0\"?>\n"
                           "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                           "mediaPresentationDuration=\"PT2S\" minBufferTime=\"PT1S\" "
                           "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\">\n"
                           "<Period><AdaptationSet contentType=\"video\" mimeType=\"video/mp4\">\n"
                           "<Representation id=\"0\" bandwidth=\"100000\" width=\"960\" height=\"720\">\n"
                           "<SegmentList timescale=\"1\" duration=\"1\">\n"
                           "<Initialization sourceURL=\"init.mp4\"/>\n"
                           "<SegmentURL media=\"s1.m4s\"/><SegmentURL media=\"s2.m4s\"/>\n"
                           "</SegmentList></Representation></AdaptationSet></Period></MPD>\n"));
    for (const char* p : {"/d/init.mp4", "/d/s1.m4s", "/d/s2.m4s"}) srv.route(p, Reply().size(3000));
    const int id = downloadFile(srv.httpUrl("/d/m.mpd").c_str(), (dir / "d.mp4").c_str(), false,
                                FT_FLAG_DASH, 720, "");
    // Through the proxy or not: the server sees the last segment asked for.
    ASSERT_TRUE(ftest::waitUntil([&] { return !srv.requests("/d/s2.m4s").empty(); }, 60000));
    cancelDownoad(id);
    for (const char* p : {"/d/m.mpd", "/d/init.mp4", "/d/s1.m4s"}) expectAllViaProxy(p);
    EXPECT_GT(viaProxy(srv.httpUrl("/d/s2.m4s")), 0);
}

}  // namespace
