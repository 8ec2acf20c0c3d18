// The program's own output: event lines, messages and the progress line, written straight to
// the program's standard output and error descriptors (no stdio buffer, which the library's
// output shares). One print lock (g_printLock) guards the descriptors' writes and the
// progress line; callbacks on library threads and the main thread both print.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "host/Host.h"

namespace host {
namespace {

// Turns events, messages and progress into text or JSON and writes them to two descriptors. On a
// terminal, a message erases the open progress line, writes its text and draws the line again from
// g_progressLine, so that string has to match what is on the screen. The helpers whose names end
// in Locked, and writeAll, run with g_printLock already held and must not take it, because
// std::mutex is not recursive. Until setOutputDescriptors or setModes runs, fds 1 and 2 are used
// and treated as no terminal.
std::mutex g_printLock;
std::string g_progressLine;  // the line drawn on the terminal, "" when none
int g_outFd = 1;
int g_errFd = 2;
// True only when g_outFd is a terminal and JSON mode is off, so JSON output carries no escape
// codes. Both setters recompute it, so they can run in either order.
bool g_stdoutTty = false;
bool g_json = false;
bool g_verbose = false;

// Caller holds g_printLock.
void writeAll(int fd, const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    // write may take only part of the text; p and left move on by what it took, and EINTR tries
    // the same bytes again.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed or full output: the line is lost
        p += n;
        left -= size_t(n);
    }
}

std::string withNewline(const std::string& s) {
    return s.empty() || s.back() != '\n' ? s + "\n" : s;
}

// Caller holds g_printLock.
void eraseProgressLocked() {
    // The carriage return goes to column 0 and ESC [K clears the row. g_progressLine is kept so
    // that redrawProgressLocked can bring the line back.
    if (!g_progressLine.empty()) writeAll(g_outFd, "\r\033[K");
}
void redrawProgressLocked() {
    if (!g_progressLine.empty()) writeAll(g_outFd, g_progressLine);
}
void endProgressLocked() {
    // Leaves the last progress readable on its own row and forgets it; a second call finds the
    // string empty and prints nothing.
    if (!g_progressLine.empty()) {
        writeAll(g_outFd, "\n");
        g_progressLine.clear();
    }
}
// A line drawn in place on a terminal, or one plain line.
void drawLocked(const std::string& line) {
    // g_progressLine is set only in this branch, so off a terminal it stays empty and the erase
    // and redraw helpers write nothing.
    if (g_stdoutTty) {
        eraseProgressLocked();
        g_progressLine = line;
        redrawProgressLocked();
    } else {
        writeAll(g_outFd, line + "\n");
    }
}

std::string jsonEscape(const std::string& s) {
    std::string o;
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative, which would pass the c < 0x20
    // test below; they are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            default:
                if (c < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    o += b;
                } else {
                    o += char(c);
                }
        }
    }
    return o;
}

// Accepts an optional minus and decimal digits: "-12" passes, while "", "-" and "1.5" do not.
// printEvent writes what passes without quotes.
bool isNumber(const std::string& s) {
    if (s.empty()) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// 125 gives "02:05" and 3725 gives "1:02:05"; the hours appear only from 3600 s up.
std::string eta(long long seconds) {
    char b[32];
    if (seconds >= 3600)
        std::snprintf(b, sizeof b, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(b, sizeof b, "%02lld:%02lld", seconds / 60, seconds % 60);
    return b;
}

}  // namespace

// captureLibraryOutput passes copies of the original descriptors here, since fds 1 and 2 are pipes
// by then and the program's own lines would end up among the captured ones.
void setOutputDescriptors(int outFd, int errFd) {
    std::lock_guard<std::mutex> g(g_printLock);
    g_outFd = outFd;
    g_errFd = errFd;
    g_stdoutTty = isatty(outFd) && !g_json;
}

void setModes(bool json, bool verboseOn) {
    std::lock_guard<std::mutex> g(g_printLock);
    g_json = json;
    g_verbose = verboseOn;
    // Has to follow the assignment of g_json, which it reads.
    g_stdoutTty = isatty(g_outFd) && !g_json;
}

bool jsonMode() { return g_json; }
bool verbose() { return g_verbose; }
bool stdoutIsTerminal() { return g_stdoutTty; }

void say(const std::string& text) {
    std::lock_guard<std::mutex> g(g_printLock);
    eraseProgressLocked();
    writeAll(g_outFd, withNewline(text));
    redrawProgressLocked();
}

void reportError(const std::string& what) {
    std::lock_guard<std::mutex> g(g_printLock);
    // Ended rather than redrawn: the error starts on a fresh row and the last progress stays
    // visible above it.
    endProgressLocked();
    writeAll(g_errFd, withNewline(what));
}

void note(const std::string& line) {
    std::lock_guard<std::mutex> g(g_printLock);
    // On one terminal the note goes above the progress line, as an event does.
    const bool sameTerminal = g_stdoutTty && isatty(g_errFd);
    if (sameTerminal) eraseProgressLocked();
    writeAll(g_errFd, withNewline(line));
    if (sameTerminal) redrawProgressLocked();
}

// Values below 1024 are exact, larger ones are rounded: 1536 gives "1.5 KiB".
std::string humanBytes(long long n) {
    char b[32];
    if (n < 1024) {
        std::snprintf(b, sizeof b, "%lld B", n);
    } else if (n < 1024LL * 1024) {
        std::snprintf(b, sizeof b, "%.1f KiB", n / 1024.0);
    } else if (n < 1024LL * 1024 * 1024) {
        std::snprintf(b, sizeof b, "%.1f MiB", n / (1024.0 * 1024));
    } else {
        std::snprintf(b, sizeof b, "%.2f GiB", n / (1024.0 * 1024 * 1024));
    }
    return b;
}

void progressBytes(const std::string& label, long long done, long long total, long long speed,
                   const std::string& extra) {
    std::ostringstream o;
    o << label << " ";
    // A total of 0 or less means the size is unknown: the percentage and the ETA are both left
    // out.
    if (total > 0) {
        char pct[16];
        std::snprintf(pct, sizeof pct, "%5.1f%%", 100.0 * double(done) / double(total));
        o << pct << " " << humanBytes(done) << " of " << humanBytes(total);
    } else {
        o << humanBytes(done);
    }
    if (speed >= 0)
        o << " at " << humanBytes(speed) << "/s";
    else
        o << " at --/s";
    if (total > 0) {
        // Rounds up, so 1000 bytes left at 300 B/s give (1000 + 299) / 300 = 4 s. The tests keep
        // out a division by zero and a negative time.
        if (speed > 0 && done <= total)
            o << " ETA " << eta((total - done + speed - 1) / speed);
        else
            o << " ETA --:--";
    }
    if (!extra.empty()) o << " " << extra;
    std::lock_guard<std::mutex> g(g_printLock);
    drawLocked(o.str());
}

void progressText(const std::string& line) {
    std::lock_guard<std::mutex> g(g_printLock);
    drawLocked(line);
}

void progress(const std::string& label, double percent) {
    // The clamp keeps filled within 0 to 40 below; a negative count would become a huge
    // std::string length.
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    char pct[16];
    std::snprintf(pct, sizeof pct, "%5.1f%%", percent);
    std::lock_guard<std::mutex> g(g_printLock);
    if (g_stdoutTty) {
        // Truncated, not rounded: 37% gives 14.8, so 14 '#' and 26 '.'.
        const int width = 40, filled = int(percent * width / 100.0);
        drawLocked(label + " [" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + pct);
    } else {
        // Off a terminal a line per tenth, not per report.
        static std::map<std::string, int>* shown = new std::map<std::string, int>;
        // 41.0 and 47.5 both give 4, so only the first is printed. Just the last tenth per label
        // is kept, so going back to an earlier one prints again. The map relies on g_printLock,
        // held here.
        const int tenth = int(percent / 10);
        auto it = shown->find(label);
        if (it != shown->end() && it->second == tenth) return;
        (*shown)[label] = tenth;
        char b[32];
        std::snprintf(b, sizeof b, "%.1f%%", percent);
        writeAll(g_outFd, label + " " + b + "\n");
    }
}

// The bar goes to the error descriptor and is not stored in g_progressLine, so the erase and
// redraw helpers do not know of it. On a terminal each call overwrites the row after "\r", and
// errorBarEnd supplies the newline.
void errorBar(const std::string& label, double percent) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    char b[160];
    std::lock_guard<std::mutex> g(g_printLock);
    if (isatty(g_errFd)) {
        const int width = 40, filled = int(percent * width / 100.0);
        std::snprintf(b, sizeof b, "\r%-8s [%s%s] %5.1f%%", label.c_str(), std::string(filled, '#').c_str(),
                      std::string(width - filled, '.').c_str(), percent);
    } else {
        std::snprintf(b, sizeof b, "%s %.1f%%\n", label.c_str(), percent);
    }
    writeAll(g_errFd, b);
}

void errorBarEnd() {
    std::lock_guard<std::mutex> g(g_printLock);
    if (isatty(g_errFd)) writeAll(g_errFd, "\n");
}

// addLineLocked calls this with Capture::m held. Code that holds g_printLock must therefore not
// call libraryMark, failureLines or debugLines, which lock Capture::m: the two orders could
// deadlock.
void echoLibraryLine(const std::string& line) {
    std::lock_guard<std::mutex> g(g_printLock);
    const bool sameTerminal = g_stdoutTty && isatty(g_errFd);
    if (sameTerminal) eraseProgressLocked();
    writeAll(g_errFd, line + "\n");
    if (sameTerminal) redrawProgressLocked();
}

void progressEnd() {
    std::lock_guard<std::mutex> g(g_printLock);
    endProgressLocked();
}

void flushOutput() {
    // Every write above goes to its descriptor at once; only the progress line is open.
    progressEnd();
}

std::string num(long long v) { return std::to_string(v); }
// The leading \x01 marks a value as text: in JSON str("123") is printed as "123" in quotes,
// num(123) as a bare 123. printEvent strips the mark in both modes. Null gives an empty text.
std::string str(const char* s) { return std::string("\x01") + (s ? s : ""); }

void printEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::ostringstream o;
    if (g_json) {
        // The event name and the field names are written unescaped, so they must not contain
        // quotes or backslashes; only values go through jsonEscape.
        o << "{\"event\":\"" << name << "\"";
        for (auto& f : fields) {
            o << ",\"" << f.first << "\":";
            if (!f.second.empty() && f.second[0] == '\x01')
                o << "\"" << jsonEscape(f.second.substr(1)) << "\"";
            else if (isNumber(f.second))
                o << f.second;
            else
                o << "\"" << jsonEscape(f.second) << "\"";
        }
        o << "}";
    } else {
        o << name;
        for (auto& f : fields) {
            std::string v = (!f.second.empty() && f.second[0] == '\x01') ? f.second.substr(1) : f.second;
            // Only plain text is shortened, to 300 bytes and "..."; JSON mode keeps the whole
            // value, as verbose mode does.
            if (v.size() > 300 && !g_verbose) v = v.substr(0, 300) + "...";
            o << " " << f.first << "=" << v;
        }
    }
    o << "\n";
    std::lock_guard<std::mutex> g(g_printLock);
    // On a terminal the event goes above the progress line, which is drawn again below it.
    eraseProgressLocked();
    writeAll(g_outFd, o.str());
    redrawProgressLocked();
}

}  // namespace host
