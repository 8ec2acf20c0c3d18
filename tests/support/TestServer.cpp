/*
 * Forks a Python child and talks to it through two pipes, one line of JSON each way. The request
 * methods build an object with an "op" and hand it to command(), which holds lock_ from the write
 * to the end of the read so that an answer reaches the caller whose command it belongs to. Bytes
 * read past a newline wait in buffer_ for the next readLine(). The constructor must get the
 * child's first line before anything else, since it carries the ports and the CA path. Reply
 * setters only fill a JSON object, which travels with route().
 */
#include "support/TestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace ftest {

namespace {

const char kPython[] = "/usr/bin/python3";

// The steady clock keeps deadlines right when the system time is changed during a test.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The casts matter: tolower is undefined for negative values, which a plain char above 0x7F can
// have.
bool ieq(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &err))
        throw std::runtime_error("test server: bad answer: " + text);
    return v;
}

// Empty indentation keeps the object on one line, and JSON escapes newlines inside strings, so the
// newline that command() adds is the only one the child sees.
std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

}  // namespace

Reply& Reply::status(int code) { json["status"] = code; return *this; }
Reply& Reply::body(const std::string& text) { json["body"] = text; return *this; }
Reply& Reply::bodyFile(const std::string& path) { json["body_file"] = path; return *this; }
Reply& Reply::size(int64_t bytes) { json["size"] = Json::Int64(bytes); return *this; }
// Headers are an array of pairs, not an object, so a name given twice is sent twice and the order
// stays.
Reply& Reply::header(const std::string& name, const std::string& value) {
    Json::Value pair(Json::arrayValue);
    pair.append(name);
    pair.append(value);
    json["headers"].append(pair);
    return *this;
}
Reply& Reply::ranges(const std::string& mode) { json["ranges"] = mode; return *this; }
Reply& Reply::noLength(bool on) { json["no_length"] = on; return *this; }
Reply& Reply::rate(int64_t bytesPerSecond) { json["rate"] = Json::Int64(bytesPerSecond); return *this; }
Reply& Reply::delayMs(int ms) { json["delay_ms"] = ms; return *this; }
Reply& Reply::stall(int ms, int64_t atByte) {
    json["stall_ms"] = ms;
    json["stall_at"] = Json::Int64(atByte);
    return *this;
}
Reply& Reply::dropAfter(int64_t bytes) { json["drop_after"] = Json::Int64(bytes); return *this; }
Reply Reply::redirect(const std::string& location, int code) {
    Reply r;
    r.status(code).header("Location", location);
    return r;
}

// The first match wins when a header was repeated; hasHeader() tells an absent header from an
// empty one.
std::string RequestEntry::header(const std::string& name) const {
    for (const auto& h : headers)
        if (ieq(h.first, name)) return h.second;
    return "";
}

bool RequestEntry::hasHeader(const std::string& name) const {
    for (const auto& h : headers)
        if (ieq(h.first, name)) return true;
    return false;
}

// No line break follows the last header: one Host header gives "GET /a HTTP/1.1\r\nHost: x".
std::string RequestEntry::head() const {
    std::string out = method + " " + path + " HTTP/1.1";
    for (const auto& h : headers) out += "\r\n" + h.first + ": " + h.second;
    return out;
}

TestServer::TestServer() {
    const std::string script = std::string(FT_SOURCE_DIR) + "/tests/support/ftserver.py";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("test server: pipe failed");
    // Taken before the fork, so the child has a value to compare its parent with.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("test server: fork failed");
    if (pid_ == 0) {
        // Dies with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no death signal would come; the child then
        // has another parent and leaves by itself.
        if (getppid() != parent) _exit(1);
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must not keep in[1], or its own copy of the write end would stop it from
        // seeing the end of its input.
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        execl(kPython, kPython, "-u", script.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process; the parent sees a closed pipe and reports that the server did not
        // start.
        _exit(127);
    }
    // Without closing out[1] here, the parent would hold a write end itself and read() would not
    // report the child's exit.
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    // Programs the tests start later must not inherit these ends, as a stray copy would keep the
    // pipe open after this object closes it.
    fcntl(toChild_, F_SETFD, FD_CLOEXEC);
    fcntl(fromChild_, F_SETFD, FD_CLOEXEC);
    const std::string ready = readLine(30000);
    if (ready.empty()) throw std::runtime_error("test server: did not start");
    Json::Value v = parse(ready);
    http_ = v["http"].asInt();
    https_ = v["https"].asInt();
    proxy_ = v["proxy"].asInt();
    ca_ = v["ca"].asString();
}

TestServer::~TestServer() {
    if (pid_ <= 0) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        const std::string quit = "{\"op\":\"quit\"}\n";
        ssize_t ignored = write(toChild_, quit.data(), quit.size());
        (void)ignored;
        close(toChild_);
    }
    int status = 0;
    // waitpid returns 0 while the child runs, and its pid or -1 otherwise, so both of the latter
    // end the wait. After 3 s the child is killed, and the blocking waitpid then reaps it.
    if (!waitUntil([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, 3000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    close(fromChild_);
}

// Returns one line without its newline, or "" on timeout or a closed pipe; the callers take "" as
// failure. With "{}\n{" in buffer_ it returns "{}" and leaves "{" for the next call.
std::string TestServer::readLine(int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const int64_t left = deadline - nowMs();
        if (left <= 0) return "";
        pollfd p{fromChild_, POLLIN, 0};
        // A timeout and an interrupted poll both go round again, where the time left is worked out
        // anew and decides.
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buf[65536];
        const ssize_t n = read(fromChild_, buf, sizeof buf);
        if (n <= 0) return "";
        buffer_.append(buf, size_t(n));
    }
}

Json::Value TestServer::command(const Json::Value& cmd) {
    std::lock_guard<std::mutex> g(lock_);
    const std::string line = compact(cmd) + "\n";
    size_t done = 0;
    // A pipe may take only part of a long line, so the rest is written from where the last write
    // stopped.
    while (done < line.size()) {
        const ssize_t n = write(toChild_, line.data() + done, line.size() - done);
        if (n <= 0) throw std::runtime_error("test server: gone");
        done += size_t(n);
    }
    const std::string answer = readLine(15000);
    if (answer.empty()) throw std::runtime_error("test server: no answer");
    return parse(answer);
}

std::string TestServer::httpUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_) + path;
}
std::string TestServer::httpsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_) + path;
}
std::string TestServer::proxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxy_); }

void TestServer::route(const std::string& path, const Reply& reply) {
    route(path, std::vector<Reply>{reply});
}

void TestServer::route(const std::string& path, const std::vector<Reply>& replies) {
    Json::Value cmd;
    cmd["op"] = "route";
    cmd["path"] = path;
    cmd["responses"] = Json::Value(Json::arrayValue);
    for (const auto& r : replies) cmd["responses"].append(r.json);
    // The answer is dropped, but waiting for it means the child has replied to the route command
    // before the test goes on.
    command(cmd);
}

std::vector<RequestEntry> TestServer::requests(const std::string& path) {
    Json::Value cmd;
    cmd["op"] = "log";
    if (!path.empty()) cmd["path"] = path;
    Json::Value v = command(cmd);
    std::vector<RequestEntry> out;
    for (const auto& e : v["requests"]) {
        RequestEntry r;
        r.method = e["method"].asString();
        r.path = e["path"].asString();
        for (const auto& h : e["headers"]) r.headers.emplace_back(h[0].asString(), h[1].asString());
        // A request without a Range header may carry null here, which becomes "".
        r.range = e["range"].isString() ? e["range"].asString() : "";
        // latin-1 text back to bytes
        const std::string text = e["body"].asString();
        // The parsed text is UTF-8, where a byte from 0x80 to 0xFF takes two bytes. For C3 A9, (C3
        // & 1F) << 6 is C0 and A9 & 3F is 29, together the single byte E9. ASCII bytes pass
        // unchanged.
        for (size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                r.body += char(c);
            } else if (i + 1 < text.size()) {
                r.body += char(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
                ++i;
            }
        }
        r.tls = e["tls"].asBool();
        r.conn = e["conn"].asInt();
        r.sent = e["sent"].asInt64();
        out.push_back(std::move(r));
    }
    return out;
}

PathStats TestServer::stats(const std::string& path) {
    Json::Value cmd;
    cmd["op"] = "stats";
    cmd["path"] = path;
    Json::Value v = command(cmd);
    PathStats s;
    s.count = v["count"].asInt();
    s.active = v["active"].asInt();
    s.maxConcurrent = v["max_concurrent"].asInt();
    return s;
}

Json::Value TestServer::connections() {
    Json::Value cmd;
    cmd["op"] = "connections";
    return command(cmd);
}

void TestServer::clearLog() {
    Json::Value cmd;
    cmd["op"] = "clear_log";
    command(cmd);
}

void TestServer::serveFolder(const std::string& dir, const std::string& prefix) {
    Json::Value cmd;
    cmd["op"] = "static";
    cmd["prefix"] = prefix;
    cmd["dir"] = dir;
    command(cmd);
}

void TestServer::requireProxyAuth(const std::string& userPwd) {
    Json::Value cmd;
    cmd["op"] = "proxy_auth";
    cmd["userpwd"] = userPwd;
    command(cmd);
}

std::vector<ProxyEntry> TestServer::proxyRequests() {
    Json::Value cmd;
    cmd["op"] = "proxy_log";
    Json::Value v = command(cmd);
    std::vector<ProxyEntry> out;
    for (const auto& e : v["requests"]) {
        ProxyEntry p;
        p.method = e["method"].asString();
        p.target = e["target"].asString();
        // authSent keeps apart a request without credentials and one whose credentials are an
        // empty string, as auth is "" for both.
        p.authSent = e["auth"].isString();
        p.auth = p.authSent ? e["auth"].asString() : "";
        out.push_back(p);
    }
    return out;
}

// Cuts the range out of an endlessly repeated table of 65521 bytes, so any part of a large body
// can be checked without building the whole. pattern(65520, 3) takes one byte at index 65520, then
// two from index 0. The offset must not be negative; a length of zero or less gives "".
std::string pattern(int64_t offset, int64_t length) {
    static const std::string base = [] {
        std::string b(65521, '\0');
        // The product needs 64 bits: at j = 65520 it is far beyond 32. Byte 0 is 0 and byte 1 is
        // 187. As the table length is odd, blocks shifted by a power of two do not line up with
        // the repeats, so misplaced data shows.
        for (uint64_t j = 0; j < 65521; ++j) b[j] = char(((j * 2654435761ull) >> 13) & 0xFF);
        return b;
    }();
    std::string out;
    out.reserve(size_t(length > 0 ? length : 0));
    int64_t pos = offset;
    const int64_t end = offset + length;
    while (pos < end) {
        const int64_t j = pos % 65521;
        const int64_t take = std::min<int64_t>(65521 - j, end - pos);
        out.append(base, size_t(j), size_t(take));
        pos += take;
    }
    return out;
}

// The last argument makes the new value replace one already set.
void trustCa(const std::string& caFile) { setenv("FERROTUNE_CA_FILE", caFile.c_str(), 1); }

}  // namespace ftest
