// The client base as a receiving transfer sees it: progress reports at most once a second
// with the listener, the stop flag, the result codes of perform, pause/resume guards and the
// cookie folder.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "download/http/CurlClientBaseImplement.h"
#include "download/http/CurlObject.h"
#include "interface/WorkImplement.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"

using ftest::Reply;

namespace {

// Keeps what a client reports so that a test can compare it afterwards. The vectors have no lock;
// the tests read them after performTask() has returned.
struct Listener : CurlHttpBaseEvnent {
    void onFailed(boost::shared_ptr<CurlClientBaseImplement>, int code, const char*) override {
        failed.push_back(code);
    }
    void onDownloadProgress(boost::shared_ptr<CurlClientBaseImplement> sender, int code, int64_t total,
                            int64_t now, int speed) override {
        reports.push_back({total, now, speed});
        // Stops the client from inside its own progress report, once that many reports have come.
        // Zero, the default, lets the transfer run to its end.
        if (stopAfter > 0 && int(reports.size()) >= stopAfter) sender->setStopFlag(true);
    }
    void onFinished(boost::shared_ptr<CurlClientBaseImplement>, int, const char*) override {}
    void onUploadProgress(boost::shared_ptr<CurlClientBaseImplement>, int, int64_t, int64_t, int) override {}
    struct Report {
        int64_t total, now;
        int speed;
    };
    std::vector<Report> reports;
    std::vector<int> failed;
    int stopAfter = 0;
};

// A receiving client of the test's own: the bytes are counted, not kept.
class CountingClient : public CurlClientBaseImplement {
public:
    CountingClient(boost::shared_ptr<CurlHttpBaseEvnent> l) : CurlClientBaseImplement(1, 0, l) { setDirection(kReceiving); }
    using CurlClientBaseImplement::setDirection;
    void performTask() override {
        // The loan lives until the method returns, so the handle stays lent for the whole of
        // perform().
        auto loan = lendHandle(nullptr);
        CURL* h = loan->getHandle();
        // On failure this returns from performTask() with `result` still false; the macro can be
        // used here because the method returns void.
        ASSERT_NE(h, nullptr);
        curl_easy_setopt(h, CURLOPT_URL, getUrl());
        setSafetyOptions(h);
        setProxyOptions(h, "", "");
        // libcurl leaves the progress function uncalled unless this option is switched off.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlClientBaseImplement::progressCallback);
        // libcurl passes this on as a plain void pointer, so it must hold the address of the type
        // that the callback casts back to. The base's callback gets the base pointer, while
        // write() below gets the CountingClient itself.
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<CurlClientBaseImplement*>(this));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CountingClient::write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        // Without a range the server sends the whole body with 200; "0-99" asks for the first 100
        // bytes.
        if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        result = perform();
    }
    static size_t write(char*, size_t s, size_t n, void* self) {
        static_cast<CountingClient*>(self)->received += s * n;
        // libcurl treats any count other than the one it handed over as a write error and ends the
        // transfer.
        return s * n;
    }
    std::string range;
    // Atomic because the pause test reads it from a second thread while the transfer adds to it.
    std::atomic<int64_t> received{0};
    bool result = false;
};

class ClientBase : public ::testing::Test {
protected:
    void SetUp() override { WorkImplement::instance(); }
    ftest::TestServer srv;
};

}  // namespace

TEST_F(ClientBase, ProgressAtMostOncePerSecondThenStopFlagAbortsQuietly) {
    // 90000 bytes at 30000 a second take about three seconds, long enough for more than one
    // report.
    srv.route("/slow", Reply().size(90000).rate(30000));
    auto listener = boost::make_shared<Listener>();
    auto c = boost::make_shared<CountingClient>(listener);
    c->setUrl(srv.httpUrl("/slow").c_str());
    const auto began = std::chrono::steady_clock::now();
    c->performTask();
    // The cast cuts to whole seconds. A run of 3.2 seconds gives 3, so up to four reports pass the
    // limit below.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(c->result);
    EXPECT_EQ(c->getResultCode(), 200);
    EXPECT_TRUE(listener->failed.empty());
    ASSERT_GE(listener->reports.size(), 1u);
    EXPECT_LE(listener->reports.size(), size_t(seconds) + 1);  // at most one per clock second
    for (size_t i = 0; i < listener->reports.size(); ++i) {
        EXPECT_EQ(listener->reports[i].total, 90000);
        EXPECT_GT(listener->reports[i].now, 0);
        EXPECT_LT(listener->reports[i].now, 90000);  // the final call is not reported
        EXPECT_GT(listener->reports[i].speed, 0);
        if (i) {
            EXPECT_GT(listener->reports[i].now, listener->reports[i - 1].now);
        }
    }

    // A client that never finished a transfer keeps 300 when its first one is stopped.
    auto stopper = boost::make_shared<Listener>();
    // The first report sets the stop flag, well before the three seconds are over.
    stopper->stopAfter = 1;
    auto s = boost::make_shared<CountingClient>(stopper);
    s->setUrl(srv.httpUrl("/slow").c_str());
    s->performTask();
    EXPECT_FALSE(s->result);
    EXPECT_EQ(s->getResultCode(), 300);
    // A stop the host asked for is not a failure: perform() returns false, yet onFailed is not
    // called.
    EXPECT_TRUE(stopper->failed.empty());
    EXPECT_LT(s->received.load(), 90000);
}

TEST_F(ClientBase, OnlyStatus200Succeeds) {
    srv.route("/f", Reply().size(1000));
    srv.route("/e", Reply().status(503).body("busy"));
    struct Case {
        std::string path, range;
        // A 206 answer delivers exactly what was asked for and still counts as failed, since
        // success means status 200 and nothing else.
        int code;
    } cases[] = {{"/f", "", 200}, {"/f", "0-99", 206}, {"/e", "", 503}};
    for (const auto& k : cases) {
        // A new listener and client for each case, so no code or failure carries over from the one
        // before.
        auto l = boost::make_shared<Listener>();
        auto c = boost::make_shared<CountingClient>(l);
        c->setUrl(srv.httpUrl(k.path).c_str());
        c->range = k.range;
        c->performTask();
        EXPECT_EQ(c->getResultCode(), k.code) << k.path << " " << k.range;
        EXPECT_EQ(c->result, k.code == 200);
        EXPECT_EQ(c->isSucceeded(), k.code == 200);
        if (k.code == 200) {
            EXPECT_TRUE(l->failed.empty());
        } else {
            // Exactly one report, with the HTTP status as its code.
            EXPECT_EQ(l->failed, std::vector<int>{k.code});
        }
    }
}

TEST(ClientBaseRules, PauseGuardsAndCookieFolder) {
    // There is no listener and no transfer has run, so the guards are tested on a client at rest.
    CountingClient c{boost::shared_ptr<CurlHttpBaseEvnent>()};
    EXPECT_FALSE(c.pause());  // no handle
    EXPECT_FALSE(c.resume());
    c.setDirection(CurlClientBaseImplement::kNoDirection);
    EXPECT_FALSE(c.resume());

    const ftest::ScratchDir scratch;
    const std::string& dir = scratch.path();
    // The folder comes with backslashes, and the cookie path below must have forward slashes only
    // in their place.
    std::string folder = dir + "\\dl\\ck";
    c.setCookieDir(folder.c_str(), true);
    EXPECT_EQ(c.getCookieFile(), dir + "/dl/ck/cookie.txt");
    EXPECT_TRUE(c.isCookieReadMode());
    EXPECT_TRUE(boost::filesystem::is_directory(dir + "/dl"));
    EXPECT_FALSE(boost::filesystem::exists(dir + "/dl/ck"));  // the last level is not made
}

TEST_F(ClientBase, PauseAndResumeFromAnotherThreadHoldThenFinishTheTransfer) {
    srv.route("/slow", Reply().size(90000).rate(45000));
    auto listener = boost::make_shared<Listener>();
    auto c = boost::make_shared<CountingClient>(listener);
    c->setUrl(srv.httpUrl("/slow").c_str());
    std::atomic<bool> pausedSeen{false}, heldStill{false}, resumed{false};
    // performTask() blocks the test's own thread until the transfer ends, so pausing has to come
    // from another one.
    std::thread host([&] {
        // Waits for the first bytes and a live handle, as pause() is refused without one. On a
        // timeout the three flags stay false and the checks after the join fail.
        if (!ftest::waitUntil([&] { return c->received > 0 && c->hasHandle(); }, 10000, 5)) return;
        EXPECT_TRUE(c->pause());
        // pause() returning true does not mean the transfer is at rest yet, so the state is
        // polled.
        pausedSeen = ftest::waitUntil([&] { return c->getPauseState() == CurlClientBaseImplement::kPausedState; }, 5000, 5);
        // Lets bytes already under way arrive before the count is taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int64_t before = c->received;
        // At 45000 bytes a second, a transfer that was still running would add about 36000 bytes
        // in this time.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        heldStill = c->received == before;
        resumed = c->resume();
    });
    c->performTask();
    // The thread uses this function's locals by reference, so it must end before they are read for
    // the verdict and before they go out of scope.
    host.join();
    EXPECT_TRUE(pausedSeen);
    EXPECT_TRUE(heldStill);  // nothing arrives while paused
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(c->result);
    EXPECT_EQ(c->received.load(), 90000);
    EXPECT_EQ(c->getPauseState(), 0);
}
