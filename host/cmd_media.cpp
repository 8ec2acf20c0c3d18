// Media subcommands: convert-mp3 PATH [KBPS], merge VIDEO AUDIO, join FOLDER.
// Each draws a progress bar on standard error while the library works. The library's own
// FFmpeg chatter on standard output (one line per encoded frame or joined packet) is sent to
// /dev/null for the duration, and the result is printed as an event when the work is over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <iostream>
#include <string>
#include <thread>

#include "host/Host.h"
#include "interface/ferrotune_callbacks.h"

namespace {

std::atomic<int> g_percent{-1};
std::atomic<int> g_kind{0};
std::atomic<int> g_doneId{0};
std::atomic<int> g_stateId{0};
std::atomic<int> g_mp3Id{0};
std::string g_mp3Path;
std::mutex g_pathLock;

void drawBar(const std::string& label, double percent) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    if (isatty(2)) {
        const int width = 40, filled = int(percent * width / 100.0);
        std::fprintf(stderr, "\r%-8s [%s%s] %5.1f%%", label.c_str(), std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), percent);
    } else {
        std::fprintf(stderr, "%s %.1f%%\n", label.c_str(), percent);
    }
    std::fflush(stderr);
}

extern "C" {
void onProgress(int, int kind, int percent) {
    g_kind = kind;
    g_percent = percent;
}
void onDone(int id, int index) {
    if (index == FT_WHOLE_TASK) g_doneId = id;
}
void onState(int id, int state) {
    if (state == FT_STATE_PAUSED) g_stateId = id;
}
void onMp3(int id, const char* path) {
    {
        std::lock_guard<std::mutex> g(g_pathLock);
        g_mp3Path = path ? path : "";
    }
    g_mp3Id = id;
}
}

void useOwnCallbacks() {
    FT_EXPORT(setConvertProgressCallback)(onProgress);
    FT_EXPORT(setDownloadDoneCallback)(onDone);
    FT_EXPORT(setDownloadOperateStateCallback)(onState);
    FT_EXPORT(setConvertVideoToMp3Callback)(onMp3);
}

// Sends standard output to /dev/null until restored.
struct QuietStdout {
    int saved = -1;
    QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    void restore() {
        if (saved < 0) return;
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        saved = -1;
    }
    ~QuietStdout() { restore(); }
};

long long sizeOf(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The failure on standard error, with what the library's debug sink said about the input.
int failed(const std::string& what, const std::string& input) {
    std::string msg = what + ": " + input;
    const auto why = host::debugLines(input);
    if (why.empty()) msg += " (the library logged no reason)";
    for (const auto& l : why) msg += "\n  " + l;
    host::reportError(msg);
    return host::kExitFailed;
}

// Waits for done(); a job that fails reports nothing, so "gone()" (none of its working files
// exist on four polls in a row after a grace period) ends the wait as a failure.
bool waitJob(const std::string& label, const std::function<bool()>& done,
             const std::function<bool()>& gone) {
    auto start = std::chrono::steady_clock::now();
    int goneCount = 0, shown = -2;
    while (!done()) {
        const int p = g_percent;
        if (p != shown && !host::jsonMode()) {
            drawBar(g_kind == FT_CONVERT_MERGE ? "merge" : label, p < 0 ? 0 : p);
            shown = p;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed > std::chrono::seconds(2) && gone()) {
            if (++goneCount >= 4 && !done()) return false;
        } else {
            goneCount = 0;
        }
        sleepMs(50);
    }
    if (!host::jsonMode()) {
        drawBar(g_kind == FT_CONVERT_MERGE ? "merge" : label, 100);
        if (isatty(2)) std::fprintf(stderr, "\n");
    }
    return true;
}

HOST_COMMAND("convert-mp3", "PATH [KBPS]", [](const std::vector<std::string>& a) {
    if (a.empty()) {
        std::cerr << "usage: convert-mp3 PATH [KBPS]\n";
        return host::kExitUsage;
    }
    const int kbps = a.size() > 1 ? std::atoi(a[1].c_str()) : 128;
    useOwnCallbacks();
    QuietStdout quiet;
    const int id = FT_EXPORT(convertVideoToMp3)(0, a[0].c_str(), kbps);
    const std::string out = a[0] + ".mp3";
    const bool ok = waitJob("convert", [&] { return g_mp3Id == id; }, [&] { return !host::exists(out); });
    quiet.restore();
    std::string path;
    {
        std::lock_guard<std::mutex> g(g_pathLock);
        path = g_mp3Path;
    }
    if (!ok) {
        host::printEvent("convertFailed", {{"id", host::num(id)}, {"path", host::str(a[0].c_str())}});
        return failed("convert failed", a[0]);
    }
    host::printEvent("convertVideoToMp3", {{"id", host::num(id)}, {"path", host::str(path.c_str())}});
    return host::kExitDone;
});

HOST_COMMAND("merge", "VIDEO AUDIO", [](const std::vector<std::string>& a) {
    if (a.size() < 2) {
        std::cerr << "usage: merge VIDEO AUDIO\n";
        return host::kExitUsage;
    }
    useOwnCallbacks();
    QuietStdout quiet;
    const int id = FT_EXPORT(combineVideo)(a[0].c_str(), a[1].c_str());
    const bool ok = waitJob("convert", [&] { return g_doneId == id; },
                            [&] { return !host::exists(a[0] + ".mp4") && !host::exists(a[1] + ".aac"); });
    quiet.restore();
    if (!ok) {
        host::printEvent("mergeFailed", {{"id", host::num(id)}, {"video", host::str(a[0].c_str())}});
        return failed("merge failed", a[0]);
    }
    host::printEvent("merged", {{"id", host::num(id)}, {"path", host::str(a[0].c_str())}});
    return host::kExitDone;
});

long long tsBytes(const std::string& folder) {
    long long total = 0;
    DIR* d = opendir(folder.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string p = folder + "/" + name;
        struct stat st;
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            total += tsBytes(p);
        else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ts") == 0)
            total += st.st_size;
    }
    closedir(d);
    return total;
}

HOST_COMMAND("join", "FOLDER", [](const std::vector<std::string>& a) {
    if (a.empty()) {
        std::cerr << "usage: join FOLDER\n";
        return host::kExitUsage;
    }
    const std::string out = a[0] + "/result.mp4";
    const long long total = tsBytes(a[0]);
    std::atomic<bool> finished{false};
    QuietStdout quiet;
    std::thread worker([&] {
        FT_EXPORT(testVideoMerges)(a[0].c_str());
        finished = true;
    });
    while (!finished) {
        if (!host::jsonMode() && total > 0) drawBar("join", 99.0 * double(sizeOf(out)) / double(total));
        sleepMs(50);
    }
    worker.join();
    quiet.restore();
    if (!host::jsonMode()) {
        drawBar("join", 100);
        if (isatty(2)) std::fprintf(stderr, "\n");
    }
    const bool ok = host::exists(out);
    host::printEvent(ok ? "joined" : "joinFailed", {{"path", host::str(out.c_str())}, {"bytes", host::num(sizeOf(out))}});
    return ok ? host::kExitDone : failed("join failed", a[0]);
});

}  // namespace
