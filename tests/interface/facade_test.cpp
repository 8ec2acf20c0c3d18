// Facade: lazy start-up, ids, file queries, the callback table and terminationAll.
// Each TEST runs in its own process, so every one starts from an unstarted library.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <mutex>
#include <set>
#include <vector>

#include "interface/EngineParts.h"
#include "interface/FunCallback.h"
#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "platform/platform.h"
#include "support/TestServer.h"

namespace {

std::mutex g_lock;
std::vector<std::pair<int, int>> g_queries;  // (id, sum of the four values)
std::vector<int> g_performed;

void onQuery(int id, int a, int b, int c, int d) {
    std::lock_guard<std::mutex> g(g_lock);
    g_queries.emplace_back(id, a + b + c + d);
}
void onPerform(int id, int, const char*) {
    std::lock_guard<std::mutex> g(g_lock);
    g_performed.push_back(id);
}

size_t queriesSeen() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_queries.size();
}

}  // namespace

TEST(Facade, TwoThreadsRacingTheFirstExportRunStartUpOnce) {
    std::atomic<int> starts{0};
    EngineParts& parts = EngineParts::get();
    auto media = parts.startMedia;
    parts.startMedia = [&starts, media] {
        ++starts;
        platform::sleepMs(100);  // widen the window for the second caller
        if (media) media();
    };
    setQueryDownloadedInfoCallback(onQuery);
    std::atomic<bool> go{false};
    int ids[2] = {0, 0};
    boost::thread a([&] { while (!go) {} ids[0] = queryFileDownloadedInformation("/a"); });
    boost::thread b([&] { while (!go) {} ids[1] = queryFileDownloadedInformation("/b"); });
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(std::set<int>({ids[0], ids[1]}), std::set<int>({1, 2}));
    ASSERT_TRUE(ftest::waitUntil([] { return queriesSeen() == 2; }, 5000, 5));
    EXPECT_EQ(WorkImplement::instance().get(), WorkImplement::instance().get());
}

TEST(Facade, IdsRunOneTwoThreeAcrossKindsAndQueriesAnswerZerosInOrder) {
    setQueryDownloadedInfoCallback(onQuery);
    EXPECT_EQ(queryFileDownloadedInformation("/missing/file"), 1);
    EXPECT_EQ(performRemoteUrl("http://127.0.0.1:9/", "", false), 2);
    EXPECT_EQ(queryFileDownloadedInformation(""), 3);
    EXPECT_EQ(WorkImplement::instance()->newId(), 4);
    ASSERT_TRUE(ftest::waitUntil([] { return queriesSeen() == 2; }, 5000, 5));
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_EQ(g_queries[0], std::make_pair(1, 0));
    EXPECT_EQ(g_queries[1], std::make_pair(3, 0));
}

TEST(Facade, CallbackSettersStartNothingAndEmptySlotsAreSkipped) {
    std::atomic<int> starts{0};
    EngineParts& parts = EngineParts::get();
    auto media = parts.startMedia;
    parts.startMedia = [&starts, media] { ++starts; if (media) media(); };
    setQueryDownloadedInfoCallback(onQuery);
    setPerformRemoteUrlCallback(onPerform);
    EXPECT_EQ(starts, 0);

    auto cb = FunCallback::instance();
    // Every firer with an empty slot is a no-op.
    setQueryDownloadedInfoCallback(nullptr);
    setPerformRemoteUrlCallback(nullptr);
    cb->fireDownloading(1, FT_WHOLE_TASK, 0, 0, 0, 0);
    cb->fireDownloadBegin(1, FT_BEGIN_OK, 0);
    cb->fireDownloadDone(1, FT_WHOLE_TASK);
    cb->fireDownloadOperateState(1, FT_STATE_QUEUED);
    cb->fireConvertProgress(1, FT_CONVERT_MP3, 0);
    cb->fireQueryDownloadedInfo(1, 0, 0, 0, 0);
    cb->fireRequestFromRemoteWwebServer(1, FT_EXTRACT_OK, "x");
    cb->fireMp3ConvertProgress(1, FT_MP3_FINISHED);
    cb->fireParseUtubedlUrl(1, FT_EXTRACT_OK, "x");
    cb->firePerformRemoteUrl(1, 200, "x");
    cb->fireSearchResult(1, FT_EXTRACT_OK, "x");
    cb->fireAssociate(1, "[]");
    cb->fireAssociateHistory(1, "[]");
    cb->fireConvertSubtitleToLyrics(1, "x");
    cb->fireConvertVideoToMp3(1, "x");
    cb->fireSitesLoginUrlInfo("{}");
    EXPECT_EQ(queriesSeen(), 0u);

    setQueryDownloadedInfoCallback(onQuery);
    cb->fireQueryDownloadedInfo(9, 0, 0, 0, 0);
    EXPECT_EQ(queriesSeen(), 1u);
    EXPECT_EQ(starts, 0);  // nothing above went through the facade
}

TEST(Facade, TerminationAllWaitsStopsServingAndLeavesSyncWorkRunning) {
    setQueryDownloadedInfoCallback(onQuery);
    setPerformRemoteUrlCallback(onPerform);
    EXPECT_EQ(queryFileDownloadedInformation("/x"), 1);
    ASSERT_TRUE(ftest::waitUntil([] { return queriesSeen() == 1; }, 5000, 5));

    int64_t t0 = platform::steadyMs();
    terminationAll();
    EXPECT_GE(platform::steadyMs() - t0, 500);
    EXPECT_FALSE(WorkImplement::instance()->isRunning());

    // Still accepted, with fresh ids, but never answered.
    EXPECT_EQ(performRemoteUrl("http://127.0.0.1:9/", "", false), 2);
    EXPECT_EQ(queryFileDownloadedInformation("/y"), 3);
    platform::sleepMs(700);
    EXPECT_EQ(queriesSeen(), 1u);
    {
        std::lock_guard<std::mutex> g(g_lock);
        EXPECT_TRUE(g_performed.empty());
    }
    // Synchronous work goes on.
    EXPECT_EQ(getfilesize(FT_LIBRARY_PATH) > 0, true);

    t0 = platform::steadyMs();
    terminationAll();
    EXPECT_GE(platform::steadyMs() - t0, 500);
}

TEST(Facade, ProxyTextsForTheLogNeverCarryCredentials) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"http://user:secret@127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"user:secret@proxy:3128", "proxy:3128"},
        {"socks5://u@h:1/", "socks5://h:1/"},
        {"http://user:pa/ss@wd@127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(WorkImplement::redactProxy(c.in), c.out) << c.in;

    setProxyServer("http://127.0.0.1:1", "u:p");
    std::string p, up;
    WorkImplement::instance()->getProxy(p, up);
    EXPECT_EQ(p, "http://127.0.0.1:1");
    EXPECT_EQ(up, "u:p");
    setProxyServer("", "");
    WorkImplement::instance()->getProxy(p, up);
    EXPECT_EQ(p, "");
    EXPECT_EQ(up, "");
}
