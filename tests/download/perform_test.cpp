// Remote requests end to end: performRemoteUrl through the facade's pool and its callback,
// against the loopback servers; TLS trust; the proxy; the request client's safety rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <cstdlib>
#include <mutex>

#include "download/DownloadManage.h"
#include "download/http/CurlClientPerform.h"
#include "download/http/PerformTask.h"
#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "platform/platform.h"
#include "support/CallbackRecorder.h"
#include "support/TestServer.h"

using ftest::CallbackEvent;
using ftest::Reply;

namespace {

const char kJsonType[] = "application/json";

// One number carries both outcomes: the HTTP status when a response arrived (200, 404, 407), or
// the libcurl error code when the transfer itself failed (7, 47, 60).
struct Answer {
    int status = -1;
    std::string body;
};

// performRemoteUrl, then its callback (bounded wait).
Answer remote(const std::string& url, const std::string& data, bool post) {
    // The recorder is fetched before the request starts, because the callback may arrive from a
    // pool thread at once.
    auto& rec = ftest::CallbackRecorder::install();
    const int id = performRemoteUrl(url.c_str(), data.c_str(), post);
    CallbackEvent e{CallbackEvent::Perform};
    // gtest's ASSERT macros need a function returning void, so a timeout only records a failure
    // here, and the caller's own checks still run on whatever e holds.
    EXPECT_TRUE(rec.waitForEvent(CallbackEvent::Perform, id, 20000, &e)) << url;
    return Answer{e.status, e.text};
}

// A loopback port that nothing listens on.
int closedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the value initialisation, so bind lets the kernel pick a free port
    // and getsockname reads back which one. There is no listen, and the socket is closed again, so
    // a connection to that port is refused.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// gtest builds a new fixture object for each test, so routes and logs start empty. The proxy
// setting does not live in the fixture: a test that changes it must set it back to "" before it
// ends.
class Perform : public ::testing::Test {
protected:
    void SetUp() override {
        ftest::trustCa(srv.caFile());
        WorkImplement::instance();
    }
    ftest::TestServer srv;
};

}  // namespace

TEST_F(Perform, GetAndPostAsTheServerSawThem) {
    srv.route("/r", Reply().body("hello").header("Content-Type", "text/plain"));
    struct Case {
        std::string data;
        bool post;
        std::string method;
        std::string body;
    } cases[] = {
        {"", false, "GET", ""},
        {"{\"k\":1}", false, "GET", ""},     // a GET never sends the data
        {"{\"k\":1}", true, "POST", "{\"k\":1}"},  // posted unchanged, not wrapped
        {"x", true, "POST", ""},             // under 2 characters: an explicit empty body
        {"", true, "POST", ""},
    };
    for (const auto& c : cases) {
        // The log is cleared for each case, so the size check below counts this case's request
        // alone.
        srv.clearLog();
        Answer a = remote(srv.httpUrl("/r"), c.data, c.post);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "hello");
        auto reqs = srv.requests("/r");
        ASSERT_EQ(reqs.size(), 1u) << c.method << " " << c.data;
        EXPECT_EQ(reqs[0].method, c.method);
        EXPECT_EQ(reqs[0].body, c.body);
        // The JSON content type is expected on the GET cases too, although they carry no body.
        EXPECT_EQ(reqs[0].header("Content-type"), kJsonType);
        EXPECT_EQ(reqs[0].header("User-Agent"), CurlClientBaseImplement::kDefaultUserAgent);
        // For the short inputs this demands an explicit "Content-Length: 0", not a missing header;
        // for {"k":1} it is 7.
        if (c.post) {
            EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(c.body.size()));
        }
    }
}

TEST_F(Perform, ErrorStatusesAndTransferErrors) {
    srv.route("/missing", Reply().status(404).body("no such page"));
    // An HTTP error is a completed transfer: its status and its page both reach the callback,
    // unlike the refused connection below, which has a code and no body.
    Answer a = remote(srv.httpUrl("/missing"), "", false);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "no such page");

    Answer refused = remote("http://127.0.0.1:" + std::to_string(closedPort()) + "/", "", false);
    EXPECT_EQ(refused.status, 7);  // CURLE_COULDNT_CONNECT
    EXPECT_EQ(refused.body, "");
}

TEST_F(Perform, RedirectsOnlyToHttpAndHttps) {
    srv.route("/to-ok", Reply::redirect(srv.httpUrl("/ok")));
    srv.route("/ok", Reply().body("arrived"));
    srv.route("/to-file", Reply::redirect("file:///etc/hostname"));
    srv.route("/loop", Reply::redirect(srv.httpUrl("/loop")));

    Answer ok = remote(srv.httpUrl("/to-ok"), "", false);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "arrived");

    Answer file = remote(srv.httpUrl("/to-file"), "", false);
    EXPECT_EQ(file.status, 1);  // CURLE_UNSUPPORTED_PROTOCOL: the file is never read

    Answer loop = remote(srv.httpUrl("/loop"), "", false);
    EXPECT_EQ(loop.status, 47);  // CURLE_TOO_MANY_REDIRECTS after 5
    // The first request plus five followed redirects make 6; the redirect in the sixth answer is
    // the one refused.
    EXPECT_EQ(srv.stats("/loop").count, 6);

    // The port belongs to the live HTTP server, so the error must come from the scheme and not
    // from a refused connection, which would give 7.
    Answer scheme = remote("ftp://127.0.0.1:" + std::to_string(srv.httpPort()) + "/", "", false);
    EXPECT_EQ(scheme.status, 1);
}

TEST_F(Perform, TlsTrustsTheTestCaAndRefusesAnUnknownOneOnce) {
    srv.route("/secure", Reply().body("tls ok"));
    Answer ok = remote(srv.httpsUrl("/secure"), "", false);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "tls ok");

    ftest::TestServer stranger;  // its own CA, which nobody trusts
    stranger.route("/secure", Reply().body("should not arrive"));
    Answer bad = remote(stranger.httpsUrl("/secure"), "", false);
    EXPECT_EQ(bad.status, 60);  // CURLE_PEER_FAILED_VERIFICATION
    EXPECT_EQ(bad.body, "");
    // The handshake fails before any HTTP request is sent, so the route sees nothing while the
    // listener still counts one connection.
    EXPECT_EQ(stranger.stats("/secure").count, 0);
    EXPECT_EQ(stranger.connections()["https"].asInt(), 1);  // no retry, verified or not
}

TEST_F(Perform, ProxyWithAndWithoutCredentials) {
    srv.route("/p", Reply().body("via proxy"));

    setProxyServer(srv.proxyUrl().c_str(), "");
    Answer plain = remote(srv.httpUrl("/p"), "", false);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "via proxy");
    Answer tunnel = remote(srv.httpsUrl("/p"), "", false);
    EXPECT_EQ(tunnel.status, 200);
    auto seen = srv.proxyRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, srv.httpUrl("/p"));
    // For https the proxy is asked only for a tunnel, so the logged target is host and port,
    // without scheme or path.
    EXPECT_EQ(seen[1].method, "CONNECT");
    EXPECT_EQ(seen[1].target, "127.0.0.1:" + std::to_string(srv.httpsPort()));
    EXPECT_FALSE(seen[0].authSent);

    srv.requireProxyAuth("alice:s3cret");
    // Clearing the log also resets the route counts, so the 0 below shows that the denied request
    // stopped at the proxy.
    srv.clearLog();
    Answer denied = remote(srv.httpUrl("/p"), "", false);
    EXPECT_EQ(denied.status, 407);
    EXPECT_EQ(srv.stats("/p").count, 0);

    std::mutex m;
    std::vector<std::string> lines;
    // Log lines may come from worker threads, hence the lock. The hook holds references to m and
    // lines, so it must be removed before they go out of scope.
    platform::setDebugHook([&](const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(s);
    });
    setProxyServer(srv.proxyUrl().c_str(), "alice:s3cret");
    Answer allowed = remote(srv.httpUrl("/p"), "", false);
    EXPECT_EQ(allowed.status, 200);
    Answer allowedTls = remote(srv.httpsUrl("/p"), "", false);
    EXPECT_EQ(allowedTls.status, 200);
    platform::setDebugHook(nullptr);
    seen = srv.proxyRequests();
    ASSERT_GE(seen.size(), 3u);
    // Counting from the end picks the GET and the CONNECT made with credentials, after the denied
    // request from before.
    EXPECT_EQ(seen[seen.size() - 2].auth, "alice:s3cret");
    EXPECT_EQ(seen.back().auth, "alice:s3cret");
    for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;

    // An empty proxy text means no proxy, also when the environment names one.
    setenv("http_proxy", srv.proxyUrl().c_str(), 1);
    // libcurl reads http_proxy in lower case only, while the https variable works in either case.
    setenv("HTTPS_PROXY", srv.proxyUrl().c_str(), 1);
    setProxyServer("", "");
    srv.clearLog();
    Answer direct = remote(srv.httpUrl("/p"), "", false);
    EXPECT_EQ(direct.status, 200);
    EXPECT_TRUE(srv.proxyRequests().empty());
    // The environment belongs to the whole process, so later tests would inherit these variables.
    unsetenv("http_proxy");
    unsetenv("HTTPS_PROXY");
}

TEST_F(Perform, ResponseBodyHasACap) {
    srv.route("/big", Reply().size(5000));
    // Without a Content-Length the excess can only be noticed while data arrives, so the two
    // routes cover both ways of hitting the limit.
    srv.route("/big-unsized", Reply().size(5000).noLength());
    for (const char* path : {"/big", "/big-unsized"}) {
        auto client = boost::make_shared<CurlClientPerform>(1, -1, boost::shared_ptr<CurlHttpBaseEvnent>());
        client->setResponseLimit(1000);
        client->setRequestUrl(srv.httpUrl(path));
        // The client is run directly on the test's thread, without pool or callback, so the
        // results can be read as soon as this returns.
        client->performTask();
        EXPECT_EQ(client->getResultCode(), 63) << path;  // CURLE_FILESIZE_EXCEEDED
        EXPECT_LE(client->getResponseBody().size(), 1000u);
    }
    // With no limit set by the caller, the same 5000 bytes must come through whole.
    auto client = boost::make_shared<CurlClientPerform>(1, -1, boost::shared_ptr<CurlHttpBaseEvnent>());
    client->setRequestUrl(srv.httpUrl("/big"));
    client->performTask();
    EXPECT_EQ(client->getResultCode(), 200);
    EXPECT_EQ(client->getResponseBody(), ftest::pattern(0, 5000));
}

TEST_F(Perform, HeaderJsonCannotInjectAndBodyFieldsAreEscaped) {
    srv.route("/h", Reply().body("ok"));
    auto client = boost::make_shared<CurlClientPerform>(1, -1, boost::shared_ptr<CurlHttpBaseEvnent>());
    // The JSON escapes decode to a real CR LF, NUL and newline, so the check has to look at
    // decoded text. A bad name or value drops only its own header; Referer survives.
    client->setHeaders(
        "{\"headers\":{\"Referer\":\"x\",\"X-Bad\":\"a\\r\\nInjected: yes\",\"X-Nul\":\"a\\u0000b\","
        "\"Bad\\nName\":\"v\"},\"form\":{\"quote\":\"say \\\"hi\\\"\",\"n\":\"1\"}}");
    EXPECT_EQ(client->getHeaders().count("Referer"), 1u);
    EXPECT_EQ(client->getHeaders().size(), 1u);
    client->setRequestUrl(srv.httpUrl("/h"));
    client->setPost(true);
    client->performTask();
    EXPECT_EQ(client->getResultCode(), 200);
    auto reqs = srv.requests("/h");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Referer"), "x");
    EXPECT_FALSE(reqs[0].hasHeader("X-Bad"));
    EXPECT_FALSE(reqs[0].hasHeader("Injected"));
    EXPECT_FALSE(reqs[0].hasHeader("X-Nul"));
    // Fields come out in key order, n before quote, whatever their order in the input, and the
    // decoded quotes are escaped again.
    EXPECT_EQ(reqs[0].body, "{\"n\":\"1\",\"quote\":\"say \\\"hi\\\"\"}");

    // A text that is not an object of objects of strings adds nothing at all.
    auto other = boost::make_shared<CurlClientPerform>(1, -1, boost::shared_ptr<CurlHttpBaseEvnent>());
    // A alone would be valid, but the number in B rejects the whole text, unlike a bad header
    // value above, which drops only itself.
    other->setHeaders("{\"headers\":{\"A\":\"1\",\"B\":2}}");
    other->setHeaders("not json");
    other->setHeaders("{\"headers\":[1]}");
    EXPECT_TRUE(other->getHeaders().empty());
    EXPECT_TRUE(other->getBodyFields().empty());
}

TEST(PerformRules, BuildersAndLogRedaction) {
    CurlClientPerform c(1, -1, boost::shared_ptr<CurlHttpBaseEvnent>());
    EXPECT_EQ(c.buildRequestUrl("http://h/p"), "http://h/p");
    c.setQueryParam("b", "2");
    c.setQueryParam("a", "1");
    // Parameters are joined in key order, not in the order they were set.
    EXPECT_EQ(c.buildRequestUrl("http://h/p"), "http://h/p?a=1&b=2");

    EXPECT_EQ(c.buildBody(), "");
    c.setPostData("x");  // one character is ignored
    EXPECT_EQ(c.buildBody(), "");
    c.setBodyField("a", "1");
    c.setBodyField("b", "x");
    EXPECT_EQ(c.buildBody(), "{\"a\":\"1\",\"b\":\"x\"}");
    c.setQuoteBodyValues(false);
    EXPECT_EQ(c.buildBody(), "{\"a\":1,\"b\":\"x\"}");  // bare scalars; other text stays a string
    // Raw post data takes precedence over the body fields, which are still set here.
    c.setPostData("raw");
    EXPECT_EQ(c.buildBody(), "raw");

    c.setHeader("Referer", "x");
    curl_slist* list = c.buildHeaderList();
    // The caller owns the returned list and must free it.
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->data, "Referer:x");
    curl_slist_free_all(list);

    EXPECT_EQ(CurlClientBaseImplement::loggableHeaderLine("Set-Cookie: sid=abc\r\n"), "Set-Cookie: <redacted>");
    // Header names are matched without regard to case and logged as they came; only the value is
    // replaced, and the line ending is cut.
    EXPECT_EQ(CurlClientBaseImplement::loggableHeaderLine("authorization: Basic eA=="), "authorization: <redacted>");
    EXPECT_EQ(CurlClientBaseImplement::loggableHeaderLine("Accept-Ranges: bytes\r\n"), "Accept-Ranges: bytes");
}

TEST(PerformRules, NoRequestOnceThePoolIsClosed) {
    WorkImplement::instance();
    // This stops the pools of the shared DownloadManage instance. gtest runs tests suite by suite,
    // so in the default order the Perform tests, even the one further down, have finished by then.
    DownloadManage::instance()->stopPools();
    PerformTask task(5);
    std::string body = task.perform("http://127.0.0.1:1/", "", false);
    // An attempted request to this address would have left a transfer code such as 7 instead.
    EXPECT_EQ(task.getStatus(), 300);  // the client's first request never ran
    EXPECT_EQ(body, "");
}

TEST_F(Perform, OneTaskServesSeveralRequestsWithTheCurrentProxy) {
    srv.route("/again", Reply().body("again"));
    PerformTask task(9);
    EXPECT_EQ(task.perform(srv.httpUrl("/again"), "{\"a\":1}", true), "again");
    EXPECT_EQ(task.getStatus(), 200);
    setProxyServer(srv.proxyUrl().c_str(), "");  // applies to the next request
    // The data is passed again on purpose: neither it nor the body of the earlier POST may go out
    // with the GET.
    EXPECT_EQ(task.perform(srv.httpUrl("/again"), "{\"a\":1}", false), "again");
    auto reqs = srv.requests("/again");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[1].method, "GET");  // the same client, explicitly a GET again
    EXPECT_EQ(reqs[1].body, "");
    auto viaProxy = srv.proxyRequests();
    // Only the second request is in the proxy's log, since the first ran before the proxy was set.
    ASSERT_EQ(viaProxy.size(), 1u);
    EXPECT_EQ(viaProxy[0].target, srv.httpUrl("/again"));
    setProxyServer("", "");
}

TEST(PerformRules, BareBodyValuesStandOnlyForAWholeJsonScalar) {
    CurlClientPerform c(1, -1, boost::shared_ptr<CurlHttpBaseEvnent>());
    c.setQuoteBodyValues(false);
    // A value goes out bare only if the entire text is one JSON scalar. "5 apples" starts with a
    // valid number but has text after it, so it stays quoted; "[1]" is valid JSON but an array, so
    // it does too.
    struct Case {
        const char* value;
        const char* json;
    } cases[] = {
        {"12", "12"}, {"true", "true"}, {"null", "null"}, {"-1.5", "-1.5"},
        {"5 apples", "\"5 apples\""}, {"1abc", "\"1abc\""}, {"true; x", "\"true; x\""},
        {"nullx", "\"nullx\""}, {"", "\"\""}, {"[1]", "\"[1]\""},
    };
    for (const auto& k : cases) {
        // This drops the previous case's field but must leave the quoting switch alone, which is
        // set just once above the loop.
        c.clearHeaderJson();
        c.setBodyField("v", k.value);
        EXPECT_EQ(c.buildBody(), std::string("{\"v\":") + k.json + "}") << k.value;
    }
}
