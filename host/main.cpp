#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "host/Host.h"
#include "interface/ferrotune_callbacks.h"

namespace host {
namespace {
void* g_lib = nullptr;
bool g_json = false;
std::mutex g_printLock;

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
        if (group == -1) events().written[id] = written;
        own = events().ownProgress;
    }
    if (own && !jsonMode()) return;
    if (group == -1 && total > 0 && !jsonMode()) {
        progress("download " + std::to_string(id), 100.0 * double(written) / double(total));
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
    if (index == -1) { std::lock_guard<std::mutex> g(events().m); events().doneWhole[id]++; }
    waiter().notify();
}
void cbState(int id, int state) {
    printEvent("downloadOperateState", {{"id", num(id)}, {"state", num(state)}});
    { std::lock_guard<std::mutex> g(events().m); events().lastState[id] = state; }
    waiter().notify();
}
void cbConvertProgress(int id, int kind, int percent) {
    if (!jsonMode()) {
        progress((kind == 1 ? "convert " : "merge ") + std::to_string(id), percent);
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
    if (value == -1) recordCode(id, -1, "");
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
    fn<void (*)(DownloadingCallback)>("setDownloadingCallback")(cbDownloading);
    fn<void (*)(DownloadBeginCallback)>("setDownloadBeginCallback")(cbBegin);
    fn<void (*)(DownloadDoneCallback)>("setDownloadDoneCallback")(cbDone);
    fn<void (*)(DownloadOperateStateCallback)>("setDownloadOperateStateCallback")(cbState);
    fn<void (*)(ConvertProgressCallback)>("setConvertProgressCallback")(cbConvertProgress);
    fn<void (*)(QueryDownloadedInfoCallback)>("setQueryDownloadedInfoCallback")(cbQuery);
    fn<void (*)(RequestFromRemoteWwebServerCallback)>("setRequestFromRemoteWwebServerCallback")(cbRemoteWeb);
    fn<void (*)(Mp3ConvertProgressCallback)>("setMp3ConvertProgressCallback")(cbMp3Progress);
    fn<void (*)(ParseUtubedlUrlCallback)>("setParseUtubedlUrlCallback")(cbParse);
    fn<void (*)(PerformRemoteUrlCallback)>("setPerformRemoteUrlCallback")(cbPerform);
    fn<void (*)(SearchResultCallback)>("setSearchResultCallback")(cbSearch);
    fn<void (*)(AssociateCallback)>("setAssociateCallback")(cbAssociate);
    fn<void (*)(AssociateHistoryCallback)>("setAssociateHistoryCallback")(cbAssociateHistory);
    fn<void (*)(ConvertSubtitleToLyricsCallback)>("setConvertSubtitleToLyricsCallback")(cbLyrics);
    fn<void (*)(ConvertVideoToMp3Callback)>("setConvertVideoToMp3Callback")(cbVideoToMp3);
    fn<void (*)(SitesLoginUrlInfoCallback)>("setSitesLoginUrlInfoCallback")(cbSitesLogin);
}

int usage() {
    std::cerr << "usage: ferrotune-host [--json] [--lib PATH] COMMAND [ARGS]\ncommands:\n";
    for (auto& c : commands()) std::cerr << "  " << c.first << " " << c.second.usage << "\n";
    return 2;
}
}  // namespace

void* symbol(const char* name) {
    void* p = dlsym(g_lib, name);
    if (!p) {
        std::cerr << "missing export: " << name << "\n";
        std::exit(3);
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
    std::cout << o.str() << std::endl;
}

void progress(const std::string& label, double percent) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    std::lock_guard<std::mutex> g(g_printLock);
    if (isatty(1)) {
        int width = 40, filled = int(percent * width / 100.0);
        std::printf("\r%s [%s%s] %5.1f%%", label.c_str(), std::string(filled, '#').c_str(),
                    std::string(width - filled, '.').c_str(), percent);
        if (percent >= 100) std::printf("\n");
        std::fflush(stdout);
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
        if (a == "--json" && args.empty()) {
            host::g_json = true;
        } else if (a == "--lib" && args.empty() && i + 1 < argc) {
            lib = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) return host::usage();
    auto it = host::commands().find(args[0]);
    if (it == host::commands().end()) return host::usage();
    host::g_lib = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!host::g_lib) {
        std::cerr << "cannot load " << lib << ": " << dlerror() << "\n";
        return 3;
    }
    host::registerCallbacks();
    args.erase(args.begin());
    int rc = it->second.run(args);
    std::fflush(stdout);
    // Library threads are never joined: leave without running static destructors.
    std::_Exit(rc);
}
