// Shared by the extractor tests: a data folder laid out the way the updater leaves it, the
// callback recorder, a scriptable fake extractor module and a loopback HTTP file server.
#pragma once

#include <Python.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/FunCallback.h"
#include "platform/platform.h"
#include "support/ScratchDir.h"

namespace fs = boost::filesystem;

namespace ftx {

inline std::string pyruntimeDir() { return std::string(FT_BINARY_DIR) + "/pyruntime"; }

using ftest::readFile;
using ftest::writeFile;

// A fresh data root under /tmp; the data folder is root + "/.quenby/".
struct DataRoot {
    std::string root;
    explicit DataRoot(const std::string& name = "ft-extractor") {
        std::string tmpl = "/tmp/" + name + "-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        root = mkdtemp(buf.data());
    }
    ~DataRoot() {
        boost::system::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string quenby() const { return root + "/.quenby/"; }
    std::string scripts() const { return quenby() + "youtubedl3/"; }
    // The runtime where the updater installs it (a link to the build's runtime folder).
    void layRuntime() const {
        fs::create_directories(quenby());
        fs::create_symlink(pyruntimeDir() + "/python3", quenby() + "python3");
    }
    void writeTavolin(const std::string& source) const {
        fs::create_directories(scripts());
        writeFile(scripts() + "tavolin.py", source);
    }
    // The real extractor scripts (links into the build's scripts folder).
    void layRealScripts() const {
        fs::create_directories(scripts());
        for (const char* name : {"tavolin.py", "jsonformat", "public_suffix_list.dat", "yt_dlp", "youtube_dl"})
            fs::create_symlink(pyruntimeDir() + "/scripts/" + name, scripts() + name);
    }
};

// The scriptable fake module. parse() acts on the command before the first ':' of its
// first argument; the flags below leave functions out or make them something else.
struct FakeModule {
    bool parse = true;
    bool parseDownloadFormat = true;
    bool getDefaultParams = true;
    bool parseNotCallable = false;
    std::string siteLists = "{}";  // what getDefaultParams returns (a Python expression)
    double siteListDelay = 0;

    std::string source() const {
        std::ostringstream s;
        s << "import json, os, sys, time\n"
             "def _cmd(text):\n"
             "    cmd, _, arg = text.partition(':')\n"
             "    return cmd, arg\n";
        if (parse)
            s << "def parse(url, rf, ef, proxy, cookies):\n"
                 "    cmd, arg = _cmd(url)\n"
                 "    if cmd == 'len': return 'x' * int(arg)\n"
                 "    if cmd == 'err':\n"
                 "        open(ef, 'w').write(arg)\n"
                 "        return 'short'\n"
                 "    if cmd == 'raise': raise RuntimeError(arg)\n"
                 "    if cmd == 'none': return None\n"
                 "    if cmd == 'number': return 10 ** 30\n"
                 "    if cmd == 'sleep':\n"
                 "        time.sleep(float(arg))\n"
                 "        return 'slept ' + arg + ' ' + 'x' * 20\n"
                 "    if cmd == 'mark':\n"
                 "        path, _, secs = arg.rpartition('|')\n"
                 "        open(path, 'w').close()\n"
                 "        time.sleep(float(secs))\n"
                 "        return 'marked ' + 'x' * 20\n"
                 "    if cmd == 'args':\n"
                 "        return json.dumps({'url': url, 'rf': rf, 'ef': ef, 'proxy': proxy,\n"
                 "                           'cookies': cookies, 'path': sys.path,\n"
                 "                           'rf_exists': os.path.exists(rf),\n"
                 "                           'ef_exists': os.path.exists(ef)})\n"
                 "    return 'echo ' + url + ' ' + 'x' * 20\n";
        if (parseNotCallable) s << "parse = 5\n";
        if (parseDownloadFormat)
            s << "def parseDownloadFormat(task, rf, ef, proxy):\n"
                 "    t = json.loads(task)\n"
                 "    cmd, arg = _cmd(t.get('sourceUrl', ''))\n"
                 "    if cmd == 'empty': return ''\n"
                 "    if cmd == 'none': return None\n"
                 "    if cmd == 'raise': raise RuntimeError(arg)\n"
                 "    if cmd == 'sleep': time.sleep(float(arg))\n"
                 "    return json.dumps({'task': t, 'proxy': proxy, 'rf': rf, 'ef': ef})\n";
        if (getDefaultParams)
            s << "def getDefaultParams():\n"
                 "    time.sleep(" << siteListDelay << ")\n"
                 "    return " << siteLists << "\n";
        return s.str();
    }
};

// Every extractor callback, in firing order, with whether the interpreter lock was held.
struct Event {
    std::string kind;  // "parse", "search", "remote", "sites"
    int id = 0;
    int code = 0;
    std::string text;
    bool gilHeld = false;
};

class Recorder {
public:
    static Recorder& get() {
        static Recorder* r = new Recorder;
        return *r;
    }
    void install() {
        auto cb = FunCallback::instance();
        cb->setParseUtubedlUrlCallback(&Recorder::onParse);
        cb->setSearchResultCallback(&Recorder::onSearch);
        cb->setRequestFromRemoteWwebServerCallback(&Recorder::onRemote);
        cb->setSitesLoginUrlInfoCallback(&Recorder::onSites);
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    // Waits (at most timeoutMs) until pred holds over the events; returns pred's last answer.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lk(m_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred(events_)) {
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return pred(events_);
        }
        return true;
    }
    bool waitForId(int id, int timeoutMs = 20000) {
        return waitFor([id](const std::vector<Event>& ev) {
            for (auto& e : ev)
                if (e.id == id && e.kind != "sites") return true;
            return false;
        }, timeoutMs);
    }
    Event eventFor(int id) {
        std::lock_guard<std::mutex> g(m_);
        for (auto& e : events_)
            if (e.id == id && e.kind != "sites") return e;
        return Event();
    }
    int countFor(int id) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (auto& e : events_)
            if (e.id == id && e.kind != "sites") ++n;
        return n;
    }
    // Runs inside every callback after its event is recorded; set and read under the lock,
    // since worker threads may call back while a test sets or clears it.
    void setHook(std::function<void(const Event&)> h) {
        std::lock_guard<std::mutex> g(m_);
        hook_ = std::move(h);
    }

    // The callbacks themselves, also for registering with a loaded copy of the library.
    static void onParse(int id, int code, const char* text) { get().add("parse", id, code, text); }
    static void onSearch(int id, int code, const char* text) { get().add("search", id, code, text); }
    static void onRemote(int id, int code, const char* text) { get().add("remote", id, code, text); }
    static void onSites(const char* json) { get().add("sites", 0, 0, json); }
    static void onDone(int id, int index) { get().add("done", id, index, ""); }
    static void onBegin(int id, int status, int64_t size) {
        get().add("begin", id, status, std::to_string(size).c_str());
    }

private:
    void add(const std::string& kind, int id, int code, const char* text) {
        Event e;
        e.kind = kind;
        e.id = id;
        e.code = code;
        e.text = text ? text : "";
        e.gilHeld = Py_IsInitialized() && PyGILState_Check();
        std::function<void(const Event&)> hook;
        {
            std::lock_guard<std::mutex> g(m_);
            events_.push_back(e);
            hook = hook_;
        }
        cv_.notify_all();
        if (hook) hook(e);
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::function<void(const Event&)> hook_;
};

// A file server on 127.0.0.1 (port 0): GET and HEAD, byte ranges, one thread per connection.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(const std::string& folder) : folder_(folder) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~LoopbackHttpServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
        // Connections still being served use this object: they end before it goes.
        for (auto& t : serving_) t.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    int requests() const { return requests_; }
    // The request lines and headers received so far.
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> g(headsLock_);
        return heads_;
    }

private:
    void acceptLoop() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            serving_.emplace_back([this, c] { serve(c); });
        }
    }
    static std::string percentDecoded(const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }
    static void sendAll(int c, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }
    void serve(int c) {
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, size_t(n));
            // A TLS hello (an https try of a plain-http server) is refused at once.
            if (req[0] == '\x16') break;
        }
        ++requests_;
        {
            std::lock_guard<std::mutex> g(headsLock_);
            heads_.push_back(req.substr(0, req.find("\r\n\r\n")));
        }
        std::istringstream lines(req);
        std::string method, target;
        lines >> method >> target;
        // A proxy request names the whole URL: serve its path the same way.
        if (target.rfind("http://", 0) == 0) {
            size_t slash = target.find('/', 7);
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
        std::string path = percentDecoded(target.substr(0, target.find('?')));
        while (!path.empty() && path[0] == '/') path.erase(0, 1);
        std::string rangeHeader;
        for (std::string line; std::getline(lines, line);) {
            std::string lower;
            for (char ch : line) lower += char(std::tolower(static_cast<unsigned char>(ch)));
            if (lower.rfind("range:", 0) == 0) rangeHeader = lower.substr(6);
        }
        std::string body;
        bool found = path.find("..") == std::string::npos && fs::is_regular_file(folder_ + "/" + path);
        if (found) body = readFile(folder_ + "/" + path);
        std::string status = found ? "200 OK" : "404 Not Found";
        size_t total = body.size();
        std::string extra;
        size_t b = 0, e = total ? total - 1 : 0;
        if (found && !rangeHeader.empty()) {
            size_t eq = rangeHeader.find("bytes=");
            if (eq != std::string::npos) {
                std::string spec = rangeHeader.substr(eq + 6);
                size_t dash = spec.find('-');
                b = std::strtoull(spec.substr(0, dash).c_str(), nullptr, 10);
                std::string last = dash == std::string::npos ? "" : spec.substr(dash + 1);
                if (!last.empty() && std::isdigit(static_cast<unsigned char>(last[0])))
                    e = std::min<size_t>(std::strtoull(last.c_str(), nullptr, 10), total - 1);
                if (b < total) {
                    status = "206 Partial Content";
                    extra = "Content-Range: bytes " + std::to_string(b) + "-" + std::to_string(e) +
                            "/" + std::to_string(total) + "\r\n";
                    body = body.substr(b, e - b + 1);
                }
            }
        }
        std::string type = "application/octet-stream";
        if (path.size() > 5 && path.substr(path.size() - 5) == ".html") type = "text/html; charset=utf-8";
        if (path.size() > 4 && path.substr(path.size() - 4) == ".mp4") type = "video/mp4";
        if (!found) body = "not found";
        std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nAccept-Ranges: bytes\r\n" + extra + "Connection: close\r\n\r\n";
        sendAll(c, head);
        if (method != "HEAD") sendAll(c, body);
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }

    std::string folder_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex headsLock_;
    std::vector<std::string> heads_;
    std::thread thread_;
    std::vector<std::thread> serving_;  // the accept thread's until it is joined
};

}  // namespace ftx
