// The shared test servers themselves, seen through plain libcurl: ranges on/off/ignored,
// no length, drop, stall, reply sequences, the request log and concurrency per path; a
// folder served as files, also to proxy-form requests, and a TLS try of the plain port.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <thread>

#include "support/ScratchDir.h"
#include "support/TestServer.h"

using ftest::Reply;

namespace {

// What one transfer left behind. status stays 0 when no HTTP response arrived, as after a failed
// TLS handshake, so rc has to be looked at for such cases. headers holds the raw header lines in
// one string, which is why the tests search it for substrings.
struct Fetched {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
};

// Serves as both body and header callback, since libcurl calls the two with the same signature and
// fetch gives each its own string as out. The return value must equal the byte count received; any
// other value makes libcurl abort the transfer. d is not NUL-terminated, so the length has to be
// passed on.
size_t append(char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
}

Fetched fetch(const std::string& url, const std::string& range = "", bool head = false,
              const std::string& proxy = "") {
    Fetched f;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Set even when empty: an empty string turns proxying off, including a proxy named in
    // environment variables such as http_proxy, which would otherwise catch the requests.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // ".." reaches the server as sent
    // fetch also runs on several threads at once, where libcurl must not use signals for its
    // timeouts.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
    // libcurl takes the bare "400-999" and adds the unit itself, so the server logs
    // "bytes=400-999". Both ends are inclusive.
    if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    if (head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    f.rc = curl_easy_perform(h);
    // The status has to be read before the cleanup, which frees the handle.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_cleanup(h);
    return f;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(TestServers, RangeModesAndLengths) {
    curl_global_init(CURL_GLOBAL_ALL);
    ftest::TestServer srv;
    srv.route("/on", Reply().size(100000));
    srv.route("/off", Reply().size(100000).ranges("off"));
    srv.route("/ignored", Reply().size(100000).ranges("ignored"));
    srv.route("/nolen", Reply().size(70000).noLength());
    srv.route("/misplaced", Reply().size(100000).ranges("misplaced"));

    // 400-999 includes both ends, so 999 - 400 + 1 = 600 bytes are due, and pattern takes an
    // offset and a length: (400, 600).
    Fetched on = fetch(srv.httpUrl("/on"), "400-999");
    EXPECT_EQ(on.status, 206);
    EXPECT_EQ(on.body, ftest::pattern(400, 600));
    EXPECT_TRUE(has(on.headers, "Content-Range: bytes 400-999/100000"));
    EXPECT_TRUE(has(on.headers, "Accept-Ranges: bytes"));
    Fetched head = fetch(srv.httpUrl("/on"), "", true);
    EXPECT_TRUE(has(head.headers, "Content-Length: 100000"));

    // "off" and "ignored" both answer a range request with status 200 and all 100000 bytes. They
    // differ only in the header: "ignored" still announces Accept-Ranges, so a client can't rely
    // on that header alone.
    Fetched off = fetch(srv.httpUrl("/off"), "400-999");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, ftest::pattern(0, 100000));
    EXPECT_FALSE(has(off.headers, "Accept-Ranges"));

    Fetched ign = fetch(srv.httpUrl("/ignored"), "400-999");
    EXPECT_EQ(ign.status, 200);
    EXPECT_EQ(ign.body.size(), 100000u);
    EXPECT_TRUE(has(ign.headers, "Accept-Ranges: bytes"));

    // "misplaced" sends a 206 of the requested length, 600 bytes, but taken from offset 0. Header
    // and body agree on 0-599, so only a comparison of Content-Range with the requested range
    // reveals the shift.
    Fetched mis = fetch(srv.httpUrl("/misplaced"), "400-999");
    EXPECT_EQ(mis.status, 206);
    EXPECT_EQ(mis.body, ftest::pattern(0, 600));
    EXPECT_TRUE(has(mis.headers, "Content-Range: bytes 0-599/100000"));

    Fetched nolen = fetch(srv.httpUrl("/nolen"));
    EXPECT_EQ(nolen.rc, CURLE_OK);
    EXPECT_EQ(nolen.body, ftest::pattern(0, 70000));
    EXPECT_FALSE(has(nolen.headers, "Content-Length"));

    // The log is kept per path and in order of arrival: the ranged GET first, then the HEAD. The
    // size is asserted because the next lines index into it.
    auto log = srv.requests("/on");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].range, "bytes=400-999");
    EXPECT_EQ(log[1].method, "HEAD");
}

TEST(TestServers, DropStallSequenceAndConcurrency) {
    curl_global_init(CURL_GLOBAL_ALL);
    ftest::TestServer srv;
    srv.route("/drop", Reply().size(50000).dropAfter(1000));
    srv.route("/stall", Reply().size(5000).stall(300, 100));
    srv.route("/seq", std::vector<Reply>{Reply().status(503).body("busy"), Reply().body("ok")});
    srv.route("/slow", Reply().size(20000).rate(20000));

    // The reply is 50000 bytes long but ends after 1000, which libcurl reports as a partial file.
    // The bytes that did arrive have already gone through append, so they can still be compared.
    Fetched drop = fetch(srv.httpUrl("/drop"));
    EXPECT_EQ(drop.rc, CURLE_PARTIAL_FILE);
    EXPECT_EQ(drop.body, ftest::pattern(0, 1000));

    Fetched stall = fetch(srv.httpUrl("/stall"));
    EXPECT_EQ(stall.rc, CURLE_OK);
    EXPECT_EQ(stall.body, ftest::pattern(0, 5000));

    EXPECT_EQ(fetch(srv.httpUrl("/seq")).status, 503);
    EXPECT_EQ(fetch(srv.httpUrl("/seq")).body, "ok");
    EXPECT_EQ(fetch(srv.httpUrl("/seq")).body, "ok");  // the last reply repeats

    // The fetch results are dropped here; what counts is the server's own tally. The rate limit on
    // /slow keeps each transfer open long enough for all three to overlap.
    std::vector<std::thread> th;
    for (int i = 0; i < 3; ++i) th.emplace_back([&] { fetch(srv.httpUrl("/slow")); });
    for (auto& t : th) t.join();
    // The server closes its side just after the client has read the last byte.
    EXPECT_TRUE(ftest::waitUntil([&] { return srv.stats("/slow").active == 0; }, 5000));
    // Taken only after active has dropped to 0, so the snapshot covers three finished requests.
    auto st = srv.stats("/slow");
    EXPECT_EQ(st.count, 3);
    EXPECT_EQ(st.maxConcurrent, 3);
}

TEST(TestServers, FolderServedAsFilesAlsoToProxyFormRequests) {
    curl_global_init(CURL_GLOBAL_ALL);
    ftest::TestServer srv;
    ftest::ScratchDir site, outside;
    // The space and the semicolon make the server decode the request path: "%20" and "%3B" must
    // turn back into these characters before the file is looked up.
    ftest::writeFile(site / "a b;1.txt", "0123456789");
    ftest::writeFile(site / "sub/page.html", "<html></html>");
    ftest::writeFile(outside / "secret.txt", "no");
    srv.serveFolder(site.path());
    srv.route("/sub/page.html", Reply().body("routed"));  // a route wins over the folder

    Fetched whole = fetch(srv.httpUrl("/a%20b%3B1.txt"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
    Fetched part = fetch(srv.httpUrl("/a%20b%3B1.txt"), "2-4");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "234");
    Fetched head = fetch(srv.httpUrl("/a%20b%3B1.txt"), "", true);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(has(head.headers, "Content-Length: 10")) << head.headers;
    EXPECT_EQ(fetch(srv.httpUrl("/sub/page.html")).body, "routed");
    EXPECT_EQ(fetch(srv.httpUrl("/missing.txt")).status, 404);
    // Takes the last component of the other scratch folder's path, giving "/../<name>/secret.txt".
    // It leads to an existing file when both folders share a parent, so the 404 then shows that
    // the folder's bounds hold and not merely that a file is absent. CURLOPT_PATH_AS_IS matters
    // here: libcurl would otherwise remove the "/../" itself.
    const std::string up = "/../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret.txt";
    EXPECT_EQ(fetch(srv.httpUrl(up)).status, 404);

    // The HTTP port as a proxy: the path of any absolute URL comes from the folder.
    srv.clearLog();
    // The host name is never resolved by the client: with a proxy set, libcurl connects to the
    // proxy and sends the whole URL in the request line.
    Fetched viaProxy = fetch("http://made-up.test/a%20b%3B1.txt", "", false, srv.httpUrl(""));
    EXPECT_EQ(viaProxy.status, 200);
    EXPECT_EQ(viaProxy.body, "0123456789");
    auto log = srv.requests();
    ASSERT_EQ(log.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test: the request
    // line must come first and carry the absolute URL.
    EXPECT_EQ(log[0].head().rfind("GET http://made-up.test/a%20b%3B1.txt HTTP/1.1\r\n", 0), 0u) << log[0].head();
    EXPECT_TRUE(has(log[0].head(), "\r\nHost: made-up.test")) << log[0].head();

    // A TLS hello on the plain port is answered at once, not left to time out (a page text
    // without a scheme is tried as https first).
    Fetched tls = fetch("https://127.0.0.1:" + std::to_string(srv.httpPort()) + "/a%20b%3B1.txt");
    // Two checks, because a timeout is a failure too: the handshake has to fail, and before the 30
    // seconds set in fetch run out.
    EXPECT_NE(tls.rc, CURLE_OK);
    EXPECT_NE(tls.rc, CURLE_OPERATION_TIMEDOUT);
}
