#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "host/Host.h"

namespace host {
namespace {
void* g_lib = nullptr;
bool g_json = false;
// Guards standard output and the progress line below.
std::mutex g_printLock;
std::string g_progressLine;  // the line drawn on the terminal, "" when none
bool g_stdoutTty = false;

std::string g_debugCapture;  // the sink file this program made, "" when the user set one

// Removes the debug-sink file this program made, if it made one.
void dropDebugCapture() {
    if (!g_debugCapture.empty()) ::unlink(g_debugCapture.c_str());
}

std::mutex g_interruptLock;  // guards the two actions
std::function<void()> g_interruptAction;
std::vector<std::function<void()>> g_interruptExits;

std::string jsonEscape(const std::string& s) {
    std::string o;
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

bool isNumber(const std::string& s) {
    if (s.empty()) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

void recordCode(int id, int code, const char* text) {
    std::lock_guard<std::mutex> g(events().m);
    events().codes[id] = code;
    events().texts[id] = text ? text : "";
}

// The 16 callbacks: print, record, wake the waiting command.
extern "C" {
void cbDownloading(int id, int group, int64_t total, int64_t groupSize, int64_t written, int speed) {
    bool own = false;
    {
        std::lock_guard<std::mutex> g(events().m);
        if (group == FT_WHOLE_TASK) events().written[id] = written;
        own = events().ownProgress;
    }
    if (own && !jsonMode()) return;
    if (group == FT_WHOLE_TASK && !jsonMode()) {
        progressBytes("download " + std::to_string(id), written, total, speed);
        return;
    }
    printEvent("downloading", {{"id", num(id)}, {"group", num(group)}, {"total", num(total)},
                               {"groupSize", num(groupSize)}, {"written", num(written)},
                               {"speed", num(speed)}});
}
void cbBegin(int id, int status, int64_t size) {
    printEvent("downloadBegin", {{"id", num(id)}, {"status", num(status)}, {"size", num(size)}});
    { std::lock_guard<std::mutex> g(events().m); events().beginStatus[id] = status; }
    waiter().notify();
}
void cbDone(int id, int index) {
    printEvent("downloadDone", {{"id", num(id)}, {"index", num(index)}});
    if (index == FT_WHOLE_TASK) { std::lock_guard<std::mutex> g(events().m); events().doneWhole[id]++; }
    waiter().notify();
}
void cbState(int id, int state) {
    printEvent("downloadOperateState", {{"id", num(id)}, {"state", num(state)}});
    { std::lock_guard<std::mutex> g(events().m); events().lastState[id] = state; }
    waiter().notify();
}
void cbConvertProgress(int id, int kind, int percent) {
    if (!jsonMode()) {
        progress((kind == FT_CONVERT_MP3 ? "convert " : "merge ") + std::to_string(id), percent);
        return;
    }
    printEvent("convertProgress", {{"id", num(id)}, {"kind", num(kind)}, {"percent", num(percent)}});
}
void cbQuery(int id, int a, int b, int c, int d) {
    printEvent("queryDownloadedInfo", {{"id", num(id)}, {"a", num(a)}, {"b", num(b)}, {"c", num(c)}, {"d", num(d)}});
    recordCode(id, 0, "");
    waiter().notify();
}
void cbRemoteWeb(int id, int code, const char* text) {
    printEvent("requestFromRemoteWwebServer", {{"id", num(id)}, {"code", num(code)}, {"text", str(text)}});
    recordCode(id, code, text);
    waiter().notify();
}
void cbMp3Progress(int id, int value) {
    printEvent("mp3ConvertProgress", {{"id", num(id)}, {"value", num(value)}});
    if (value == FT_MP3_FINISHED) recordCode(id, FT_MP3_FINISHED, "");
    waiter().notify();
}
void cbParse(int id, int code, const char* text) {
    printEvent("parseUtubedlUrl", {{"id", num(id)}, {"code", num(code)}, {"text", str(text)}});
    recordCode(id, code, text);
    waiter().notify();
}
void cbPerform(int id, int status, const char* body) {
    printEvent("performRemoteUrl", {{"id", num(id)}, {"status", num(status)}, {"body", str(body)}});
    recordCode(id, status, body);
    waiter().notify();
}
void cbSearch(int id, int code, const char* text) {
    printEvent("searchResult", {{"id", num(id)}, {"code", num(code)}, {"text", str(text)}});
    recordCode(id, code, text);
    waiter().notify();
}
void cbAssociate(int id, const char* json) {
    printEvent("associate", {{"id", num(id)}, {"json", str(json)}});
    recordCode(id, 0, json);
    waiter().notify();
}
void cbAssociateHistory(int id, const char* json) {
    printEvent("associateHistory", {{"id", num(id)}, {"json", str(json)}});
    recordCode(id, 0, json);
    waiter().notify();
}
void cbLyrics(int id, const char* path) {
    printEvent("convertSubtitleToLyrics", {{"id", num(id)}, {"path", str(path)}});
    recordCode(id, 0, path);
    waiter().notify();
}
void cbVideoToMp3(int id, const char* path) {
    printEvent("convertVideoToMp3", {{"id", num(id)}, {"path", str(path)}});
    recordCode(id, 0, path);
    waiter().notify();
}
void cbSitesLogin(const char* json) {
    printEvent("sitesLoginUrlInfo", {{"json", str(json)}});
}
}

void registerCallbacks() {
    FT_EXPORT(setDownloadingCallback)(cbDownloading);
    FT_EXPORT(setDownloadBeginCallback)(cbBegin);
    FT_EXPORT(setDownloadDoneCallback)(cbDone);
    FT_EXPORT(setDownloadOperateStateCallback)(cbState);
    FT_EXPORT(setConvertProgressCallback)(cbConvertProgress);
    FT_EXPORT(setQueryDownloadedInfoCallback)(cbQuery);
    FT_EXPORT(setRequestFromRemoteWwebServerCallback)(cbRemoteWeb);
    FT_EXPORT(setMp3ConvertProgressCallback)(cbMp3Progress);
    FT_EXPORT(setParseUtubedlUrlCallback)(cbParse);
    FT_EXPORT(setPerformRemoteUrlCallback)(cbPerform);
    FT_EXPORT(setSearchResultCallback)(cbSearch);
    FT_EXPORT(setAssociateCallback)(cbAssociate);
    FT_EXPORT(setAssociateHistoryCallback)(cbAssociateHistory);
    FT_EXPORT(setConvertSubtitleToLyricsCallback)(cbLyrics);
    FT_EXPORT(setConvertVideoToMp3Callback)(cbVideoToMp3);
    FT_EXPORT(setSitesLoginUrlInfoCallback)(cbSitesLogin);
}

void printUsage(std::ostream& o) {
    o << "usage: ferrotune-host [--json] [--lib PATH] COMMAND [ARGS]\n"
         "       ferrotune-host --help | -h | --version\n"
         "Loads libferrotune.so, registers its 16 callbacks, runs COMMAND and prints one line per\n"
         "callback (--json: one JSON object per line).\n"
         "commands:\n";
    for (auto& c : commands()) o << "  " << c.first << " " << c.second.usage << "\n";
    o << "exit codes:\n"
         "  0    done\n"
         "  1    failed (the reason is printed on standard error)\n"
         "  2    usage error\n"
         "  3    library not loaded (or an export missing)\n"
         "  4    data folder missing (FERROTUNE_DATA_ROOT/.quenby)\n"
         "  130  interrupted (Ctrl-C: the running task is cancelled)\n"
         "environment: FERROTUNE_LIBRARY (the library), FERROTUNE_DATA_ROOT (data root),\n"
         "  FERROTUNE_DEBUG_LOG (the library's debug sink: stderr or a file)\n";
}

int usage() {
    printUsage(std::cerr);
    return kExitUsage;
}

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

std::string eta(long long seconds) {
    char b[32];
    if (seconds >= 3600)
        std::snprintf(b, sizeof b, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(b, sizeof b, "%02lld:%02lld", seconds / 60, seconds % 60);
    return b;
}

// Caller holds g_printLock.
void eraseProgressLocked() {
    if (!g_progressLine.empty()) std::fputs("\r\033[K", stdout);
}
void redrawProgressLocked() {
    if (!g_progressLine.empty()) {
        std::fputs(g_progressLine.c_str(), stdout);
        std::fflush(stdout);
    }
}

// SIGINT and SIGTERM are blocked in every thread (the library's inherit the mask) and taken
// here, so the cancel runs on an ordinary thread, never inside a signal handler.
void signalThread(sigset_t set) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    std::function<void()> action;
    std::vector<std::function<void()>> exits;
    {
        std::lock_guard<std::mutex> g(g_interruptLock);
        action = g_interruptAction;
        exits = g_interruptExits;
    }
    if (action) action();
    for (auto& e : exits) e();
    dropDebugCapture();
    progressEnd();
    std::fprintf(stderr, "interrupted (%s)%s\n", sig == SIGINT ? "Ctrl-C" : "SIGTERM",
                 action ? ": the running task was cancelled" : "");
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(kExitInterrupted);
}

// One entry per export the host knows: the version line counts those the library has.
const char* const kExportNames[] = {
    "setDownloadingCallback", "setDownloadBeginCallback", "setDownloadDoneCallback",
    "setDownloadOperateStateCallback", "setConvertProgressCallback", "setQueryDownloadedInfoCallback",
    "setRequestFromRemoteWwebServerCallback", "setMp3ConvertProgressCallback",
    "setParseUtubedlUrlCallback", "setPerformRemoteUrlCallback", "setSearchResultCallback",
    "setAssociateCallback", "setAssociateHistoryCallback", "setConvertSubtitleToLyricsCallback",
    "setConvertVideoToMp3Callback", "setSitesLoginUrlInfoCallback", "setProxyServer", "downloadFile",
    "pauseDownload", "goonDownload", "stopDownload", "cancelDownoad", "setHightSpeedDownload",
    "setDownloadTask", "terminationAll", "queryFileDownloadedInformation", "renamefile", "deletefile",
    "movefile", "movedir", "getfilesize", "requestFromRemoteWwebServer", "parseUrl", "parseUtubedlUrl",
    "search", "checkUpdateYoutbueDl", "isUrlInSupportedSites", "isSearchlistUrl", "isSearchMixedUlr",
    "isLoginCookiesTagMatched", "unzipfile", "performRemoteUrl", "convertVideoToMp3",
    "convertSubtitleToLyrics", "combineVideo", "setMediaMetadatas", "getMediaDuration",
    "testVideoMerges", "beginLameMp3Coder", "encodeMp3FromPcmdata", "closeLameMp3Coder", "associate",
    "associateHistory", "saveAssociateHistory", "eraseAssociateHistory", "rsaEncrypt", "rsaDecrypt"};

int printVersion(const std::string& lib) {
    std::cout << "ferrotune-host " << FERROTUNE_VERSION << "\n";
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::cout << "library " << lib << ": not loaded (" << dlerror() << ")\n";
        return kExitNoLibrary;
    }
    int found = 0, total = 0;
    for (const char* n : kExportNames) {
        ++total;
        if (dlsym(h, n)) ++found;
    }
    std::cout << "library " << lib << ": " << found << " of "
              << total << " exports\n";
    return kExitDone;
}
}  // namespace

std::string describeStatus(int code) {
    const std::string n = std::to_string(code);
    switch (code) {
        case FT_BEGIN_CANNOT_OPEN: return n + " (the save file cannot be opened)";
        case FT_BEGIN_HLS_NOTHING_JOINED: return n + " (the HLS stream ended with nothing joined)";
        case FT_BEGIN_HLS_JOIN_FAILED: return n + " (the HLS stream could not join its segments)";
        case FT_BEGIN_HLS_REFUSED: return n + " (HLS media this build cannot make playable; the debug log names the tag)";
        case FT_BEGIN_HLS_STREAM_COUNT: return n + " (no HLS playlist URL, or more streams than one download holds)";
        case FT_BEGIN_END_STEP_FAILED: return n + " (the mp3 conversion or merge at the end failed)";
        case FT_BEGIN_HLS_PLAYLIST_LOOP: return n + " (the HLS master playlist loops or nests too deep; the debug log names the URL)";
        case FT_BEGIN_DASH_FAILED: return n + " (the DASH manifest cannot be parsed or downloaded)";
        case FT_EXTRACT_REQUEST_FAILED: return n + " (the download-format request failed)";
        default: break;
    }
    if (code > FT_BEGIN_LIVE_OFFSET) return describeStatus(code - FT_BEGIN_LIVE_OFFSET) + " (live)";
    static const std::map<int, const char*> http = {
        {200, "OK"}, {201, "Created"}, {204, "No Content"}, {206, "Partial Content"},
        {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"},
        {416, "Range Not Satisfiable"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
        {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}};
    if (code >= 100 && code <= 599) {
        auto it = http.find(code);
        return n + " " + (it != http.end() ? it->second : "(HTTP status)");
    }
    if (code > 0 && code < CURL_LAST)
        return n + " (transfer error: " + curl_easy_strerror(static_cast<CURLcode>(code)) + ")";
    return n;
}

void reportError(const std::string& what) {
    progressEnd();
    std::lock_guard<std::mutex> g(g_printLock);
    std::fflush(stdout);
    std::cerr << what << std::endl;
}

std::vector<std::string> debugLines(const std::string& about, size_t most) {
    std::vector<std::string> all;
    if (g_debugCapture.empty()) return all;
    FILE* f = std::fopen(g_debugCapture.c_str(), "r");
    if (!f) return all;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (!l.empty() && (about.empty() || l.find(about) != std::string::npos)) all.push_back(l);
    }
    std::fclose(f);
    if (all.size() > most) all.erase(all.begin(), all.end() - static_cast<long>(most));
    return all;
}

void onInterrupt(std::function<void()> action) {
    std::lock_guard<std::mutex> g(g_interruptLock);
    g_interruptAction = std::move(action);
}

void atInterruptExit(std::function<void()> action) {
    std::lock_guard<std::mutex> g(g_interruptLock);
    g_interruptExits.push_back(std::move(action));
}

void progressBytes(const std::string& label, long long done, long long total, long long speed,
                   const std::string& extra) {
    std::lock_guard<std::mutex> g(g_printLock);
    std::ostringstream o;
    o << label << " ";
    if (total > 0) {
        char pct[16];
        std::snprintf(pct, sizeof pct, "%5.1f%%", 100.0 * double(done) / double(total));
        o << pct << " " << humanBytes(done) << " of " << humanBytes(total);
    } else {
        o << humanBytes(done);
    }
    o << " at " << humanBytes(speed < 0 ? 0 : speed) << "/s";
    if (total > 0) {
        if (speed > 0 && done <= total)
            o << " ETA " << eta((total - done + speed - 1) / speed);
        else
            o << " ETA --:--";
    }
    if (!extra.empty()) o << " " << extra;
    if (g_stdoutTty) {
        eraseProgressLocked();
        g_progressLine = o.str();
        redrawProgressLocked();
    } else {
        std::cout << o.str() << std::endl;
    }
}

void progressEnd() {
    std::lock_guard<std::mutex> g(g_printLock);
    if (!g_progressLine.empty()) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
        g_progressLine.clear();
    }
}

void* symbol(const char* name) {
    void* p = dlsym(g_lib, name);
    if (!p) {
        std::cerr << "missing export: " << name << " (not in this library build)\n";
        std::exit(kExitNoLibrary);
    }
    return p;
}

bool jsonMode() { return g_json; }

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string num(long long v) { return std::to_string(v); }
std::string str(const char* s) { return std::string("\x01") + (s ? s : ""); }

void printEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::ostringstream o;
    if (g_json) {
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
            if (v.size() > 300) v = v.substr(0, 300) + "...";
            o << " " << f.first << "=" << v;
        }
    }
    std::lock_guard<std::mutex> g(g_printLock);
    // On a terminal the event goes above the progress line, which is drawn again below it.
    if (g_stdoutTty && !g_progressLine.empty()) {
        eraseProgressLocked();
        std::cout << o.str() << "\n";
        std::cout.flush();
        redrawProgressLocked();
        return;
    }
    std::cout << o.str() << std::endl;
}

void progress(const std::string& label, double percent) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    std::lock_guard<std::mutex> g(g_printLock);
    if (g_stdoutTty) {
        int width = 40, filled = int(percent * width / 100.0);
        char pct[16];
        std::snprintf(pct, sizeof pct, "%5.1f%%", percent);
        eraseProgressLocked();
        g_progressLine = label + " [" + std::string(filled, '#') + std::string(width - filled, '.') +
                         "] " + pct;
        redrawProgressLocked();
    } else {
        std::printf("%s %.1f%%\n", label.c_str(), percent);
        std::fflush(stdout);
    }
}

bool Waiter::waitFor(const std::function<bool()>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> lk(m);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (cv.wait_until(lk, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
}

Waiter& waiter() {
    static Waiter* w = new Waiter;
    return *w;
}

Events& events() {
    static Events* e = new Events;
    return *e;
}

std::map<std::string, CommandInfo>& commands() {
    static auto* m = new std::map<std::string, CommandInfo>;
    return *m;
}

}  // namespace host

int main(int argc, char** argv) {
    std::string lib = FERROTUNE_DEFAULT_LIBRARY;
    if (const char* env = std::getenv("FERROTUNE_LIBRARY")) lib = env;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (args.empty() && (a == "--help" || a == "-h")) {
            host::printUsage(std::cout);
            return host::kExitDone;
        } else if (args.empty() && a == "--version") {
            return host::printVersion(lib);
        } else if (a == "--json" && args.empty()) {
            host::g_json = true;
        } else if (a == "--lib" && args.empty() && i + 1 < argc) {
            lib = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) return host::usage();
    auto it = host::commands().find(args[0]);
    if (it == host::commands().end()) {
        std::cerr << "ferrotune-host: unknown command '" << args[0] << "' (--help lists them)\n";
        return host::kExitUsage;
    }
    host::g_stdoutTty = isatty(1) && !host::g_json;
    // Capture the library's debug sink in a private file, so failures can say why.
    const char* sink = std::getenv("FERROTUNE_DEBUG_LOG");
    if (!sink || !*sink) {
        char tmpl[] = "/tmp/ferrotune-host-log.XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) {
            ::close(fd);
            host::g_debugCapture = tmpl;
            setenv("FERROTUNE_DEBUG_LOG", tmpl, 1);
        }
    }
    // Blocked before the library starts any thread, so only the signal thread takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(host::signalThread, set).detach();
    host::g_lib = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!host::g_lib) {
        std::cerr << "cannot load " << lib << ": " << dlerror() << "\n";
        host::dropDebugCapture();
        return host::kExitNoLibrary;
    }
    host::registerCallbacks();
    args.erase(args.begin());
    int rc = it->second.run(args);
    host::progressEnd();
    host::dropDebugCapture();
    std::fflush(stdout);
    // Library threads are never joined: leave without running static destructors.
    std::_Exit(rc);
}
