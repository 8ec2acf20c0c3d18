// Loopback test servers shared by the download tests: an HTTP and an HTTPS server (test CA
// made with the openssl command at start) with scripted routes, and a forward proxy with
// CONNECT and optional Basic credentials. They run in a child process (Debian's
// /usr/bin/python3 running tests/support/ftserver.py) that this object drives over a pipe;
// everything binds 127.0.0.1 on ports the system picks. Every wait here is bounded.
// Thread-safe: commands are serialised by one lock.
#pragma once

#include <json/json.h>

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/Wait.h"

namespace ftest {

// One scripted answer. Unset fields: status 200, empty body, ranges "on".
class Reply {
public:
    Reply& status(int code);
    Reply& body(const std::string& text);
    Reply& bodyFile(const std::string& path);
    // A generated body of this many bytes: byte i is pattern(i, 1).
    Reply& size(int64_t bytes);
    Reply& header(const std::string& name, const std::string& value);
    // "on": byte ranges served (206) and Accept-Ranges: bytes; "off": no Accept-Ranges and
    // the Range header ignored; "ignored": Accept-Ranges: bytes but always the whole body;
    // "misplaced": a range request gets a 206 of the right length that starts at byte 0
    // (its Content-Range says so).
    Reply& ranges(const std::string& mode);
    // No Content-Length; the connection closes after the body.
    Reply& noLength(bool on = true);
    // Bytes per second on this connection.
    Reply& rate(int64_t bytesPerSecond);
    Reply& delayMs(int ms);
    // Pauses ms milliseconds after atByte body bytes (-1: before the status line).
    Reply& stall(int ms, int64_t atByte = -1);
    // Closes the connection after this many body bytes.
    Reply& dropAfter(int64_t bytes);
    static Reply redirect(const std::string& location, int code = 302);

    Json::Value json{Json::objectValue};
};

struct RequestEntry {
    std::string method;
    std::string path;  // with the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string range;  // "" when none
    std::string body;   // bytes as received
    bool tls = false;
    int conn = 0;       // connection number (requests on one kept-alive connection share it)
    long long sent = 0; // body bytes handed to the socket so far
    // Value of a header (name compared ignoring case); "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    // The request line and the headers, "\r\n" between them, as the client sent them (a
    // proxy request's line names the whole URL).
    std::string head() const;
};

struct ProxyEntry {
    std::string method;  // CONNECT, GET, ...
    std::string target;  // host:port for CONNECT, the absolute URL otherwise
    std::string auth;    // decoded Basic user:password, "" when none was sent
    bool authSent = false;
};

struct PathStats {
    int count = 0;          // requests seen (HEAD included)
    int active = 0;         // being answered now
    int maxConcurrent = 0;  // most answered at once
};

class TestServer {
public:
    // Starts the servers; throws std::runtime_error when they are not up within 30 s.
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int httpPort() const { return http_; }
    int httpsPort() const { return https_; }
    int proxyPort() const { return proxy_; }
    std::string httpUrl(const std::string& path) const;   // http://127.0.0.1:P + path
    std::string httpsUrl(const std::string& path) const;  // https://127.0.0.1:P + path
    std::string proxyUrl() const;                         // http://127.0.0.1:P
    // The test CA that signed the HTTPS server's certificate (PEM file).
    const std::string& caFile() const { return ca_; }

    // The n-th request to path (HEAD counted apart from the others) gets replies[min(n,
    // size-1)]. A path is matched with its query first, then without. Unknown paths: 404.
    void route(const std::string& path, const Reply& reply);
    void route(const std::string& path, const std::vector<Reply>& replies);

    // A path under prefix that no route names is answered with the file of dir it names,
    // percent-decoded (404 when there is none; ".." never leaves dir). Also for the path of an
    // absolute URL sent as to a proxy, whatever its host: the HTTP port then stands in for a
    // proxy in front of made-up sites.
    void serveFolder(const std::string& dir, const std::string& prefix = "/");

    // Requests seen, in arrival order; path "" for all (matched without the query).
    std::vector<RequestEntry> requests(const std::string& path = "");
    PathStats stats(const std::string& path);
    // Connections accepted so far: {"http": n, "https": n, "proxy": n}.
    Json::Value connections();
    // Empties the request logs and the per-path counts.
    void clearLog();

    // Makes the proxy demand these Basic credentials ("user:password"); "" turns it off.
    void requireProxyAuth(const std::string& userPwd);
    std::vector<ProxyEntry> proxyRequests();

    // A raw command line (see ftserver.py); the answer.
    Json::Value command(const Json::Value& cmd);

private:
    std::string readLine(int timeoutMs);
    std::mutex lock_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
    int http_ = 0;
    int https_ = 0;
    int proxy_ = 0;
    std::string ca_;
};

// The generated body bytes [offset, offset + length) of Reply::size.
std::string pattern(int64_t offset, int64_t length);

// Makes the engine trust caFile (FERROTUNE_CA_FILE); call before the first transfer of
// the process, which reads the setting once.
void trustCa(const std::string& caFile);

}  // namespace ftest
