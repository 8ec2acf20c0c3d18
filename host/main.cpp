// The program's entry: options, help, version, and the order of start-up (signals blocked,
// the library's output captured, the library loaded, the callbacks registered) before one
// command runs.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/Host.h"

namespace host {
namespace {

// Handle of the loaded library: null until main opens it, and read by symbol(). It stays open
// until the process ends, because library threads may still be running its code.
void* g_lib = nullptr;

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

// A help text without a line break is returned whole, since find then gives npos and substr takes
// everything.
std::string summaryOf(const std::string& help) { return help.substr(0, help.find('\n')); }

std::string usageText() {
    std::ostringstream o;
    o << "usage: ferrotune-host [--json] [-v] [--lib PATH] COMMAND [ARGS]\n"
         "       ferrotune-host COMMAND --help | --help | -h | --version\n"
         "Loads libferrotune.so, registers its 16 callbacks and runs COMMAND. It prints one line per\n"
         "event a user cares about and a progress line; --json prints one JSON object per callback,\n"
         "-v also the per-range reports and the library's own messages (on standard error).\n"
         "\n"
         "commands (COMMAND --help says more):\n";
    const size_t width = 32;  // a longer head puts its summary on the next line
    for (auto& c : commands()) {
        std::string head = c.first + (c.second.usage.empty() ? "" : " " + c.second.usage);
        if (head.size() > width) {
            // Its first words, then "...": COMMAND --help gives the whole usage.
            std::istringstream words(c.second.usage);
            // The head is rebuilt from the bare name, adding whole usage words while they fit. The
            // 1 is the space before the word and the 4 is the closing " ...": a head of 10
            // characters takes a word of up to 17, as 10 + 1 + 17 + 4 = 32. The first word that
            // does not fit ends the loop, even if a later one would.
            head = c.first;
            for (std::string w; words >> w && head.size() + 1 + w.size() + 4 <= width;) head += " " + w;
            head += " ...";
        }
        // Pads each head to 34 columns, so "tags PATH JSON [--drop-video]" with its 29 characters
        // gets 5 spaces. The subtraction is unsigned and must not go below zero: a command with
        // usage words needs a name of at most 30 characters, which with " ..." makes exactly 34.
        o << "  " << head << std::string(width + 2 - head.size(), ' ') << summaryOf(c.second.help) << "\n";
    }
    o << "\n"
         "download (ferrotune-host download --help says more):\n"
         "  by default a segmented download in high-speed mode (16 ranges at once), which can be\n"
         "  paused and resumed: a run of the same command again goes on where the last one stopped.\n"
         "  --flags N picks the kind; its values (FT_FLAG_* in ferrotune_values.h) add up:\n"
         "     0  FT_FLAG_SINGLE     one connection (also --single): cannot pause or resume\n"
         "     1  FT_FLAG_MP3        then convert the file to mp3 at --bitrate kbps (default 128)\n"
         "     2  FT_FLAG_MERGE      then merge \"video;audio\" (two URLs, two save paths) into one file\n"
         "     4  FT_FLAG_HLS        an HLS playlist (live ones too)\n"
         "     8  FT_FLAG_DASH       a DASH manifest; --bitrate is the video height (default 720)\n"
         "    16  FT_FLAG_SEGMENTED  a plain segmented download (the default)\n"
         "\n"
         "exit codes:\n"
         "  0    done\n"
         "  1    failed (the reason is printed on standard error)\n"
         "  2    usage error\n"
         "  3    library not loaded (or an export missing)\n"
         "  4    data folder missing (FERROTUNE_DATA_ROOT/.quenby)\n"
         "  130  interrupted. Ctrl-C during a download: paused: run the same command again to resume;\n"
         "       a live HLS or DASH recording is stopped and kept (a second Ctrl-C discards it)\n"
         "\n"
         "environment:\n"
         "  FERROTUNE_LIBRARY    the library to load (default: the built libferrotune.so)\n"
         "  FERROTUNE_DATA_ROOT  the data root of the extractor commands (default: the current directory)\n"
         "  FERROTUNE_DEBUG_LOG  where the library's debug lines go as well: stderr or a file\n"
         "  and the library's own settings (README, \"Settings\")\n";
    return o.str();
}

int printVersion(const std::string& lib) {
    std::string text = std::string("ferrotune-host ") + FERROTUNE_VERSION + "\n";
    // Opens its own handle and leaves g_lib alone, as --version returns before the normal
    // start-up. RTLD_NOW resolves the library's functions at once, so an unresolved one shows up
    // here as a load error.
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        say(text + "library " + lib + ": not loaded (" + dlerror() + ")");
        return kExitNoLibrary;
    }
    int found = 0, total = 0;
    for (const char* n : kExportNames) {
        ++total;
        // A missing export only lowers the count. The exit code is still success as long as the
        // library loads.
        if (dlsym(h, n)) ++found;
    }
    say(text + "library " + lib + ": " + std::to_string(found) + " of " + std::to_string(total) + " exports");
    return kExitDone;
}

// The way out once threads may be running. Exit actions come first so that what they print is
// still flushed, and the flush must come before _Exit, which runs no atexit handlers and need not
// write out buffered output.
[[noreturn]] void leave(int rc) {
    runExitActions();
    flushOutput();
    // Library threads are never joined: leave without running static destructors.
    std::_Exit(exitCode(rc));
}

}  // namespace

// Needs g_lib to be loaded. It never returns null: a missing export ends the whole program, so
// callers can use the result without a check.
void* symbol(const char* name) {
    void* p = dlsym(g_lib, name);
    if (!p) {
        reportError(std::string("missing export: ") + name + " (not in this library build)");
        leave(kExitNoLibrary);
    }
    return p;
}

// True for a folder as well as a file. Links are followed, so a dangling link counts as absent,
// and so does a path that stat may not reach.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::map<std::string, CommandInfo>& commands() {
    // Created on the first call, so static initialisers in other sources can add commands whatever
    // order they run in. The map is never deleted and so stays valid until the process ends.
    static auto* m = new std::map<std::string, CommandInfo>;
    return *m;
}

}  // namespace host

int main(int argc, char** argv) {
    std::string lib = FERROTUNE_DEFAULT_LIBRARY;
    // The built-in default gives way to the environment, and --lib, read later, overrides both.
    if (const char* env = std::getenv("FERROTUNE_LIBRARY")) lib = env;
    std::vector<std::string> args;
    bool json = false, verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Host options count only while args is empty, that is, before the command name. In
        // "--json duration a.mp3" the flag is the host's; in "duration --json" it goes to the
        // command as an argument.
        if (args.empty() && (a == "--help" || a == "-h")) {
            host::say(host::usageText());
            return host::kExitDone;
        } else if (args.empty() && a == "--version") {
            // Uses the library chosen so far, so a --lib has to stand before --version to have an
            // effect.
            return host::printVersion(lib);
        } else if (args.empty() && a == "--json") {
            json = true;
        } else if (args.empty() && (a == "-v" || a == "--verbose")) {
            verbose = true;
        } else if (a == "--lib" && args.empty() && i + 1 < argc) {
            // Takes the next word as the path and steps over it. A --lib at the very end has no
            // value, falls to the branch below and is then looked up as a command name.
            lib = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    host::setModes(json, verbose);
    if (args.empty()) {
        host::reportError(host::usageText());
        return host::kExitUsage;
    }
    auto it = host::commands().find(args[0]);
    if (it == host::commands().end()) {
        host::reportError("ferrotune-host: unknown command '" + args[0] + "' (--help lists them)");
        return host::kExitUsage;
    }
    // Answered before the library is loaded, so command help works without one. Only the exact
    // form "COMMAND --help" is caught; with more words the command gets them all.
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        const auto& c = it->second;
        host::say("usage: ferrotune-host " + args[0] + (c.usage.empty() ? "" : " " + c.usage) + "\n" + c.help);
        return host::kExitDone;
    }
    // Blocked before any other thread starts, so only the signal thread takes them.
    host::startSignalThread();
    // Comes before dlopen so that whatever the library prints while its static initialisers run is
    // captured too.
    host::captureLibraryOutput();
    host::g_lib = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!host::g_lib) {
        host::reportError("cannot load " + lib + ": " + dlerror());
        // From the signal thread on, the program ends through leave() and not by returning from
        // main, which would run static destructors under live threads.
        host::leave(host::kExitNoLibrary);
    }
    // Needs the loaded library, and has to precede the command so that its first events already
    // find their callbacks.
    host::registerCallbacks();
    // Drops the command name, so a command sees its own first argument as a[0]. The iterator
    // points into the command map and is not affected.
    args.erase(args.begin());
    host::leave(it->second.run(args));
}
