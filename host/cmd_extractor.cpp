// Extractor subcommands: update, parse, search, formats, classify. Each starts the extractor
// with the data root of FERROTUNE_DATA_ROOT (default: the current directory). "update" installs
// the runtime and the scripts under its ".quenby/" from the update server; the others need
// them there ("update", or tools/demo-parse.sh's layout).
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include "host/Host.h"

namespace {

const int kTimeoutMs = 180000;

std::string dataRoot() {
    const char* env = std::getenv("FERROTUNE_DATA_ROOT");
    return env && *env ? env : ".";
}

// Starts the extractor; false (with a hint) when the data folder has no runtime.
bool startExtractor() {
    std::string root = dataRoot();
    std::string quenby = root + (root.back() == '/' ? "" : "/") + ".quenby/";
    if (!host::exists(quenby + "python3/lib/os.py")) {
        std::cerr << "no Python runtime at " << quenby << "python3 (see tools/demo-parse.sh)\n";
        return false;
    }
    FT_EXPORT(checkUpdateYoutbueDl)(root.c_str());
    return true;
}

bool waitAnswer(int id, int& code, std::string& text) {
    bool ok = host::waiter().waitFor([&] {
        std::lock_guard<std::mutex> g(host::events().m);
        return host::events().codes.count(id) > 0;
    }, kTimeoutMs);
    if (!ok) {
        std::cerr << "no answer for request " << id << "\n";
        return false;
    }
    std::lock_guard<std::mutex> g(host::events().m);
    code = host::events().codes[id];
    text = host::events().texts[id];
    return true;
}

// Prints the whole answer (the event line shortens long texts); 0 for a real result.
int finish(int id) {
    int code = 0;
    std::string text;
    if (!waitAnswer(id, code, text)) return host::kExitFailed;
    if (!host::jsonMode()) std::cout << text << (text.empty() || text.back() == '\n' ? "" : "\n");
    const bool failed = code != FT_EXTRACT_OK ||
                        text.find("\"" FT_EXTRACT_MARK_INIT_FAILED "\"") != std::string::npos;
    if (failed) host::reportError("request " + std::to_string(id) + " failed: " + host::describeStatus(code));
    return failed ? host::kExitFailed : host::kExitDone;
}

// A flat JSON object of strings, numbers and booleans (the task JSON).
using Fields = std::map<std::string, std::string>;

bool flatJson(const std::string& s, Fields& out) {
    size_t i = 0;
    auto ws = [&] { while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i; };
    auto str = [&](std::string& v) {
        if (i >= s.size() || s[i] != '"') return false;
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) {
                char c = s[++i];
                v += c == 'n' ? '\n' : c == 't' ? '\t' : c;
            } else {
                v += s[i];
            }
        }
        return i++ < s.size();
    };
    ws();
    if (i >= s.size() || s[i++] != '{') return false;
    for (;;) {
        ws();
        if (i < s.size() && s[i] == '}') return true;
        std::string key, value;
        if (!str(key)) return false;
        ws();
        if (i >= s.size() || s[i++] != ':') return false;
        ws();
        if (i < s.size() && s[i] == '"') {
            if (!str(value)) return false;
        } else {
            while (i < s.size() && s[i] != ',' && s[i] != '}' && !std::isspace(static_cast<unsigned char>(s[i])))
                value += s[i++];
        }
        out[key] = value;
        ws();
        if (i < s.size() && s[i] == ',') ++i;
    }
}

HOST_COMMAND("parse", "URL", [](const std::vector<std::string>& a) {
    if (a.empty()) { std::cerr << "usage: parse URL\n"; return host::kExitUsage; }
    if (!startExtractor()) return host::kExitNoDataFolder;
    int id = FT_EXPORT(parseUtubedlUrl)(a[0].c_str(), "");
    host::printEvent("id", {{"id", host::num(id)}});
    return finish(id);
});

// The update from FERROTUNE_UPDATE_URL (runtime, CA bundle, scripts), then the state it left.
HOST_COMMAND("update", "[RUNTIME_ZIP]", [](const std::vector<std::string>& a) {
    std::string root = dataRoot();
    std::string quenby = root + (root.back() == '/' ? "" : "/") + ".quenby/";
    const char* server = std::getenv("FERROTUNE_UPDATE_URL");
    if ((!server || !*server) && a.empty() && !host::exists(quenby + "python3/lib/os.py")) {
        host::reportError("nothing to install from: set FERROTUNE_UPDATE_URL or give a runtime archive");
        return host::kExitNoDataFolder;
    }
    std::string arg = a.empty() ? root : root + "\"" + a[0];
    FT_EXPORT(checkUpdateYoutbueDl)(arg.c_str());
    // Queued behind the update and the site lists; it answers once the runtime runs.
    int barrier = FT_EXPORT(parseUtubedlUrl)("", "");
    // Without a runtime the barrier never answers; the update's last step then logs that
    // the runtime is incomplete, which ends the wait early (when the sink is captured).
    bool started = false;
    for (int waited = 0; waited < kTimeoutMs; waited += 200) {
        {
            std::lock_guard<std::mutex> g(host::events().m);
            started = host::events().codes.count(barrier) > 0;
        }
        if (started || !host::debugLines("python3 runtime incomplete", 1).empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    bool ok = started;
    for (const char* mark : {"python3/lib/os.py", "youtubedl3/tavolin.py", "youtubedl3/jsonformat/__init__.py",
                             "youtubedl3/youtube_dl/__init__.py", "version3.json"}) {
        bool there = host::exists(quenby + mark);
        ok = ok && there;
        host::printEvent("installed", {{"file", host::str(mark)}, {"present", there ? "true" : "false"}});
    }
    if (!ok) {
        host::reportError("the update left the installation incomplete");
        for (const char* about : {"failed", "refused", "FERROTUNE_UPDATE"})
            for (const std::string& line : host::debugLines(about)) std::cerr << "  " << line << "\n";
    }
    return ok ? host::kExitDone : host::kExitFailed;
});

HOST_COMMAND("search", "KEYWORD", [](const std::vector<std::string>& a) {
    if (a.empty()) { std::cerr << "usage: search KEYWORD\n"; return host::kExitUsage; }
    if (!startExtractor()) return host::kExitNoDataFolder;
    int id = FT_EXPORT(search)(a[0].c_str(), "");
    host::printEvent("id", {{"id", host::num(id)}});
    return finish(id);
});

HOST_COMMAND("formats", "TASKJSON|REQUEST", [](const std::vector<std::string>& a) {
    if (a.empty()) { std::cerr << "usage: formats TASKJSON|REQUEST\n"; return host::kExitUsage; }
    if (!startExtractor()) return host::kExitNoDataFolder;
    int id = 0;
    if (!a[0].empty() && a[0][0] == '{') {
        Fields t;
        if (!flatJson(a[0], t)) { std::cerr << "not a flat JSON object\n"; return host::kExitUsage; }
        auto parseUrl = FT_EXPORT(parseUrl);
        id = parseUrl(std::atoi(t["filetpye"].c_str()), t["sourceUrl"].c_str(),
                      std::atoi(t["quality"].c_str()), t["subtitleFormat"].c_str(),
                      t["subtitleLan"].c_str(), t["savelocation"].c_str(), t["cookiesfile"].c_str(),
                      t["usehightquality"] == "true", t["param"].c_str());
    } else {
        id = FT_EXPORT(requestFromRemoteWwebServer)(a[0].c_str(), "");
    }
    host::printEvent("id", {{"id", host::num(id)}});
    return finish(id);
});

HOST_COMMAND("classify", "URL [TAG]", [](const std::vector<std::string>& a) {
    if (a.empty()) { std::cerr << "usage: classify URL [TAG]\n"; return host::kExitUsage; }
    if (!startExtractor()) return host::kExitNoDataFolder;
    // The site lists load on the page-parse queue: an empty parse queued behind them
    // answers once they are in.
    int barrier = FT_EXPORT(parseUtubedlUrl)("", "");
    int code = 0;
    std::string text;
    if (!waitAnswer(barrier, code, text)) return host::kExitFailed;
    const char* url = a[0].c_str();
    std::string tag = a.size() > 1 ? a[1] : "";
    auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
    host::printEvent("classify",
                     {{"url", host::str(url)},
                      {"supported", yes(FT_EXPORT(isUrlInSupportedSites)(url))},
                      {"playlist", yes(FT_EXPORT(isSearchlistUrl)(url))},
                      {"mixed", yes(FT_EXPORT(isSearchMixedUlr)(url))},
                      {"loginTag", yes(FT_EXPORT(isLoginCookiesTagMatched)(url, tag.c_str()))}});
    return host::kExitDone;
});

}  // namespace
