// Search suggestions against a loopback HTTPS stand-in of the service: the keyword's
// encoding, the request target, the reply shapes, and the dropping of waiting work on the
// one suggestion worker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "interface/ferrotune.h"
#include "suggest/Associate.h"
#include "support/CallbackRecorder.h"
#include "support/TestServer.h"
#include "support/Wait.h"

using ftest::Reply;

namespace {

// Letters, digits and '-' only in both values, since target() splices them into the request target
// without encoding them.
const char kTok[] = "Tok-0123456789abcdefXYZ";
const char kGbg[] = "gbg0123456789abcdefghijklmnopqr";

// The associate and history answers to id, in order.
std::vector<std::string> answers(int id) {
    std::vector<std::string> out;
    // Both kinds are kept, so an answer of the wrong kind or a second answer shows up when a test
    // compares the whole list.
    for (const auto& e : ftest::CallbackRecorder::install().events())
        if (e.id == id && (e.kind == ftest::CallbackEvent::Associate || e.kind == ftest::CallbackEvent::AssociateHistory))
            out.push_back(e.text);
    return out;
}

bool answered(int id) { return !answers(id).empty(); }

// Runs only the encoder: the Associate gets an empty task pointer and is never handed to the
// worker. target() uses this too, so the request tests alone would not notice a wrong encoding;
// the fixed table in SuggestKeyword pins it.
std::string encode(const std::string& keyword) {
    Associate a{boost::shared_ptr<PerformTask>()};
    a.setKeyword(keyword.c_str());
    return a.encodedQuery();
}

// The request target the service must see for a keyword, built here from the fixed key list.
std::string target(const std::string& keyword) {
    // Compared as one whole string, so the order of the keys and the escapes within them count as
    // well as the values.
    return std::string("/complete/search?client=youtube&hl=en&gl=gb&sugexp=psrt2_3e%2Cytpso.bo.me%3D1"
                       "%2Cytpso.bo.rm%3D4%2Cytpso.bo.wc%3D5%2Cytpso.bo.fp%3D1.07%2Cytpso.bo.rp%3D1.57"
                       "%2Ccfro%3D1%2Cytpso.bo.me%3D0&gs_rn=64&gs_ri=youtube&tok=") +
           kTok + "&ds=yt&cp=6&gs_id=fl&gs_gbg=" + kGbg + "&q=" + encode(keyword);
}

class Suggest : public ::testing::Test {
protected:
    void SetUp() override {
        ftest::trustCa(server.caFile());
        // The port belongs to this test's server; the final 1 makes setenv replace an address left
        // by an earlier test.
        setenv("FERROTUNE_SUGGEST_HOST", ("127.0.0.1:" + std::to_string(server.httpsPort())).c_str(), 1);
        setenv("FERROTUNE_SUGGEST_TOK", kTok, 1);
        setenv("FERROTUNE_SUGGEST_GBG", kGbg, 1);
        ftest::CallbackRecorder::install();
    }
    // Requests the service saw for keyword.
    int seen(const std::string& keyword) {
        // An exact match on the still encoded path: a request whose target differs in one
        // character counts as not seen.
        int n = 0;
        for (const auto& r : server.requests())
            if (r.path == target(keyword)) ++n;
        return n;
    }
    // associate(keyword), returning once the service has its request.
    int sent(const std::string& keyword) {
        // Counted before the call, so that a keyword asked for earlier does not satisfy the wait
        // at once.
        const int before = seen(keyword);
        const int id = associate(keyword.c_str());
        // Once its request is out, the work is no longer waiting and a later keyword cannot drop
        // it. On a timeout the test is marked failed but the id is still returned.
        EXPECT_TRUE(ftest::waitUntil([&] { return seen(keyword) > before; }, 20000)) << keyword;
        return id;
    }
    // A fresh server for each test, so its request log starts empty.
    ftest::TestServer server;
};

TEST(SuggestKeyword, EncodesReservedCharactersAndHighBytes) {
    // Encoding goes byte by byte with upper-case hex: the three bytes E4 BD A0 become %E4%BD%A0. A
    // space becomes %20, not '+', and a literal '+' becomes %2B.
    const struct {
        const char* keyword;
        const char* query;
    } cases[] = {
        {"a b,c+d", "a%20b%2Cc%2Bd"},
        {"50% off#1", "50%25%20off%231"},
        {"\xE4\xBD\xA0", "%E4%BD%A0"},
        {"x/y?z&k=v", "x%2Fy%3Fz%26k%3Dv"},
        {".-_~*'\"Az09", ".-_~*'\"Az09"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.keyword), c.query) << c.keyword;
}

// Only the JSONP wrapper is stripped: its opening and the one ')' that ends the body.
TEST(SuggestReply, ParenthesesInsideTheTextsStay) {
    // The second body ends in ");" and a line break, the third has no wrapper at all and the
    // fourth lacks the closing parenthesis. Cutting at the first ')' would already break the text
    // ":)".
    const struct {
        const char* body;
        const char* json;
    } cases[] = {
        {"window.google.ac.h([\"n\",[[\"new music (live)\",0],[\"x\"]]])", "[ \"new music (live)\", \"x\" ]\n"},
        {"window.google.ac.h([\"n\",[[\":)\"],[\"(:\"],[\"))\"]]]);\r\n", "[ \":)\", \"(:\", \"))\" ]\n"},
        {"[\"n\",[[\"no wrapper)\"]]]", "[ \"no wrapper)\" ]\n"},
        {"window.google.ac.h([\"n\",[[\"unclosed\"]]]", "[ \"unclosed\" ]\n"},
    };
    for (const auto& c : cases) {
        std::string json;
        EXPECT_TRUE(Associate::parseReply(c.body, json)) << c.body;
        EXPECT_EQ(json, c.json) << c.body;
    }
}

TEST_F(Suggest, RequestTargetAndStyledSuggestions) {
    const std::string keyword = "a b,\xC3\xA9";
    // Only the first element of each inner array is a suggestion. The bare string "skip" and the
    // empty array yield nothing, and the object after the list is ignored.
    server.route(target(keyword),
                 Reply().body("window.google.ac.h([\"a b\",[[\"a b c\",0,[512]],[\"a (b) x\",0],\"skip\",[]],"
                              "{\"k\":\"1\"}])"));
    const int id = associate(keyword.c_str());
    ASSERT_TRUE(ftest::waitUntil([&] { return answered(id); }, 20000));
    // Only the wrapper's parenthesis goes; the one inside a suggestion stays.
    EXPECT_EQ(answers(id), std::vector<std::string>{"[ \"a b c\", \"a (b) x\" ]\n"});
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, target(keyword));
    EXPECT_EQ(log[0].header("Content-type"), "application/json");
    EXPECT_TRUE(log[0].tls);
}

TEST_F(Suggest, ReplyShapes) {
    // What decides is whether the body parses as JSON: the HTML page and the empty body get no
    // answer, while the error object sent with status 500 parses but holds no suggestions and
    // gives null.
    const struct {
        const char* keyword;
        Reply reply;
        const char* answer;  // nullptr: no callback
    } cases[] = {
        {"plain", Reply().body("[\"plain\",[[\"plain one\"],[\"plain two\",1]]]"), "[ \"plain one\", \"plain two\" ]\n"},
        {"empty", Reply().body("window.google.ac.h([\"empty\",[]])"), "null\n"},
        {"flat", Reply().body("window.google.ac.h([\"flat\",\"x\"])"), "null\n"},
        {"html", Reply().body("<html><body>Error</body></html>"), nullptr},
        {"nothing", Reply().body(""), nullptr},
        {"broken", Reply().status(500).body("{\"error\":{\"code\":500}}"), "null\n"},
    };
    std::vector<int> ids;
    for (const auto& c : cases) server.route(target(c.keyword), c.reply);
    // sent() rather than associate(): queued back to back, each new keyword would drop the one
    // still waiting before it.
    for (const auto& c : cases) ids.push_back(sent(c.keyword));
    // One worker serves in order: once the last one is answered, every earlier one has run.
    server.route(target("last"), Reply().body("[\"last\",[[\"end\"]]]"));
    const int last = associate("last");
    ASSERT_TRUE(ftest::waitUntil([&] { return answered(last); }, 20000));
    for (size_t i = 0; i < ids.size(); ++i) {
        if (cases[i].answer)
            EXPECT_EQ(answers(ids[i]), std::vector<std::string>{cases[i].answer}) << cases[i].keyword;
        else
            EXPECT_FALSE(answered(ids[i])) << cases[i].keyword;
    }
}

TEST_F(Suggest, NewKeywordDropsWaitingWork) {
    // The delay keeps the worker busy while the next four calls queue up behind it.
    server.route(target("slow"), Reply().delayMs(1500).body("[\"slow\",[[\"slow one\"]]]"));
    for (const char* k : {"k1", "k2", "k3"}) server.route(target(k), Reply().body(std::string("[\"q\",[[\"") + k + "\"]]]"));
    const int slow = sent("slow");
    const int history = associateHistory();
    const int first = associate("k1");
    const int second = associate("k2");
    const int third = associate("k3");
    EXPECT_TRUE(first > slow && second > first && third > second && history > slow);
    ASSERT_TRUE(ftest::waitUntil([&] { return answered(third); }, 20000));
    EXPECT_EQ(answers(third), std::vector<std::string>{"[ \"k3\" ]\n"});
    // A request already running is not dropped; its answer still arrives.
    EXPECT_EQ(answers(slow), std::vector<std::string>{"[ \"slow one\" ]\n"});
    EXPECT_FALSE(answered(first));
    EXPECT_FALSE(answered(second));
    // Waiting history reports are dropped by a new keyword too, not only waiting suggestions.
    EXPECT_FALSE(answered(history));
    // The dropped keywords were never sent at all, rather than sent and left unanswered.
    EXPECT_EQ(seen("k1") + seen("k2"), 0);
}

// Stays last in the file: terminationAll stops the worker for the rest of the process, so a later
// test would get no answers.
TEST_F(Suggest, StoppedWorkerAnswersNothing) {
    server.route(target("after"), Reply().body("[\"q\",[[\"x\"]]]"));
    terminationAll();
    const int id = associate("after");
    EXPECT_GT(id, 0);
    // Either an answer or a request would end the wait early, so passing takes the full 1500 ms.
    EXPECT_FALSE(ftest::waitUntil([&] { return answered(id) || seen("after") > 0; }, 1500));
}

}  // namespace
