// The download subcommand: one downloadFile call, a progress line fed by the progress
// callback, keys on a terminal (p pause, r resume, q cancel, s stop a live recording), and
// an exit status that says whether the download finished (0) or not (1). Ctrl-C keeps the
// work: a download is paused (a run of the same command resumes it), a live recording is
// stopped and kept; a second Ctrl-C during that stop discards the recording.
// Runs on the main thread; the signal thread only counts interrupts and wakes it.
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "host/Host.h"

namespace {

struct termios g_saved;
std::atomic<bool> g_rawTerminal{false};
std::atomic<bool> g_stopping{false};  // a first Ctrl-C is ending a live recording

void restoreTerminal() {
    if (g_rawTerminal.exchange(false)) tcsetattr(0, TCSANOW, &g_saved);
}

// Keys without Enter; signals still work (Ctrl-C is read as SIGINT).
bool enterKeyMode() {
    if (!isatty(0) || tcgetattr(0, &g_saved) != 0) return false;
    struct termios raw = g_saved;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &raw) != 0) return false;
    g_rawTerminal = true;
    host::atProgramExit(restoreTerminal);
    return true;
}

const char kUsage[] = "URL SAVEPATH [--single] [--flags N] [--bitrate K] [--backup URLS] [--no-high-speed]";

const char kHelp[] =
    "Downloads URL to SAVEPATH (it can pause and resume).\n"
    "The download (downloadFile) draws a progress line.\n"
    "By default a segmented download in high-speed mode (FT_FLAG_SEGMENTED, 16 ranges at once),\n"
    "which can be paused and resumed. Ctrl-C pauses it:\n"
    "  paused: run the same command again to resume\n"
    "and a run of the same command goes on from the record file SAVEPATH.new1.\n"
    "options:\n"
    "  --single         one connection (flags 0): cannot pause or resume, a new run starts over\n"
    "  --flags N        the kind, values added up (FT_FLAG_* in ferrotune_values.h):\n"
    "                     0 FT_FLAG_SINGLE one connection, 1 FT_FLAG_MP3 then mp3, 2 FT_FLAG_MERGE\n"
    "                     then merge \"video;audio\", 4 FT_FLAG_HLS an HLS playlist, 8 FT_FLAG_DASH a\n"
    "                     DASH manifest, 16 FT_FLAG_SEGMENTED a plain segmented download\n"
    "  --bitrate K      kbps of the mp3 (FT_FLAG_MP3, default 128); with FT_FLAG_DASH the video\n"
    "                     height (default 720)\n"
    "  --backup URLS    ';'-separated alternative URLs (segmented downloads)\n"
    "  --no-high-speed  the capped mode (about 1.2 MB/s, 3 ranges at once)\n"
    "With FT_FLAG_MERGE, URL and SAVEPATH each hold \"video;audio\"; the result replaces the\n"
    "video's save path. An HLS download shows the time recorded and the MiB joined.\n"
    "keys on a terminal: p pause, r resume, q cancel, s stop a live HLS or DASH recording.\n"
    "Ctrl-C during a live recording stops it and keeps the file (as s does; exit 130); a second\n"
    "Ctrl-C cancels it and waits until what it made is removed.\n"
    "exit 0 when the file is in place, 1 when it failed (the cause on standard error), 130\n"
    "when interrupted.";

int usageError(const std::string& why = std::string()) {
    host::reportError((why.empty() ? "" : "download: " + why + "\n") + "usage: download " + kUsage +
                      "\n(download --help says more)");
    return host::kExitUsage;
}

std::vector<std::string> splitParts(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(';', start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// What a download made beside its save path since `before`: the entries whose names start
// with the save file's name without its extension (outputs, ".m4a"/".mp3" parts, the
// segment folder) that were not there before it started.
std::vector<std::string> madeSince(const std::string& savePath, const std::set<std::string>& before) {
    const std::string folder = folderOf(savePath);
    std::string stem = nameOf(savePath);
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0) stem.erase(dot);
    std::vector<std::string> out;
    if (stem.empty()) return out;
    for (const std::string& e : entries(folder))
        if (e != "." && e != ".." && e.compare(0, stem.size(), stem) == 0 && !before.count(e))
            out.push_back(folder + "/" + e);
    return out;
}

bool wantsValue(const std::string& opt) { return opt == "--flags" || opt == "--bitrate" || opt == "--backup"; }

int runDownload(const std::vector<std::string>& a) {
    if (a.size() < 2) return usageError();
    bool highSpeed = true;
    bool single = false;
    int flags = FT_FLAG_SEGMENTED;
    int bitrate = 128;
    bool bitrateGiven = false;
    std::string backup;
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "--high-speed") {
            highSpeed = true;
        } else if (a[i] == "--no-high-speed") {
            highSpeed = false;
        } else if (a[i] == "--single") {
            single = true;
        } else if (wantsValue(a[i]) && i + 1 < a.size()) {
            const std::string& v = a[++i];
            if (a[i - 1] == "--backup") {
                backup = v;
                continue;
            }
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 0);
            if (v.empty() || !end || *end) return usageError(a[i - 1] + " takes a number, not '" + v + "'");
            if (a[i - 1] == "--flags") {
                flags = static_cast<int>(n);
            } else {
                bitrate = static_cast<int>(n);
                bitrateGiven = true;
            }
        } else {
            return usageError("unknown option '" + a[i] + "'");
        }
    }
    if (single) flags = FT_FLAG_SINGLE;
    const std::string& url = a[0];
    const std::string& savePath = a[1];
    const bool hls = (flags & 0xff & FT_FLAG_HLS) != 0;
    const bool dash = !hls && (flags & 0xff & FT_FLAG_DASH) != 0;
    if (dash && !bitrateGiven) {
        bitrate = 720;
        host::note("DASH: no --bitrate given: the video of height 720");
    }

    auto downloadFile = FT_EXPORT(downloadFile);
    auto pauseDownload = FT_EXPORT(pauseDownload);
    auto goonDownload = FT_EXPORT(goonDownload);
    auto cancelDownoad = FT_EXPORT(cancelDownoad);
    auto stopDownload = FT_EXPORT(stopDownload);

    const std::vector<std::string> saves = splitParts(savePath);
    const std::vector<std::string>& names = saves;  // lines naming these explain a failure
    const std::set<std::string> before = entries(folderOf(saves[0]));
    {
        std::lock_guard<std::mutex> g(host::events().m);
        host::Events& e = host::events();
        e.ownProgress = hls;
        e.resumed = flags != FT_FLAG_SINGLE && host::exists(saves[0] + ".new1");
        e.startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    const bool keys = enterKeyMode();
    if (keys)
        host::note(flags == FT_FLAG_SINGLE ? "keys: q cancel (a single-connection download cannot pause)"
                   : hls || dash           ? "keys: p pause, r resume, q cancel, s stop a live recording"
                                           : "keys: p pause, r resume, q cancel");
    // The first interrupt is this loop's to act on; a second one only while a live recording
    // is being stopped (it then cancels); any further one leaves at once.
    host::onInterrupt([](int count) { return count == 1 || (count == 2 && g_stopping); });
    const size_t mark = host::libraryMark();

    const int id = downloadFile(url.c_str(), savePath.c_str(), highSpeed, flags, bitrate, backup.c_str());
    host::printEvent("id", {{"id", host::num(id)}});

    auto failed = [&](const std::string& what) {
        std::string msg = what;
        for (const std::string& l : host::failureLines(mark, names)) msg += "\n  " + l;
        host::reportError(msg);
        return host::kExitFailed;
    };

    // A conversion or merge ends with two whole-task done reports (the media job's, then the
    // task's); the second is the final one. An HLS download of several playlists ends with a
    // merge.
    const bool endStep = hls ? ((flags & FT_FLAG_MP3) || url.find(';') != std::string::npos)
                             : (flags & (FT_FLAG_MP3 | FT_FLAG_MERGE)) != 0;
    const int wantDone = endStep ? 2 : 1;
    const auto started = std::chrono::steady_clock::now();
    long long shownSecs = -1;
    // A failed single-connection transfer reports nothing: give up when its file has not
    // grown for this long (the transfer's own low-speed abort comes well before).
    const int idleLimitMs = 180000;
    auto lastGrowth = std::chrono::steady_clock::now();
    long long lastSize = -1;
    bool cancelled = false;
    int handled = 0;
    unsigned long seen = 0;
    for (;;) {
        int done = 0, begin = FT_BEGIN_OK, state = 0;
        long long written = 0;
        bool live = false;
        {
            std::lock_guard<std::mutex> g(host::events().m);
            auto& e = host::events();
            if (e.doneWhole.count(id)) done = e.doneWhole[id];
            if (e.beginStatus.count(id)) begin = e.beginStatus[id];
            if (e.lastState.count(id)) state = e.lastState[id];
            if (e.written.count(id)) written = e.written[id];
            live = e.live.count(id) > 0;
        }
        // A finished download is finished, whatever came meanwhile (an interrupt still
        // gives exit 130).
        auto finished = [&] {
            if (g_stopping) {
                host::progressEnd();
                host::note("recording stopped: " + saves[0]);
                return host::kExitInterrupted;
            }
            return host::kExitDone;
        };
        if (done >= wantDone) return finished();
        if (done > 0) {
            // The second report may never come (no media step available): a short grace.
            host::waiter().waitFor([&] {
                std::lock_guard<std::mutex> g(host::events().m);
                return host::events().doneWhole[id] >= wantDone;
            }, 1500);
            return finished();
        }
        const int interrupts = host::interruptCount();
        if (interrupts > handled) {
            handled = interrupts;
            if (handled == 1 && live && !cancelled) {
                g_stopping = true;
                stopDownload(id);
                host::note("stopping the live recording: what is recorded is kept (Ctrl-C again discards it)");
            } else if (handled == 1 && flags == FT_FLAG_SINGLE) {
                host::reportError("interrupted: " + savePath +
                                  " holds part of the file; a single-connection download cannot resume "
                                  "(without --single it can)");
                return host::kExitInterrupted;
            } else if (handled == 1) {
                pauseDownload(id);
                host::reportError("paused: run the same command again to resume");
                return host::kExitInterrupted;
            } else {
                // The second Ctrl-C while a live recording is being stopped: discard it, and
                // leave only once what the download made is gone.
                cancelDownoad(id);
                host::note("cancelling: removing the recording");
                std::vector<std::string> left;
                // The files go on the download's threads: look every 100 ms, for up to a minute.
                for (int waited = 0; waited <= 60000; waited += 100) {
                    left.clear();
                    for (const std::string& s : saves) {
                        auto m = madeSince(s, before);
                        left.insert(left.end(), m.begin(), m.end());
                    }
                    if (left.empty()) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                std::string msg = "cancelled: the recording was removed";
                if (!left.empty()) {
                    msg = "cancelled, but these are still there:";
                    for (const std::string& l : left) msg += "\n  " + l;
                }
                host::reportError(msg);
                return host::kExitInterrupted;
            }
        }
        if (hls && !host::jsonMode()) {
            const long long secs = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - started).count();
            // Redrawn every second on a terminal; a plain line every 10 s otherwise.
            if (secs != shownSecs && (host::stdoutIsTerminal() || secs % 10 == 0)) {
                shownSecs = secs;
                char line[128];
                std::snprintf(line, sizeof line, "download %d: %02lld:%02lld:%02lld recorded, %.1f MiB", id,
                              secs / 3600, secs / 60 % 60, secs % 60, double(written) / 1048576.0);
                host::progressText(line);
            }
        }
        if (begin != FT_BEGIN_OK && begin != FT_BEGIN_LIVE_OK) return failed("download failed: " + host::describeStatus(begin));
        if (state == FT_STATE_CANCELLED || cancelled) {
            host::reportError("download cancelled");
            return host::kExitFailed;
        }
        if (flags == FT_FLAG_SINGLE) {
            struct stat st;
            long long size = stat(savePath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
            auto now = std::chrono::steady_clock::now();
            if (size != lastSize) {
                lastSize = size;
                lastGrowth = now;
            } else if (now - lastGrowth > std::chrono::milliseconds(idleLimitMs)) {
                return failed("no data for " + std::to_string(idleLimitMs / 1000) + " s: giving up");
            }
        }
        if (keys) {
            struct pollfd p = {0, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                char c = 0;
                if (read(0, &c, 1) == 1) {
                    if ((c == 'p' || c == 'P') && flags != FT_FLAG_SINGLE) {
                        pauseDownload(id);
                    } else if ((c == 'r' || c == 'R') && flags != FT_FLAG_SINGLE) {
                        goonDownload(id);
                    } else if ((c == 's' || c == 'S') && (hls || dash)) {
                        stopDownload(id);
                    } else if (c == 'q' || c == 'Q') {
                        cancelDownoad(id);
                        cancelled = true;
                    }
                }
            }
        }
        host::waiter().waitChange(seen, keys ? 100 : 1000);
    }
}

HOST_COMMAND("download", kUsage, kHelp, runDownload);

}  // namespace
