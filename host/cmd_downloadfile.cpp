// The download subcommand: one downloadFile call, a progress bar fed by the progress
// callback, keys on a terminal (p pause, r resume, q cancel, s stop a live recording), and
// an exit status that says whether the download finished (0) or not (1). An HLS download
// (flag 4) shows the time it has been recording and the bytes joined instead of a bar.
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "host/Host.h"

namespace {

struct termios g_saved;
std::atomic<bool> g_rawTerminal{false};

void restoreTerminal() {
    if (g_rawTerminal.exchange(false)) tcsetattr(0, TCSANOW, &g_saved);
}

// Keys without Enter; signals still work (Ctrl-C cancels, restores the terminal and ends).
bool enterKeyMode() {
    if (!isatty(0) || tcgetattr(0, &g_saved) != 0) return false;
    struct termios raw = g_saved;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &raw) != 0) return false;
    g_rawTerminal = true;
    host::atInterruptExit(restoreTerminal);
    std::atexit(restoreTerminal);
    return true;
}

int usageError() {
    std::cerr << "usage: download URL SAVEPATH [--high-speed] [--flags N] [--bitrate K] "
                 "[--backup URLS]\n";
    return host::kExitUsage;
}

int runDownload(const std::vector<std::string>& a) {
    if (a.size() < 2) return usageError();
    bool highSpeed = false;
    int flags = FT_FLAG_SINGLE;  // one connection unless --flags says otherwise
    int bitrate = 128;
    std::string backup;
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "--high-speed") {
            highSpeed = true;
        } else if ((a[i] == "--flags" || a[i] == "--bitrate" || a[i] == "--backup") &&
                   i + 1 < a.size()) {
            const std::string& v = a[++i];
            char* end = nullptr;
            if (a[i - 1] == "--backup") {
                backup = v;
                continue;
            }
            long n = std::strtol(v.c_str(), &end, 0);
            if (!end || *end) return usageError();
            (a[i - 1] == "--flags" ? flags : bitrate) = static_cast<int>(n);
        } else {
            return usageError();
        }
    }

    auto downloadFile = FT_EXPORT(downloadFile);
    auto pauseDownload = FT_EXPORT(pauseDownload);
    auto goonDownload = FT_EXPORT(goonDownload);
    auto cancelDownoad = FT_EXPORT(cancelDownoad);
    auto stopDownload = FT_EXPORT(stopDownload);
    const bool hls = (flags & 0xff & FT_FLAG_HLS) != 0;
    if (hls) {
        std::lock_guard<std::mutex> g(host::events().m);
        host::events().ownProgress = true;
    }

    const bool keys = enterKeyMode();
    if (keys)
        std::cerr << (flags == FT_FLAG_SINGLE ? "keys: q cancel (a single-connection download cannot pause)\n"
                                 : hls ? "keys: p pause, r resume, q cancel, s stop recording\n"
                                       : "keys: p pause, r resume, q cancel\n");

    const int id = downloadFile(a[0].c_str(), a[1].c_str(), highSpeed, flags, bitrate,
                                backup.c_str());
    host::onInterrupt([cancelDownoad, id] { cancelDownoad(id); });
    host::printEvent("id", {{"id", host::num(id)}});

    // A conversion or merge ends with two whole-task done reports (the media job's, then the
    // task's); the second follows the first at once.
    // An HLS download of several playlists ends with a merge.
    const bool endStep = hls ? ((flags & FT_FLAG_MP3) || a[0].find(';') != std::string::npos)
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
    for (;;) {
        int done = 0, begin = FT_BEGIN_OK, state = 0;
        long long written = 0;
        {
            std::lock_guard<std::mutex> g(host::events().m);
            auto& e = host::events();
            if (e.doneWhole.count(id)) done = e.doneWhole[id];
            if (e.beginStatus.count(id)) begin = e.beginStatus[id];
            if (e.lastState.count(id)) state = e.lastState[id];
            if (e.written.count(id)) written = e.written[id];
        }
        if (hls && !host::jsonMode()) {
            const long long secs = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - started).count();
            if (secs != shownSecs) {
                shownSecs = secs;
                std::printf("%sdownload %d: %02lld:%02lld:%02lld recorded, %.1f MiB%s", isatty(1) ? "\r" : "", id,
                            secs / 3600, secs / 60 % 60, secs % 60, double(written) / 1048576.0,
                            isatty(1) ? "" : "\n");
                std::fflush(stdout);
            }
        }
        if (done >= wantDone) return host::kExitDone;
        if (done > 0) {
            // The second report may never come (no media step available): a short grace.
            host::waiter().waitFor([&] {
                std::lock_guard<std::mutex> g(host::events().m);
                return host::events().doneWhole[id] >= wantDone;
            }, 1500);
            return host::kExitDone;
        }
        if (begin != FT_BEGIN_OK && begin != FT_BEGIN_LIVE_OK) {
            host::reportError("download failed: " + host::describeStatus(begin));
            return host::kExitFailed;
        }
        if (state == FT_STATE_CANCELLED || cancelled) {
            host::reportError("download cancelled");
            return host::kExitFailed;
        }
        if (flags == FT_FLAG_SINGLE) {
            struct stat st;
            long long size = stat(a[1].c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
            auto now = std::chrono::steady_clock::now();
            if (size != lastSize) {
                lastSize = size;
                lastGrowth = now;
            } else if (now - lastGrowth > std::chrono::milliseconds(idleLimitMs)) {
                host::reportError("no data for " + std::to_string(idleLimitMs / 1000) +
                                  " s: giving up");
                return host::kExitFailed;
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
                    } else if ((c == 's' || c == 'S') && hls) {
                        stopDownload(id);
                    } else if (c == 'q' || c == 'Q') {
                        cancelDownoad(id);
                        cancelled = true;
                    }
                }
            }
        }
        host::waiter().waitFor([] { return false; }, 100);
    }
}

HOST_COMMAND("download", "URL SAVEPATH [--high-speed] [--flags N] [--bitrate K] [--backup URLS]",
             runDownload);

}  // namespace
