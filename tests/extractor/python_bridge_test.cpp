// The bridge against the real embedded runtime, driven by a scriptable fake "tavolin".
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>

#include <boost/algorithm/string/predicate.hpp>

#include "ExtractorTestSupport.h"
#include "support/TestServer.h"
#include "support/Wait.h"
#include "extractor/RunPythonManage.h"
#include "extractor/YoutubePythonTask.h"
#include "interface/EngineParts.h"
#include "interface/ExtractionRequest.h"
#include "interface/WorkImplement.h"

namespace {

using ftest::CallbackEvent;
using Event = ftest::CallbackEvent;

struct Bridge {
    ftx::DataRoot data;
    boost::shared_ptr<RunPythonManage> m;

    explicit Bridge(const ftx::FakeModule& fake = ftx::FakeModule(), bool waitOpen = true,
                    const std::string& name = "ft-bridge", bool writeModule = true)
        : data(name) {
        data.layRuntime();
        if (writeModule) data.writeTavolin(fake.source());
        ftx::recorder();
        RunPythonManage::checkUpdateYoutbueDl(data.root);
        m = RunPythonManage::instance();
        EXPECT_TRUE(YoutubePythonTask::pythonStarted());
        if (waitOpen) {
            ftest::waitUntil([&] { return m->isRunning(); }, 10000, 5);
            EXPECT_TRUE(m->isRunning());
        }
    }
    ~Bridge() {
        for (const Event& e : ftx::recorder().events())
            EXPECT_FALSE(e.lockHeld) << "callback " << ftest::kindName(e.kind) << " " << e.id << " under the interpreter lock";
    }
    int parse(const std::string& url, const std::string& cookies = "") {
        return WorkImplement::instance()->parseUtubedlUrl(url, cookies);
    }
    int search(const std::string& keyword) { return WorkImplement::instance()->search(keyword, ""); }
    Event await(int id) {
        EXPECT_TRUE(ftx::waitForAnswer(id)) << "no callback for " << id;
        return ftx::answerFor(id);
    }
    // Awaits the answer (FT_EXTRACT_OK), then all three workers back on their empty queues: the
    // callback fires inside the task, and a worker still finishing one when the run flag is
    // cleared leaves at its loop check without serving another.
    void settle(int id) {
        EXPECT_EQ(await(id).code, FT_EXTRACT_OK);
        EXPECT_TRUE(ftest::waitUntil([&] { return m->idleWorkers() == 3; }, 20000, 2));
    }
};

Json::Value json(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

void expectErrorJson(const std::string& text, const std::string& msg, const std::string& code, bool data) {
    Json::Value v = json(text);
    EXPECT_EQ(v["code"]["msg"].asString(), msg);
    EXPECT_EQ(v["code"]["error"].asString(), code);
    if (!data) {
        EXPECT_TRUE(v["data"].isNull());
        return;
    }
    ASSERT_TRUE(v["data"].isObject());
    for (const char* key : {"duration", "view_count", "thumbnail", "title"}) {
        EXPECT_TRUE(v["data"]["info"][key].isString()) << key;
        EXPECT_EQ(v["data"]["info"][key].asString(), "") << key;
    }
    EXPECT_TRUE(v["data"]["videos"].isArray());
    EXPECT_EQ(v["data"]["videos"].size(), 0u);
    EXPECT_TRUE(v["data"]["audios"].isArray());
    EXPECT_EQ(v["data"]["audios"].size(), 0u);
}

TEST(PythonBridge, ErrorJsonShape) {
    std::string withData = YoutubePythonTask::buildErrorJson("m\xc3\xa9", true, FT_EXTRACT_MARK_ERROR);
    expectErrorJson(withData, "m\xc3\xa9", FT_EXTRACT_MARK_ERROR, true);
    EXPECT_NE(withData.find("\"code\" : {"), std::string::npos) << withData;  // styled writer
    expectErrorJson(YoutubePythonTask::buildErrorJson("init failed", false, FT_EXTRACT_MARK_INIT_FAILED), "init failed",
                    FT_EXTRACT_MARK_INIT_FAILED, false);
}

TEST(PythonBridge, ResultOfMoreThanTwentyBytesIsSuccess) {
    Bridge b;
    int twenty = b.parse("len:20");
    int twentyOne = b.parse("len:21");
    Event e20 = b.await(twenty);
    EXPECT_EQ(e20.kind, CallbackEvent::Parse);
    EXPECT_EQ(e20.code, FT_EXTRACT_FAILED);
    expectErrorJson(e20.text, "", FT_EXTRACT_MARK_ERROR, true);
    Event e21 = b.await(twentyOne);
    EXPECT_EQ(e21.code, FT_EXTRACT_OK);
    EXPECT_EQ(e21.text, std::string(21, 'x'));
}

TEST(PythonBridge, TextsAreJudgedAsTheHostReceivesThem) {
    // A callback text ends at its first NUL: what follows never arrives, so it never counts.
    Bridge b;
    struct Row {
        int id;
        CallbackEvent::Kind kind;
        int code;
        std::string text;  // "" where an error JSON or the param is checked below
    } rows[] = {
        {b.parse("nul:9,41"), CallbackEvent::Parse, FT_EXTRACT_FAILED, ""},
        {b.parse("nul:20,5"), CallbackEvent::Parse, FT_EXTRACT_FAILED, ""},
        {b.parse("nul:21,30"), CallbackEvent::Parse, FT_EXTRACT_OK, std::string(21, 'x')},
        {b.parse("nul:0,60"), CallbackEvent::Parse, FT_EXTRACT_FAILED, ""},
    };
    for (const Row& r : rows) {
        Event e = b.await(r.id);
        EXPECT_EQ(e.kind, r.kind) << r.id;
        EXPECT_EQ(e.code, r.code) << r.id << ": " << e.text;
        if (r.code == FT_EXTRACT_OK)
            EXPECT_EQ(e.text, r.text);
        else
            expectErrorJson(e.text, "", FT_EXTRACT_MARK_ERROR, true);
    }
    Event s = b.await(b.search("nul:9,41"));
    EXPECT_EQ(s.kind, CallbackEvent::Search);
    EXPECT_EQ(s.code, FT_EXTRACT_FAILED) << s.text;
    // A download format whose text starts with a NUL reaches the host empty: a failure.
    Event f = b.await(WorkImplement::instance()->parseUrl(2, "nul:", 720, "", "", "", "", true, "P9"));
    EXPECT_EQ(f.kind, CallbackEvent::Remote);
    EXPECT_EQ(f.code, FT_EXTRACT_REQUEST_FAILED);
    EXPECT_EQ(f.text, "P9");
}

TEST(PythonBridge, HundredsOfTasksLeaveNoPythonObjectsBehind) {
    // A reference the bridge fails to drop keeps a Python object alive per task; the live
    // object count after a few hundred tasks of every kind and outcome shows it. (The fake's
    // error-file writes are left out: Python's file objects add a few objects of their own
    // now and then; the bridge reads that file without Python.)
    Bridge b;
    auto w = WorkImplement::instance();
    auto round = [&] {
        std::vector<int> ids;
        for (const char* url : {"len:40", "raise:boom", "none:", "number:", "nul:30,5", "bad \xff url"})
            ids.push_back(b.parse(url));
        ids.push_back(b.search("len:25"));
        for (const char* source : {"ok", "empty:", "none:", "raise:x"})
            ids.push_back(w->parseUrl(2, source, 720, "", "", "", "", true, "P"));
        for (int id : ids) EXPECT_TRUE(ftx::waitForAnswer(id, 60000)) << id;
        return int(ids.size());
    };
    // Live objects less one per scripts-folder entry, which every run appends to sys.path.
    auto liveObjects = [&] {
        Json::Value v = json(b.await(b.parse("blocks:")).text);
        return v["blocks"].asInt64() - v["path"].asInt64();
    };
    // Caches and first-use state (the count's own included) fill up first.
    for (int i = 0; i < 10; ++i) round();
    liveObjects();
    const int64_t before = liveObjects();
    int tasks = 0;
    while (tasks < 400) tasks += round();
    const int64_t after = liveObjects();
    // One object kept by one kind of task in every round would add tasks / 11.
    EXPECT_LT(after - before, tasks / 26) << before << " live objects before " << tasks << " tasks, "
                                          << after << " after";
}

TEST(PythonBridge, FailuresReadTheErrorFile) {
    Bridge b;
    int limited = b.parse("err:ERROR: Unable to download: HTTP Error 429: Too Many Requests");
    int first = b.parse("err:first failure");
    int second = b.parse("err:second \xc3\xa9 failure");
    int raised = b.parse("raise:boom");
    int none = b.parse("none:");
    int number = b.parse("number:");
    Event e = b.await(limited);
    EXPECT_EQ(e.code, FT_EXTRACT_TOO_MANY);
    EXPECT_EQ(e.text, "err:ERROR: Unable to download: HTTP Error 429: Too Many Requests");
    Event f = b.await(first), s = b.await(second);
    EXPECT_EQ(f.code, FT_EXTRACT_FAILED);
    expectErrorJson(f.text, "first failure", FT_EXTRACT_MARK_ERROR, true);
    expectErrorJson(s.text, "second \xc3\xa9 failure", FT_EXTRACT_MARK_ERROR, true);
    EXPECT_NE(f.text, s.text);
    for (int id : {raised, none, number}) {
        Event x = b.await(id);
        EXPECT_EQ(x.code, FT_EXTRACT_FAILED) << id;
        expectErrorJson(x.text, "", FT_EXTRACT_MARK_ERROR, true);  // the error file was deleted and not rewritten
    }
}

TEST(PythonBridge, SearchesAnswerThroughTheSearchCallback) {
    Bridge b;
    int ok = b.search("len:30");
    Event e = b.await(ok);
    EXPECT_EQ(e.kind, CallbackEvent::Search);
    EXPECT_EQ(e.code, FT_EXTRACT_OK);
    int bad = b.search("err:no results");
    e = b.await(bad);
    EXPECT_EQ(e.kind, CallbackEvent::Search);
    EXPECT_EQ(e.code, FT_EXTRACT_FAILED);
    expectErrorJson(e.text, "no results", FT_EXTRACT_MARK_ERROR, false);
    int limited = b.search("err:xx HTTP Error 429 yy");
    e = b.await(limited);
    EXPECT_EQ(e.code, FT_EXTRACT_TOO_MANY);
    EXPECT_EQ(e.text, "err:xx HTTP Error 429 yy");
}

TEST(PythonBridge, TextsThatAreNotUtf8FailLikeAnyCall) {
    Bridge b;
    int page = b.parse("bad \xff\xfe url", "\xc3");
    int keyword = b.search("\xc3(");
    int formats = b.m->addParseDownloadTask(WorkImplement::instance()->newId(), "{\"sourceUrl\":\"\xff\"}", "P1");
    Event e = b.await(page);
    EXPECT_EQ(e.code, FT_EXTRACT_FAILED);
    expectErrorJson(e.text, "", FT_EXTRACT_MARK_ERROR, true);
    e = b.await(keyword);
    EXPECT_EQ(e.kind, CallbackEvent::Search);
    EXPECT_EQ(e.code, FT_EXTRACT_FAILED);
    e = b.await(formats);
    EXPECT_EQ(e.kind, CallbackEvent::Remote);
    EXPECT_EQ(e.code, FT_EXTRACT_REQUEST_FAILED);
    EXPECT_EQ(e.text, "P1");
    EXPECT_EQ(b.await(b.parse("len:23")).code, FT_EXTRACT_OK);
}

TEST(PythonBridge, ArgumentsAndFilesReachTheModule) {
    // A data root with a quote and a backslash: the scripts folder still reaches sys.path.
    Bridge b(ftx::FakeModule(), true, "ft-it's\\dir");
    WorkImplement::instance()->setProxyServer("http://127.0.0.1:3128", "user:secret");
    std::string results = b.m->resultsDir();
    ftx::writeFile(results + "parse.json", "old");
    ftx::writeFile(results + "parse_err.json", "old");
    int id = b.parse("args:1", "SID=abc");
    Json::Value v = json(b.await(id).text);
    EXPECT_EQ(v["url"].asString(), "args:1");
    EXPECT_EQ(v["proxy"].asString(), "http://127.0.0.1:3128");
    EXPECT_EQ(v["cookies"].asString(), "SID=abc");
    EXPECT_EQ(v["rf"].asString(), results + "parse.json");
    EXPECT_EQ(v["ef"].asString(), results + "parse_err.json");
    EXPECT_FALSE(v["rf_exists"].asBool());
    EXPECT_FALSE(v["ef_exists"].asBool());
    // Every run appends the scripts folder again: site-list task, then these two parses.
    int again = b.parse("args:2");
    v = json(b.await(again).text);
    int count = 0;
    for (const auto& p : v["path"]) count += p.asString() == b.m->scriptsDir();
    EXPECT_EQ(count, 3);
    int s = b.search("args:3");
    v = json(b.await(s).text);
    EXPECT_EQ(v["rf"].asString(), results + "parse_search.json");
    EXPECT_EQ(v["ef"].asString(), results + "parse_search_err.json");
}

TEST(PythonBridge, DownloadFormatRequests) {
    Bridge b;
    WorkImplement::instance()->setProxyServer("http://127.0.0.1:8080", "");
    auto w = WorkImplement::instance();
    int direct = w->parseUrl(2, "https://site/v", 1080, "srt", "en", "/save", "/c.txt", false, "P0");
    int request = w->requestFromRemoteWwebServer("https://site/a\"quality*320k\"type*music\"param*P2", "/c2.txt");
    int empty = w->parseUrl(1, "empty:", 128, "", "", "", "", true, "P3");
    int none = w->parseUrl(1, "none:", 128, "", "", "", "", true, "P4");
    int raised = w->parseUrl(1, "raise:x", 128, "", "", "", "", true, "P5");
    Event e = b.await(direct);
    EXPECT_EQ(e.kind, CallbackEvent::Remote);
    EXPECT_EQ(e.code, FT_EXTRACT_OK);
    Json::Value v = json(e.text);
    EXPECT_EQ(v["task"]["filetpye"].asInt(), 2);
    EXPECT_EQ(v["task"]["quality"].asInt(), 1080);
    EXPECT_EQ(v["task"]["subtitleFormat"].asString(), "srt");
    EXPECT_EQ(v["task"]["cookiesfile"].asString(), "/c.txt");
    EXPECT_FALSE(v["task"]["usehightquality"].asBool());
    EXPECT_EQ(v["proxy"].asString(), "http://127.0.0.1:8080");
    EXPECT_TRUE(boost::algorithm::ends_with(v["rf"].asString(), "results/parsedownload.json"));
    EXPECT_TRUE(boost::algorithm::ends_with(v["ef"].asString(), "results/parsedownload_err.json"));
    v = json(b.await(request).text);
    EXPECT_EQ(v["task"]["filetpye"].asInt(), 1);
    EXPECT_EQ(v["task"]["quality"].asInt(), 320);
    EXPECT_EQ(v["task"]["subtitleFormat"].asString(), "vtt");
    EXPECT_EQ(v["task"]["savelocation"].asString(), "");
    EXPECT_TRUE(v["task"]["usehightquality"].asBool());
    EXPECT_EQ(v["task"]["param"].asString(), "P2");
    EXPECT_EQ(v["task"]["cookiesfile"].asString(), "/c2.txt");
    struct {
        int id;
        const char* param;
    } failed[] = {{empty, "P3"}, {none, "P4"}, {raised, "P5"}};
    for (auto& f : failed) {
        Event x = b.await(f.id);
        EXPECT_EQ(x.kind, CallbackEvent::Remote);
        EXPECT_EQ(x.code, FT_EXTRACT_REQUEST_FAILED);
        EXPECT_EQ(x.text, f.param);
    }
}

TEST(PythonBridge, ModuleWithoutGetDefaultParamsReportsInitFailure) {
    ftx::FakeModule fake;
    fake.getDefaultParams = false;
    Bridge b(fake);
    Event siteList = b.await(-1);
    EXPECT_EQ(siteList.kind, CallbackEvent::Parse);
    EXPECT_EQ(siteList.code, FT_EXTRACT_OK);
    expectErrorJson(siteList.text, "init failed", FT_EXTRACT_MARK_INIT_FAILED, true);
    int page = b.parse("len:30");
    int keyword = b.search("len:30");
    int formats = WorkImplement::instance()->parseUrl(2, "x", 720, "", "", "", "", true, "P");
    for (int id : {page, keyword, formats}) {
        Event e = b.await(id);
        EXPECT_EQ(e.code, FT_EXTRACT_OK);
        expectErrorJson(e.text, "init failed", FT_EXTRACT_MARK_INIT_FAILED, true);
        EXPECT_EQ(e.kind, id == keyword ? CallbackEvent::Search : CallbackEvent::Parse) << id;
    }
}

TEST(PythonBridge, MissingModuleIsRetriedOnEveryRun) {
    Bridge b(ftx::FakeModule(), true, "ft-bridge", false);
    Event siteList = b.await(-1);
    expectErrorJson(siteList.text, "init failed", FT_EXTRACT_MARK_INIT_FAILED, true);
    Event e = b.await(b.parse("len:30"));
    EXPECT_EQ(e.code, FT_EXTRACT_OK);
    expectErrorJson(e.text, "init failed", FT_EXTRACT_MARK_INIT_FAILED, true);
    b.data.writeTavolin(ftx::FakeModule().source());
    e = b.await(b.parse("len:30"));
    EXPECT_EQ(e.code, FT_EXTRACT_OK);
    EXPECT_EQ(e.text, std::string(30, 'x'));
}

TEST(PythonBridge, ParseThatIsNotCallable) {
    ftx::FakeModule fake;
    fake.parse = false;
    fake.parseNotCallable = true;
    Bridge b(fake);
    Event e = b.await(b.parse("len:30"));
    EXPECT_EQ(e.code, FT_EXTRACT_OK);
    expectErrorJson(e.text, "init failed", FT_EXTRACT_MARK_INIT_FAILED, true);
    e = b.await(WorkImplement::instance()->parseUrl(2, "x", 720, "", "", "", "", true, "P"));
    EXPECT_EQ(e.kind, CallbackEvent::Remote);
    EXPECT_EQ(e.code, FT_EXTRACT_OK);
}

// The first task of queue A is the update: held here for ms by its first download (the
// CA bundle); its last download is the version file.
void slowUpdate(ftest::TestServer& server, int ms) {
    ftest::trustCa(server.caFile());
    server.route("/ca/cacert.pem", {ftest::Reply().delayMs(ms).status(404), ftest::Reply().status(404)});
    setenv("FERROTUNE_UPDATE_URL", server.httpsUrl("").c_str(), 1);
}

TEST(PythonBridge, SearchesAndDownloadFormatsWaitForTheFirstTask) {
    // Searches and formats answer only after the update has fetched its version file.
    ftest::TestServer server;
    slowUpdate(server, 800);
    // Set once, before any callback, and never reset: callbacks of other workers may still
    // run it. After the first search it only reads the shared count.
    auto versionFetchesAtAnswer = std::make_shared<std::atomic<int>>(-1);
    ftest::TestServer* log = &server;
    ftx::recorder().setHook([versionFetchesAtAnswer, log](const Event& e) {
        if (e.kind == CallbackEvent::Search && *versionFetchesAtAnswer < 0)
            *versionFetchesAtAnswer = int(log->requests("/youtube-dl/version.json").size());
    });
    Bridge b(ftx::FakeModule(), false);
    EXPECT_FALSE(b.m->isRunning());
    int keyword = b.search("len:30");
    int formats = WorkImplement::instance()->parseUrl(2, "x", 720, "", "", "", "", true, "P");
    b.await(keyword);
    b.await(formats);
    // The hook runs after the event is recorded (and the await woken): wait for its count.
    EXPECT_TRUE(ftest::waitUntil([&] { return *versionFetchesAtAnswer >= 0; }, 15000, 2));
    int versionFetches = int(server.requests("/youtube-dl/version.json").size());
    EXPECT_GT(versionFetches, 0);
    EXPECT_EQ(*versionFetchesAtAnswer, versionFetches);
}

TEST(PythonBridge, OnlyTheNewestWaitingSearchRuns) {
    Bridge b;
    int running = b.search("sleep:0.8");
    ftest::waitUntil([&] { return !b.m->hasLiveTask(running); }, 2000, 5);
    ASSERT_FALSE(b.m->hasLiveTask(running));  // worker B has taken it
    int s2 = b.search("len:31");
    int s3 = b.search("len:32");
    EXPECT_FALSE(b.m->hasLiveTask(s2));
    int s4 = b.search("len:33");
    EXPECT_FALSE(b.m->hasLiveTask(s3));
    EXPECT_TRUE(b.m->hasLiveTask(s4));
    EXPECT_EQ(b.await(s4).text, std::string(33, 'x'));
    EXPECT_EQ(b.await(running).code, FT_EXTRACT_OK);
    platform::sleepMs(100);
    EXPECT_EQ(ftx::answerCount(s2), 0);
    EXPECT_EQ(ftx::answerCount(s3), 0);
}

TEST(PythonBridge, CancelledTasksEndSilently) {
    Bridge b;
    std::string mark = b.data.root + "/started";
    int runningParse = b.parse("mark:" + mark + "|0.6");
    int queuedParse = b.parse("len:30");
    ftest::waitUntil([&] { return fs::exists(mark); }, 2000, 5);
    ASSERT_TRUE(fs::exists(mark));
    EngineParts::get().cancelExtractorTask(runningParse);
    b.m->cancelTask(queuedParse);
    b.m->cancelTask(987654);  // nothing holds it
    int after = b.parse("len:25");
    EXPECT_EQ(b.await(after).code, FT_EXTRACT_OK);
    EXPECT_EQ(ftx::answerCount(runningParse), 0);
    EXPECT_EQ(ftx::answerCount(queuedParse), 0);

    // A search that worker B has begun is out of reach of a cancel.
    std::string searchMark = b.data.root + "/search-started";
    int runningSearch = b.search("mark:" + searchMark + "|0.3");
    ftest::waitUntil([&] { return fs::exists(searchMark); }, 2000, 5);
    b.m->cancelTask(runningSearch);
    EXPECT_EQ(b.await(runningSearch).code, FT_EXTRACT_OK);
}

TEST(PythonBridge, WorkerSurvivesAThrowingCallback) {
    Bridge b;
    static std::atomic<int> throwing{0}, thrown{0};
    ftx::recorder().setHook([](const Event& e) {
        if (e.id != throwing) return;
        ++thrown;
        throw std::runtime_error("host callback failed");
    });
    throwing = b.parse("sleep:0.2");  // still running when the id is known
    b.await(throwing);
    Event e = b.await(b.parse("len:31"));
    ftx::recorder().setHook(nullptr);
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(e.code, FT_EXTRACT_OK);
}

TEST(PythonBridge, ClearedRunFlagServesOneMoreTask) {
    Bridge b;
    // Worker A must be past the site-list task that follows the update (that task would
    // otherwise be the one more task it serves), and back waiting on its queue.
    b.settle(b.parse("len:30"));
    b.m->clearRunFlag();
    EXPECT_FALSE(b.m->isRunning());
    int last = b.parse("len:30");
    EXPECT_EQ(b.await(last).code, FT_EXTRACT_OK);
    int unserved = b.parse("len:30");
    platform::sleepMs(300);
    EXPECT_EQ(ftx::answerCount(unserved), 0);
}

TEST(PythonBridge, ClearedRunFlagEndsSearchAndFormatWorkersAfterOneMoreTask) {
    Bridge b;
    auto w = WorkImplement::instance();
    // Workers B and C must be past their start gate (serving their queues) first: one
    // that has not reached it yet when the flag is cleared serves nothing at all.
    b.settle(b.search("len:30"));
    b.settle(w->parseUrl(2, "x", 720, "", "", "", "", true, "P"));
    b.m->clearRunFlag();
    int search = b.search("len:30");
    int formats = w->parseUrl(2, "x", 720, "", "", "", "", true, "P");
    EXPECT_EQ(b.await(search).code, FT_EXTRACT_OK);
    EXPECT_EQ(b.await(formats).code, FT_EXTRACT_OK);
    int unservedSearch = b.search("len:30");
    int unservedFormats = w->parseUrl(2, "x", 720, "", "", "", "", true, "P");
    platform::sleepMs(300);
    EXPECT_EQ(ftx::answerCount(unservedSearch), 0);
    EXPECT_EQ(ftx::answerCount(unservedFormats), 0);
}

TEST(PythonBridge, RunFlagClearedDuringTheFirstTaskIsSetAgainWhenItEnds) {
    ftest::TestServer server;
    slowUpdate(server, 800);
    Bridge b(ftx::FakeModule(), false);
    b.m->clearRunFlag();  // the update is still running
    ftest::waitUntil([&] { return b.m->isRunning(); }, 20000, 5);
    EXPECT_TRUE(b.m->isRunning());
    EXPECT_EQ(b.await(b.search("len:30")).code, FT_EXTRACT_OK);
    EXPECT_EQ(b.await(b.parse("len:30")).code, FT_EXTRACT_OK);
}

TEST(PythonRuntime, StartIsCheckedBeforeItIsTried) {
    ftx::DataRoot data;
    auto m = RunPythonManage::instance();
    m->setPaths(data.root);
    EXPECT_FALSE(YoutubePythonTask::initPython());  // nothing installed
    // A runtime without its encodings would fail to start, for good: it is not tried.
    fs::create_directories(data.quenby() + "python3/lib");
    ftx::writeFile(data.quenby() + "python3/lib/os.py", "");
    EXPECT_FALSE(YoutubePythonTask::initPython());
    EXPECT_FALSE(YoutubePythonTask::pythonStarted());
    fs::remove_all(data.quenby() + "python3");
    data.layRuntime();
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { started += YoutubePythonTask::initPython() ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(started, 4);
    EXPECT_TRUE(YoutubePythonTask::pythonStarted());
    EXPECT_FALSE(PyGILState_Check());  // the starting thread kept no hold on the runtime
}

TEST(PythonRuntime, WaitingArchiveKeepsTheRuntimeStopped) {
    ftx::DataRoot data;
    data.layRuntime();
    ftx::writeFile(data.quenby() + "python3.zip", "waiting");
    RunPythonManage::checkUpdateYoutbueDl(data.root);
    EXPECT_FALSE(YoutubePythonTask::pythonStarted());
}

}  // namespace
