// Single-connection downloads (flags 0) through the export, and the blocking fetch that
// other parts use: callback order, a save file that cannot be opened, error pages, the
// ".lrc" hand-off, runBlocking's retries; failures reported through the begin callback, a
// save file left alone until data arrives, the header JSON suffix, credentials kept out of
// the debug sink.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "download/FastDownloadTask.h"
#include "interface/EngineParts.h"
#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "platform/platform.h"
#include "support/CallbackRecorder.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"

using ftest::CallbackEvent;
using ftest::Reply;

namespace {

class Single : public ::testing::Test {
protected:
    void SetUp() override {
        rec = &ftest::CallbackRecorder::install();
        WorkImplement::instance();
    }
    bool waitDone(int id, int timeoutMs) { return rec->waitForEvent(CallbackEvent::Done, id, timeoutMs); }
    std::vector<CallbackEvent> of(int id) {
        std::vector<CallbackEvent> out;
        for (auto& e : rec->events())
            if (e.id == id) out.push_back(e);
        return out;
    }
    // The debug sink's lines from startLogCapture to stopLogCapture.
    void startLogCapture() {
        platform::setDebugHook([this](const std::string& l) {
            std::lock_guard<std::mutex> g(logLock);
            logLines.push_back(l);
        });
    }
    std::vector<std::string> stopLogCapture() {
        platform::setDebugHook(nullptr);
        std::lock_guard<std::mutex> g(logLock);
        return logLines;
    }
    std::mutex logLock;
    std::vector<std::string> logLines;
    ftest::CallbackRecorder* rec = nullptr;
    ftest::TestServer srv;
    ftest::ScratchDir dir;
};

TEST_F(Single, CallbackOrder) {
    const int64_t size = 2500000;
    srv.route("/f", Reply().size(size).rate(1000000));
    const std::string out = dir / "f.bin";
    int id = downloadFile(srv.httpUrl("/f").c_str(), out.c_str(), true /* not used */, FT_FLAG_SINGLE, 0, "");
    ASSERT_TRUE(waitDone(id, 30000));
    EXPECT_EQ(ftest::readFile(out), ftest::pattern(0, size));
    auto ev = of(id);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.front().kind, CallbackEvent::Begin);
    EXPECT_EQ(ev.front().status, FT_BEGIN_OK);
    EXPECT_EQ(ev.front().size, size);
    EXPECT_EQ(ev.back().kind, CallbackEvent::Done);
    EXPECT_EQ(ev.back().index, FT_WHOLE_TASK);
    int begins = 0, progress = 0;
    for (auto& e : ev) {
        EXPECT_NE(e.kind, CallbackEvent::State);  // never held by the manager
        if (e.kind == CallbackEvent::Begin) ++begins;
        if (e.kind == CallbackEvent::Progress) {
            ++progress;
            EXPECT_EQ(e.group, FT_WHOLE_TASK);
            EXPECT_EQ(e.total, size);
            EXPECT_EQ(e.groupSize, size);
            EXPECT_LE(e.written, size);
        }
    }
    EXPECT_EQ(begins, 1);
    EXPECT_GE(progress, 1);
    // One connection, no byte ranges.
    for (auto& r : srv.requests("/f")) EXPECT_EQ(r.range, "");
    // Control operations do not reach it.
    pauseDownload(id);
    cancelDownoad(id);
    EXPECT_TRUE(rec->states(id).empty());
}

TEST_F(Single, SaveFileThatCannotBeOpened) {
    srv.route("/f", Reply().size(1000));
    int id = downloadFile(srv.httpUrl("/f").c_str(), (dir / "no/such/dir/f.bin").c_str(), false, FT_FLAG_SINGLE, 0, "");
    CallbackEvent e;
    ASSERT_TRUE(rec->waitForEvent(CallbackEvent::Begin, id, 10000, &e));
    EXPECT_EQ(e.status, FT_BEGIN_CANNOT_OPEN);
    EXPECT_EQ(e.size, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(of(id).size(), 1u);
    EXPECT_TRUE(srv.requests("/f").empty());
}

TEST_F(Single, LyricsHandOffOnlyAfterSuccessAndErrorPagesStayOut) {
    srv.route("/sub", Reply().body("[00:01.00]la la\n"));
    srv.route("/gone", Reply().status(404).body("<html>not here</html>"));
    std::mutex m;
    std::vector<std::pair<int, std::string>> handed;
    EngineParts& parts = EngineParts::get();
    auto saved = parts.queueLyricsConversion;
    parts.queueLyricsConversion = [&](int id, const std::string& path) {
        std::lock_guard<std::mutex> g(m);
        handed.emplace_back(id, path);
    };
    const std::string good = dir / "song.LRC";
    const std::string bad = dir / "other.lrc";
    int ok = downloadFile(srv.httpUrl("/sub").c_str(), good.c_str(), false, FT_FLAG_SINGLE, 0, "");
    int ko = downloadFile(srv.httpUrl("/gone").c_str(), bad.c_str(), false, FT_FLAG_SINGLE, 0, "");
    ASSERT_TRUE(waitDone(ok, 20000));
    ASSERT_TRUE(ftest::waitUntil([&] {
        for (auto& r : srv.requests("/gone"))
            if (r.method == "GET") return true;
        return false;
    }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].first, ok);
        EXPECT_EQ(handed[0].second, good);
    }
    EXPECT_EQ(ftest::readFile(bad), "");  // the error page is not the file
    EXPECT_TRUE(rec->events(CallbackEvent::Done, ko).empty());
    parts.queueLyricsConversion = saved;
}

TEST_F(Single, RunBlockingRetriesAndReportsNothing) {
    const int64_t size = 300000;
    srv.route("/f", std::vector<Reply>{Reply().size(size).dropAfter(1000), Reply().size(size)});
    auto task = boost::make_shared<FastDownloadTask>(-1, srv.httpUrl("/f"), dir / "b.bin");
    EXPECT_EQ(task->runBlocking(5), 0);
    EXPECT_EQ(task->getWritten(), size);
    EXPECT_EQ(ftest::readFile(dir / "b.bin"), ftest::pattern(0, size));
    EXPECT_EQ(srv.requests("/f").size(), 2u);  // no probe; two attempts

    auto unreachable = boost::make_shared<FastDownloadTask>(-1, "http://127.0.0.1:1/x", dir / "u.bin");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(unreachable->runBlocking(3), CURLE_COULDNT_CONNECT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_EQ(unreachable->runBlocking(0), -1);
    EXPECT_TRUE(rec->events().empty());
}

TEST_F(Single, AFailedTransferFiresBeginWithItsCodeAndNothingElse) {
    srv.route("/gone", Reply().status(404).body("not here"));
    struct Case { std::string url; int code; };
    const Case cases[] = {
        {srv.httpUrl("/gone"), 404},
        {"http://127.0.0.1:1/x", CURLE_COULDNT_CONNECT},
        {"http://nosuchhost.invalid/x", CURLE_COULDNT_RESOLVE_HOST},
        {"http://", CURLE_URL_MALFORMAT},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = dir / ("f" + std::to_string(n++) + ".bin");
        int id = downloadFile(c.url.c_str(), out.c_str(), false, FT_FLAG_SINGLE, 0, "");
        CallbackEvent e;
        ASSERT_TRUE(rec->waitForEvent(CallbackEvent::Begin, id, 20000, &e)) << c.url;
        EXPECT_EQ(e.status, c.code) << c.url;
        EXPECT_EQ(e.size, 0) << c.url;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(rec->events(CallbackEvent::Begin, id).size(), 1u) << c.url;
        EXPECT_TRUE(rec->events(CallbackEvent::Done, id).empty()) << c.url;
    }
}

TEST_F(Single, TheSaveFileIsTouchedOnlyWhenAGoodAnswerArrives) {
    srv.route("/gone", Reply().status(404).body("<html>not here</html>"));
    srv.route("/f", Reply().size(1000));
    srv.route("/empty", Reply().body(""));
    const std::string kept = dir / "kept.bin";
    const std::string fresh = dir / "fresh.bin";
    const std::string replaced = dir / "replaced.bin";
    const std::string emptied = dir / "emptied.bin";
    ftest::writeFile(kept, "existing");
    ftest::writeFile(replaced, std::string(5000, 'x'));
    ftest::writeFile(emptied, "old bytes");
    struct Case { std::string path, route; bool ok; };
    const Case cases[] = {{kept, "/gone", false}, {fresh, "/gone", false}, {replaced, "/f", true},
                          {emptied, "/empty", true}};
    for (const Case& c : cases) {
        int id = downloadFile(srv.httpUrl(c.route).c_str(), c.path.c_str(), false, FT_FLAG_SINGLE, 0, "");
        ASSERT_TRUE(rec->waitForEvent(c.ok ? CallbackEvent::Done : CallbackEvent::Begin, id, 20000)) << c.path;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ftest::readFile(kept), "existing");   // a failure leaves an existing file alone
    EXPECT_FALSE(ftest::exists(fresh));               // and removes the one it made
    EXPECT_EQ(ftest::readFile(replaced), ftest::pattern(0, 1000));  // no tail of the old file
    EXPECT_TRUE(ftest::exists(emptied));
    EXPECT_EQ(ftest::readFile(emptied), "");          // an empty answer is an empty file

    // The blocking kind removes what it made after its last failed attempt too.
    auto task = boost::make_shared<FastDownloadTask>(-1, srv.httpUrl("/gone"), dir / "seg.ts");
    EXPECT_EQ(task->runBlocking(2), 404);
    EXPECT_FALSE(ftest::exists(dir / "seg.ts"));
}

TEST_F(Single, TheHeaderJsonSuffixBecomesHeadersAndStaysOutOfTheUrlAndLog) {
    srv.route("/h", Reply().size(3000));
    startLogCapture();
    const std::string url = srv.httpUrl("/h") + "&tavolintype={\"headers\":{\"Referer\":\"http://page/\","
                            "\"Cookie\":\"sid=topsecret\"}}";
    const std::string out = dir / "h.bin";
    int id = downloadFile(url.c_str(), out.c_str(), false, FT_FLAG_SINGLE, 0, "");
    ASSERT_TRUE(waitDone(id, 20000));
    const std::vector<std::string> lines = stopLogCapture();
    EXPECT_EQ(ftest::readFile(out), ftest::pattern(0, 3000));
    auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 2u);  // the probe and the transfer
    for (const auto& r : seen) {
        EXPECT_EQ(r.path, "/h") << r.method;
        EXPECT_EQ(r.header("Referer"), "http://page/") << r.method;
        EXPECT_EQ(r.header("Cookie"), "sid=topsecret") << r.method;
    }
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("tavolintype"), std::string::npos) << l;
        EXPECT_EQ(l.find("topsecret"), std::string::npos) << l;
    }
}

TEST_F(Single, RunBlockingLetsGoOfItsTransfer) {
    srv.route("/f", Reply().size(1000));
    auto task = boost::make_shared<FastDownloadTask>(-1, srv.httpUrl("/f"), dir / "a.bin");
    boost::weak_ptr<FastDownloadTask> watch = task;
    EXPECT_EQ(task->runBlocking(1), 0);
    // Reused for a second file, as a segment worker does.
    task->retarget(srv.httpUrl("/f"), dir / "b.bin");
    EXPECT_EQ(task->runBlocking(1), 0);
    EXPECT_EQ(ftest::readFile(dir / "b.bin"), ftest::pattern(0, 1000));
    task.reset();
    EXPECT_TRUE(watch.expired());  // no task/transfer cycle keeps it
}

TEST_F(Single, UrlCredentialsReachTheServerButNotTheDebugLog) {
    srv.route("/f", Reply().size(1000));
    startLogCapture();
    const std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(srv.httpPort()) + "/f";
    const std::string out = dir / "c.bin";
    int id = downloadFile(url.c_str(), out.c_str(), false, FT_FLAG_SINGLE, 0, "");
    ASSERT_TRUE(waitDone(id, 20000));
    const std::vector<std::string> lines = stopLogCapture();
    auto seen = srv.requests("/f");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().header("Authorization"), "Basic YWxpY2U6czNjcmV0");  // alice:s3cret
    bool urlLogged = false;
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
        EXPECT_EQ(l.find("alice"), std::string::npos) << l;
        if (l.find("127.0.0.1:" + std::to_string(srv.httpPort()) + "/f") != std::string::npos) urlLogged = true;
    }
    EXPECT_TRUE(urlLogged);  // the URL is still logged, without its credentials
}

TEST_F(Single, CredentialHeadersGoOnlyToTheFirstHostOfARedirect) {
    const std::string port = std::to_string(srv.httpPort());
    srv.route("/other", Reply::redirect("http://localhost:" + port + "/b"));
    srv.route("/same", Reply::redirect("http://127.0.0.1:" + port + "/b"));
    srv.route("/b", Reply().size(2000));
    const std::string json =
        "&tavolintype={\"headers\":{\"Proxy-Authorization\":\"Basic cHg6cHc=\",\"Cookie\":\"sid=1\","
        "\"Authorization\":\"Bearer tok\",\"Referer\":\"http://page/\"}}";
    const char* secrets[] = {"Proxy-Authorization", "Cookie", "Authorization"};
    struct Case { const char* from; bool sameHost; };
    for (const Case& c : {Case{"/other", false}, Case{"/same", true}}) {
        srv.clearLog();
        const std::string out = dir / (std::string(c.from + 1) + ".bin");
        int id = downloadFile((srv.httpUrl(c.from) + json).c_str(), out.c_str(), false, FT_FLAG_SINGLE, 0, "");
        ASSERT_TRUE(waitDone(id, 20000)) << c.from;
        EXPECT_EQ(ftest::readFile(out), ftest::pattern(0, 2000)) << c.from;
        auto first = srv.requests(c.from);
        auto second = srv.requests("/b");
        ASSERT_EQ(first.size(), 2u) << c.from;   // probe and transfer
        ASSERT_EQ(second.size(), 2u) << c.from;  // each redirected once
        for (const auto& r : first)
            for (const char* h : secrets) EXPECT_TRUE(r.hasHeader(h)) << c.from << " " << h;
        for (const auto& r : second) {
            EXPECT_EQ(r.header("Host"), (c.sameHost ? "127.0.0.1:" : "localhost:") + port);
            EXPECT_EQ(r.header("Referer"), "http://page/") << r.method;  // other headers go on
            for (const char* h : secrets)
                EXPECT_EQ(r.hasHeader(h), c.sameHost) << c.from << " " << r.method << " " << h;
        }
    }
    // A POST (body fields in the header JSON) goes on as a GET after 302, as a POST after 307.
    const std::string postJson = "&tavolintype={\"headers\":{\"Cookie\":\"sid=1\"},\"form\":{\"a\":\"1\"}}";
    struct PostCase { int code; const char* method; };
    for (const PostCase& c : {PostCase{302, "GET"}, PostCase{307, "POST"}}) {
        const std::string from = "/p" + std::to_string(c.code);
        srv.route(from, Reply::redirect("http://localhost:" + port + "/b", c.code));
        srv.clearLog();
        int id = downloadFile((srv.httpUrl(from) + postJson).c_str(), (dir / (from.substr(1) + ".bin")).c_str(),
                              false, FT_FLAG_SINGLE, 0, "");
        ASSERT_TRUE(waitDone(id, 20000)) << from;
        auto first = srv.requests(from);
        auto second = srv.requests("/b");
        ASSERT_EQ(first.size(), 2u) << from;
        ASSERT_EQ(second.size(), 2u) << from;
        EXPECT_EQ(first.back().method, "POST");
        EXPECT_EQ(second.back().method, c.method) << from;
        EXPECT_EQ(second.back().body, c.code == 307 ? "{\"a\":\"1\"}" : "") << from;
        for (const auto& r : second) EXPECT_FALSE(r.hasHeader("Cookie")) << from << " " << r.method;
    }
    // Followed by hand, a redirect loop still ends after five redirects.
    srv.route("/loop", Reply::redirect("http://localhost:" + port + "/loop"));
    srv.clearLog();
    int id = downloadFile((srv.httpUrl("/loop") + json).c_str(), (dir / "loop.bin").c_str(), false, FT_FLAG_SINGLE, 0, "");
    CallbackEvent e;
    ASSERT_TRUE(rec->waitForEvent(CallbackEvent::Begin, id, 20000, &e));
    EXPECT_EQ(e.status, CURLE_TOO_MANY_REDIRECTS);
}

}  // namespace

namespace {
std::string g_donePath;
std::atomic<int64_t> g_sizeAtDone{-2};
void sizeAtDone(int, int index) {
    if (index == -1) g_sizeAtDone = WorkImplement::getfilesize64(g_donePath);
}
}  // namespace

TEST_F(Single, TheWholeFileIsOnDiskWhenDoneFires) {
    // A size that leaves a partial stdio buffer at the end: the file must be closed first.
    const int64_t size = 300000 + 123;
    srv.route("/f", Reply().size(size));
    g_donePath = dir / "f.bin";
    setDownloadDoneCallback(sizeAtDone);
    int id = downloadFile(srv.httpUrl("/f").c_str(), g_donePath.c_str(), false, FT_FLAG_SINGLE, 0, "");
    ASSERT_TRUE(ftest::waitUntil([] { return g_sizeAtDone != -2; }, 30000)) << id;
    EXPECT_EQ(g_sizeAtDone, size);
}
