// Extractor subcommands: update, parse, search, formats, classify. Each starts the extractor
// with the data root of FERROTUNE_DATA_ROOT (default: the current directory). "update" installs
// the runtime and the scripts under its ".quenby/" from the update server; the others need
// them there ("update", or tools/demo-parse.sh's layout). Answers are printed once, whole.
#include <json/json.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "host/Host.h"

namespace {

const int kTimeoutMs = 180000;

std::string dataRoot() {
    const char* env = std::getenv("FERROTUNE_DATA_ROOT");
    return env && *env ? env : ".";
}

std::string quenbyOf(const std::string& root) { return root + (root.back() == '/' ? "" : "/") + ".quenby/"; }

// Starts the extractor; false (with a hint) when the data folder has no runtime.
bool startExtractor() {
    const std::string root = dataRoot();
    const std::string quenby = quenbyOf(root);
    if (!host::exists(quenby + "python3/lib/os.py")) {
        host::reportError("no Python runtime at " + quenby + "python3 (run \"update\" first, or see tools/demo-parse.sh)");
        return false;
    }
    FT_EXPORT(checkUpdateYoutbueDl)(root.c_str());
    return true;
}

// The callbacks print nothing for the answers: the command prints each once, whole.
void printAnswersHere() {
    std::lock_guard<std::mutex> g(host::events().m);
    host::events().answersPrinted = true;
}

void quietParses(bool on) {
    std::lock_guard<std::mutex> g(host::events().m);
    host::events().quietParse = on;
}

bool waitAnswer(int id, int& code, std::string& text) {
    bool ok = host::waiter().waitFor([&] {
        std::lock_guard<std::mutex> g(host::events().m);
        return host::events().codes.count(id) > 0;
    }, kTimeoutMs);
    if (!ok) {
        host::reportError("no answer for request " + std::to_string(id) + " within " +
                          std::to_string(kTimeoutMs / 1000) + " s");
        return false;
    }
    std::lock_guard<std::mutex> g(host::events().m);
    code = host::events().codes[id];
    text = host::events().texts[id];
    return true;
}

// The module's own words in an error answer ({"code": {"msg": ..., "error": mark}}), "" when
// the text is not one.
std::string errorMessage(const std::string& text, std::string& mark) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errs) || !v.isObject() || !v["code"].isObject()) return "";
    const Json::Value& c = v["code"];
    if (c["error"].isString()) mark = c["error"].asString();
    return c["msg"].isString() ? c["msg"].asString() : "";
}

// Prints the whole answer; 0 for a real result, 1 (with the module's reason) for a failure.
int finish(const std::string& what, int id) {
    int code = 0;
    std::string text;
    if (!waitAnswer(id, code, text)) return host::kExitFailed;
    std::string mark;
    const std::string msg = errorMessage(text, mark);
    const bool failed = code != FT_EXTRACT_OK || !mark.empty();
    if (!failed) {
        if (!host::jsonMode()) host::say(text);  // with --json the callback's line holds it
        return host::kExitDone;
    }
    // A failure's text (an error answer, the URL, the request's param) is said below; -v
    // and --json show it whole.
    if (host::verbose() && !host::jsonMode()) host::say(text);
    std::string why;
    if (mark == FT_EXTRACT_MARK_INIT_FAILED)
        why = "the extractor module could not be loaded" + (msg.empty() ? "" : ": " + msg);
    else if (!msg.empty())
        why = msg;
    else
        why = host::describeExtractorCode(code) + (text.empty() ? "" : ": " + text);
    host::reportError(what + " failed: " + why);
    return host::kExitFailed;
}

// A flat JSON object of strings, numbers and booleans (the task JSON).
using Fields = std::map<std::string, std::string>;

bool flatJson(const std::string& s, Fields& out) {
    Json::CharReaderBuilder b;
    b["strictRoot"] = true;
    b["failIfExtra"] = true;
    Json::Value v;
    std::string errs;
    std::istringstream in(s);
    if (!Json::parseFromStream(b, in, &v, &errs) || !v.isObject()) return false;
    for (const std::string& k : v.getMemberNames()) {
        const Json::Value& x = v[k];
        if (x.isString())
            out[k] = x.asString();
        else if (x.isBool())
            out[k] = x.asBool() ? "true" : "false";
        else if (x.isNumeric())
            out[k] = std::to_string(x.asInt64());
        else
            return false;
    }
    return true;
}

HOST_COMMAND("parse", "URL",
             "Prints the formats of a page.\n"
             "Parses a page into its formats (parseUtubedlUrl) and prints the formats JSON.\n"
             "Needs the runtime and scripts under $FERROTUNE_DATA_ROOT/.quenby/ (\"update\"). A failure\n"
             "prints the extractor's own reason (e.g. \"HTTP Error 404: Not Found\").",
             [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: parse URL");
        return host::kExitUsage;
    }
    if (!startExtractor()) return host::kExitNoDataFolder;
    printAnswersHere();
    int id = FT_EXPORT(parseUtubedlUrl)(a[0].c_str(), "");
    host::printEvent("id", {{"id", host::num(id)}});
    return finish("parse", id);
});

// The update from FERROTUNE_UPDATE_URL (runtime, CA bundle, scripts), then the state it left.
HOST_COMMAND("update", "[RUNTIME_ZIP]",
             "Installs or updates the runtime, the CA bundle and the scripts.\n"
             "Installs or updates the Python runtime, the CA bundle and the extractor scripts\n"
             "(checkUpdateYoutbueDl) from FERROTUNE_UPDATE_URL into $FERROTUNE_DATA_ROOT/.quenby/, then\n"
             "lists what is installed. RUNTIME_ZIP: a runtime archive shipped with the program.\n"
             "Archives must be signed with the key FERROTUNE_UPDATE_PUBKEY names. Exit 0 when all is\n"
             "installed and the runtime runs; 1 with the library's reasons otherwise.",
             [](const std::vector<std::string>& a) {
    const std::string root = dataRoot();
    const std::string quenby = quenbyOf(root);
    const char* server = std::getenv("FERROTUNE_UPDATE_URL");
    if ((!server || !*server) && a.empty() && !host::exists(quenby + "python3/lib/os.py")) {
        host::reportError("nothing to install from: set FERROTUNE_UPDATE_URL or give a runtime archive");
        return host::kExitNoDataFolder;
    }
    const size_t mark = host::libraryMark();
    std::string arg = a.empty() ? root : root + "\"" + a[0];
    FT_EXPORT(checkUpdateYoutbueDl)(arg.c_str());
    // From here on only the update's last step starts the runtime.
    const size_t queued = host::libraryMark();
    // Queued behind the update and the site lists; it answers once the runtime runs. Its
    // answer (an error: it names no URL) is the program's own business.
    quietParses(true);
    int barrier = FT_EXPORT(parseUtubedlUrl)("", "");
    // Without a runtime the barrier never answers; the update's last line says so, which
    // ends the wait early.
    bool started = false, ended = false;
    for (int waited = 0; waited < kTimeoutMs && !started; waited += 200) {
        {
            std::lock_guard<std::mutex> g(host::events().m);
            started = host::events().codes.count(barrier) > 0;
        }
        if (started) break;
        ended = !host::debugLines("update finished: the python3 runtime did not start", 1).empty();
        for (const std::string& l : host::failureLines(queued, {}, 1000))
            if (l.find("python3 runtime incomplete") != std::string::npos) ended = true;  // a library without that line
        if (ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    bool ok = started;
    for (const char* file : {"python3/lib/os.py", "youtubedl3/tavolin.py", "youtubedl3/jsonformat/__init__.py",
                             "youtubedl3/youtube_dl/__init__.py", "version3.json"}) {
        bool there = host::exists(quenby + file);
        ok = ok && there;
        host::printEvent("installed", {{"file", host::str(file)}, {"present", there ? "true" : "false"}});
    }
    if (!ok) {
        std::string msg = started ? "the update left the installation incomplete"
                          : ended ? "the update ended, but the Python runtime does not run"
                                  : "the Python runtime did not start within " + std::to_string(kTimeoutMs / 1000) + " s";
        for (const std::string& line : host::failureLines(mark, {"FERROTUNE_UPDATE"}, 10)) msg += "\n  " + line;
        host::reportError(msg);
    }
    return ok ? host::kExitDone : host::kExitFailed;
});

HOST_COMMAND("search", "KEYWORD",
             "Searches the sites for a keyword.\n"
             "Searches the sites for KEYWORD (search) and prints the result JSON.\n"
             "Needs the runtime and scripts (\"update\").",
             [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: search KEYWORD");
        return host::kExitUsage;
    }
    if (!startExtractor()) return host::kExitNoDataFolder;
    printAnswersHere();
    int id = FT_EXPORT(search)(a[0].c_str(), "");
    host::printEvent("id", {{"id", host::num(id)}});
    return finish("search", id);
});

HOST_COMMAND("formats", "TASKJSON|REQUEST",
             "Prints the download for a task (parseUrl).\n"
             "The download for a task (parseUrl with a JSON object, else requestFromRemoteWwebServer).\n"
             "TASKJSON: a flat JSON object with \"filetpye\", \"sourceUrl\", \"quality\", \"subtitleFormat\",\n"
             "\"subtitleLan\", \"savelocation\", \"cookiesfile\", \"usehightquality\", \"param\".\n"
             "REQUEST: fields separated by '\"', each key*value or a bare URL (README, \"formats\").",
             [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: formats TASKJSON|REQUEST");
        return host::kExitUsage;
    }
    Fields t;
    const bool task = !a[0].empty() && a[0][0] == '{';
    if (task && !flatJson(a[0], t)) {
        host::reportError("formats: not a flat JSON object of strings, numbers and booleans");
        return host::kExitUsage;
    }
    if (!startExtractor()) return host::kExitNoDataFolder;
    printAnswersHere();
    int id = 0;
    if (task) {
        auto parseUrl = FT_EXPORT(parseUrl);
        id = parseUrl(std::atoi(t["filetpye"].c_str()), t["sourceUrl"].c_str(), std::atoi(t["quality"].c_str()),
                      t["subtitleFormat"].c_str(), t["subtitleLan"].c_str(), t["savelocation"].c_str(),
                      t["cookiesfile"].c_str(), t["usehightquality"] == "true", t["param"].c_str());
    } else {
        id = FT_EXPORT(requestFromRemoteWwebServer)(a[0].c_str(), "");
    }
    host::printEvent("id", {{"id", host::num(id)}});
    return finish("formats", id);
});

HOST_COMMAND("classify", "URL [TAG]",
             "Classifies a URL by the extractor's site lists.\n"
             "The four URL lookups of the extractor's site lists for URL: supported site, playlist,\n"
             "mixed, and (with TAG) a login-cookies tag match. Needs the runtime and scripts.",
             [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: classify URL [TAG]");
        return host::kExitUsage;
    }
    if (!startExtractor()) return host::kExitNoDataFolder;
    // The site lists load on the page-parse queue: an empty parse queued behind them
    // answers once they are in.
    quietParses(true);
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
