// The library's own output, kept off the program's standard output and error: fds 1 and 2
// become the write ends of two pipes (the program keeps copies of the originals for its own
// lines), and the library's debug sink is pointed at fd 2. A reader thread drains both pipes
// into memory (the newest kMaxBytes); a command that reports a failure drains what is left
// itself, under the same lock, so a line written before a callback fired is always there.
// Owner: the process (never destroyed). Lock: Capture::m guards everything in Capture; it is
// taken before the print lock (the echo), never after it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <thread>

#include "host/Host.h"

// Present only in sanitizer builds: their reports then go to the program's real stderr.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace host {
namespace {

constexpr size_t kMaxBytes = 16u << 20;
constexpr size_t kMaxLine = 64u << 10;  // a longer run without a newline is cut into lines

struct Line {
    size_t seq;
    std::string text;
};

struct Capture {
    std::mutex m;
    bool on = false;
    int outRead = -1;  // the library's standard output (read end, non-blocking)
    int errRead = -1;  // its standard error and debug sink
    std::string pendingOut, pendingErr;  // the start of a line not ended yet
    std::deque<Line> lines;
    size_t nextSeq = 1;
    size_t bytes = 0;
    int sinkFile = -1;         // FERROTUNE_DEBUG_LOG as the user named it: a file
    bool sinkStderr = false;   // ... or "stderr"
};

Capture& capture() {
    static Capture* c = new Capture;
    return *c;
}

void writeAll(int fd, const char* p, size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= size_t(n);
    }
}

// Caller holds c.m.
void addLineLocked(Capture& c, std::string text, bool debugStream) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (verbose() || (debugStream && c.sinkStderr)) echoLibraryLine(text);
    c.bytes += text.size();
    c.lines.push_back(Line{c.nextSeq++, std::move(text)});
    while (c.bytes > kMaxBytes && !c.lines.empty()) {
        c.bytes -= c.lines.front().text.size();
        c.lines.pop_front();
    }
}

// Caller holds c.m. Reads fd until it has nothing more (it is non-blocking).
void takeLocked(Capture& c, int fd, std::string& pending, bool debugStream) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (debugStream && c.sinkFile >= 0) writeAll(c.sinkFile, buf, size_t(n));
        pending.append(buf, size_t(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            addLineLocked(c, pending.substr(start, nl - start), debugStream);
        pending.erase(0, start);
        if (pending.size() > kMaxLine) {
            addLineLocked(c, pending, debugStream);
            pending.clear();
        }
    }
}

void drainLocked(Capture& c) {
    if (!c.on) return;
    takeLocked(c, c.outRead, c.pendingOut, false);
    takeLocked(c, c.errRead, c.pendingErr, true);
}

void readerThread() {
    Capture& c = capture();
    struct pollfd fds[2] = {{c.outRead, POLLIN, 0}, {c.errRead, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard<std::mutex> g(c.m);
        drainLocked(c);
    }
}

bool namesFailure(const std::string& line) {
    std::string l(line);
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char ch) { return std::tolower(ch); });
    static const char* const kWords[] = {"fail", "cannot", "can not", "could not", "couldn't", "not found",
                                         "no such", "refused", "error", "denied", "unable", "invalid",
                                         "not supported", "no space", "gives up", "left out", "timed out",
                                         "incomplete", "not an ", "missing"};
    for (const char* w : kWords)
        if (l.find(w) != std::string::npos) return true;
    // "no video Representation ...", "...: no segment folder ..."
    return l.compare(0, 3, "no ") == 0 || l.find(": no ") != std::string::npos;
}

// The mp3 encoder's line per frame, and lines of only a packet's times.
bool isChatter(const std::string& line) {
    return line.compare(0, 4, "ret:") == 0 || line.compare(0, 4, "dts:") == 0 || line.empty();
}

}  // namespace

void captureLibraryOutput() {
    Capture& c = capture();
    const int outFd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int errFd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    int po[2] = {-1, -1}, pe[2] = {-1, -1};
    if (outFd < 0 || errFd < 0 || ::pipe2(po, O_CLOEXEC) != 0 || ::pipe2(pe, O_CLOEXEC) != 0) {
        // Nothing captured: the library writes where the program does.
        for (int fd : {outFd, errFd, po[0], po[1], pe[0], pe[1]})
            if (fd >= 0) ::close(fd);
        return;
    }
    // Room for bursts while the reader is busy (best effort).
    ::fcntl(po[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(pe[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(po[0], F_SETFL, ::fcntl(po[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(pe[0], F_SETFL, ::fcntl(pe[0], F_GETFL) | O_NONBLOCK);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(po[1], 1);
    ::dup2(pe[1], 2);
    ::close(po[1]);
    ::close(pe[1]);
    // Each of the library's printf calls reaches the pipe at once, a line without its newline
    // included, so a failure's message is there when the failure is reported.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    setOutputDescriptors(outFd, errFd);
    if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(errFd)));

    // The sink the user named still gets the debug lines, as the library would write them:
    // appended, owner-only, never through a link.
    const char* user = std::getenv("FERROTUNE_DEBUG_LOG");
    const std::string sink = user ? user : "";
    {
        std::lock_guard<std::mutex> g(c.m);
        c.outRead = po[0];
        c.errRead = pe[0];
        c.on = true;
        if (sink == "stderr") {
            c.sinkStderr = true;
        } else if (!sink.empty()) {
            c.sinkFile = ::open(sink.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (c.sinkFile >= 0 && ::fchmod(c.sinkFile, 0600) != 0) {
                ::close(c.sinkFile);
                c.sinkFile = -1;
            }
        }
    }
    ::setenv("FERROTUNE_DEBUG_LOG", "stderr", 1);
    std::thread(readerThread).detach();
}

size_t libraryMark() {
    Capture& c = capture();
    std::lock_guard<std::mutex> g(c.m);
    drainLocked(c);
    return c.nextSeq;
}

std::vector<std::string> failureLines(size_t since, const std::vector<std::string>& names, size_t most) {
    Capture& c = capture();
    // Each text once; those that name one of `names` (a save path) first, then the other
    // failures, the newest of them when there are more than fit.
    std::vector<std::string> named, others;
    std::set<std::string> seen;
    std::lock_guard<std::mutex> g(c.m);
    drainLocked(c);
    auto consider = [&](const std::string& text) {
        if (isChatter(text) || !seen.insert(text).second) return;
        for (const std::string& n : names)
            if (!n.empty() && text.find(n) != std::string::npos) {
                named.push_back(text);
                return;
            }
        if (namesFailure(text)) others.push_back(text);
    };
    for (const Line& l : c.lines)
        if (l.seq >= since) consider(l.text);
    for (const std::string* p : {&c.pendingOut, &c.pendingErr})
        if (!p->empty()) consider(*p);
    if (named.size() > most) named.resize(most);
    const size_t room = most - named.size();
    if (others.size() > room) others.erase(others.begin(), others.end() - static_cast<long>(room));
    named.insert(named.end(), others.begin(), others.end());
    return named;
}

std::vector<std::string> debugLines(const std::string& about, size_t most) {
    Capture& c = capture();
    std::vector<std::string> all;
    std::lock_guard<std::mutex> g(c.m);
    drainLocked(c);
    for (const Line& l : c.lines)
        if (!l.text.empty() && (about.empty() || l.text.find(about) != std::string::npos)) all.push_back(l.text);
    if (all.size() > most) all.erase(all.begin(), all.end() - static_cast<long>(most));
    return all;
}

}  // namespace host
