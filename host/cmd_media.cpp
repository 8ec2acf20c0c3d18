// Media subcommands: convert-mp3 PATH [KBPS], merge VIDEO AUDIO, join FOLDER.
// Each draws a progress bar on standard error while the library works and prints the result
// as an event when the work is over. The library's FFmpeg output (one line per encoded frame
// or joined packet) is captured, never shown; a failure prints the lines of it that say why.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <thread>

#include "host/Host.h"
#include "interface/ferrotune_callbacks.h"

namespace {

// These are written by the library's callbacks and read by the polling loop in waitJob, hence
// atomic. -1 means no progress has been reported yet.
std::atomic<int> g_percent{-1};
std::atomic<int> g_kind{0};
// Holds the id of the last finished task. Because it is remembered, a callback that comes before
// the export has returned its id is not missed: the comparison is made later.
std::atomic<int> g_doneId{0};
std::atomic<int> g_stateId{0};
std::atomic<int> g_mp3Id{0};
// A string cannot be read while it is being assigned, so g_pathLock guards each access.
std::string g_mp3Path;
std::mutex g_pathLock;

extern "C" {
// The kind is stored before the percentage, and waitJob loads them the other way round. A poll
// that sees a new percentage therefore does not pair it with an older kind.
void onProgress(int, int kind, int percent) {
    g_kind = kind;
    g_percent = percent;
}
// Reports for single parts carry another index and are ignored; taking one for the end would
// finish the merge wait too early.
void onDone(int id, int index) {
    if (index == FT_WHOLE_TASK) g_doneId = id;
}
void onState(int id, int state) {
    if (state == FT_STATE_PAUSED) g_stateId = id;
}
// The path goes in before the id, because the id is what the waiting command tests: once it
// matches, the path is ready. A null path becomes "", as a std::string must not be assigned from
// null.
void onMp3(int id, const char* path) {
    {
        std::lock_guard<std::mutex> g(g_pathLock);
        g_mp3Path = path ? path : "";
    }
    g_mp3Id = id;
}
}

// Call this before starting a job, or its first reports may reach other callbacks and the wait
// would not see them.
void useOwnCallbacks() {
    FT_EXPORT(setConvertProgressCallback)(onProgress);
    FT_EXPORT(setDownloadDoneCallback)(onDone);
    FT_EXPORT(setDownloadOperateStateCallback)(onState);
    FT_EXPORT(setConvertVideoToMp3Callback)(onMp3);
}

// A missing file counts as 0 bytes, which lets join poll its result before it has been created.
long long sizeOf(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The failure on standard error, with what the library said since `mark` about the inputs
// or about a failure.
int failed(const std::string& what, const std::vector<std::string>& inputs, size_t mark) {
    // `inputs` must not be empty: its first entry names the job in the message, and all of them go
    // to the search for library lines.
    std::string msg = what + ": " + inputs[0];
    const auto why = host::failureLines(mark, inputs);
    if (why.empty()) msg += " (the library said nothing more)";
    for (const auto& l : why) msg += "\n  " + l;
    host::reportError(msg);
    return host::kExitFailed;
}

// Waits for done(); a job that fails reports nothing, so "gone()" (none of its working files
// exist on four polls in a row after a grace period) ends the wait as a failure.
bool waitJob(const std::string& label, const std::function<bool()>& done,
             const std::function<bool()>& gone) {
    // The steady clock keeps a change of system time from shortening the grace period. `shown`
    // starts at -2, unlike the initial -1 of g_percent, so the first pass already draws a bar at
    // 0.
    auto start = std::chrono::steady_clock::now();
    int goneCount = 0, shown = -2;
    while (!done()) {
        const int p = g_percent;
        if (p != shown && !host::jsonMode()) {
            // A merge can pass through a conversion first, so the bar's name follows the reported
            // kind rather than the command.
            host::errorBar(g_kind == FT_CONVERT_MERGE ? "merge" : label, p < 0 ? 0 : p);
            shown = p;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // With polls 50 ms apart, files absent at about 2.00, 2.05, 2.10 and 2.15 s end the wait.
        // One poll that finds a file resets the count, so a short gap between two working files
        // does no harm. There is no overall limit while a file exists.
        if (elapsed > std::chrono::seconds(2) && gone()) {
            // Asks done() once more, since the job may have finished after the loop's own test;
            // that is still a success.
            if (++goneCount >= 4 && !done()) return false;
        } else {
            goneCount = 0;
        }
        sleepMs(50);
    }
    // The last report may have been below 100, so the bar is completed by hand.
    if (!host::jsonMode()) {
        host::errorBar(g_kind == FT_CONVERT_MERGE ? "merge" : label, 100);
        host::errorBarEnd();
    }
    return true;
}

HOST_COMMAND("convert-mp3", "PATH [KBPS]",
             "Converts a media file's audio to PATH.mp3.\n"
             "Converts a media file's audio to mp3 (convertVideoToMp3): writes PATH.mp3.\n"
             "KBPS is the mp3 bitrate in kbps (default 128). Exit 0 when PATH.mp3 is written.",
             [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: convert-mp3 PATH [KBPS]");
        return host::kExitUsage;
    }
    const int kbps = a.size() > 1 ? std::atoi(a[1].c_str()) : 128;
    useOwnCallbacks();
    // Taken before the job starts, so that a failure quotes only what the library said from here
    // on.
    const size_t mark = host::libraryMark();
    const int id = FT_EXPORT(convertVideoToMp3)(0, a[0].c_str(), kbps);
    const std::string out = a[0] + ".mp3";
    // The output doubles as the working file: while it exists, the job is taken to be alive.
    const bool ok = waitJob("convert", [&] { return g_mp3Id == id; }, [&] { return !host::exists(out); });
    std::string path;
    {
        std::lock_guard<std::mutex> g(g_pathLock);
        path = g_mp3Path;
    }
    if (!ok) {
        host::printEvent("convertFailed", {{"id", host::num(id)}, {"path", host::str(a[0].c_str())}});
        return failed("convert failed", {a[0]}, mark);
    }
    host::printEvent("convertVideoToMp3", {{"id", host::num(id)}, {"path", host::str(path.c_str())}});
    return host::kExitDone;
});

HOST_COMMAND("merge", "VIDEO AUDIO",
             "Merges a video file and an audio file into VIDEO.\n"
             "Merges a video file and an audio file into one (combineVideo).\n"
             "The result replaces VIDEO; AUDIO is deleted. Exit 0 when the merge reported done.",
             [](const std::vector<std::string>& a) {
    if (a.size() < 2) {
        host::reportError("usage: merge VIDEO AUDIO");
        return host::kExitUsage;
    }
    useOwnCallbacks();
    const size_t mark = host::libraryMark();
    const int id = FT_EXPORT(combineVideo)(a[0].c_str(), a[1].c_str());
    // Either working file keeps the wait going. For "v" and "s" these are "v.mp4" and "s.aac", and
    // only the absence of both counts as gone.
    const bool ok = waitJob("convert", [&] { return g_doneId == id; },
                            [&] { return !host::exists(a[0] + ".mp4") && !host::exists(a[1] + ".aac"); });
    if (!ok) {
        host::printEvent("mergeFailed", {{"id", host::num(id)}, {"video", host::str(a[0].c_str())}});
        return failed("merge failed", {a[0], a[1]}, mark);
    }
    host::printEvent("merged", {{"id", host::num(id)}, {"path", host::str(a[0].c_str())}});
    return host::kExitDone;
});

// Adds up the sizes at all depths, as the expected size for join's bar. A folder that cannot be
// opened adds 0 instead of failing the command.
long long tsBytes(const std::string& folder) {
    long long total = 0;
    DIR* d = opendir(folder.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Following these two entries would make the recursion run in circles.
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

HOST_COMMAND("join", "FOLDER",
             "Joins the .ts files under FOLDER into FOLDER/result.mp4.\n"
             "Joins the .ts files under FOLDER, in name order, into FOLDER/result.mp4 (testVideoMerges).\n"
             "Links to folders are not followed. Exit 0 when result.mp4 is there.",
             [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: join FOLDER");
        return host::kExitUsage;
    }
    const size_t mark = host::libraryMark();
    const std::string out = a[0] + "/result.mp4";
    // Measured before the worker starts, so the bar has a fixed total to divide by.
    const long long total = tsBytes(a[0]);
    std::atomic<bool> finished{false};
    // The join export blocks until it is over, so it runs on its own thread while this one draws.
    // The lambda refers to locals of the command, so the thread must be joined before they go out
    // of scope.
    std::thread worker([&] {
        FT_EXPORT(testVideoMerges)(a[0].c_str());
        finished = true;
    });
    int shown = -1;
    while (!finished) {
        // An estimate from the bytes written so far: 150 MB out of 300 MB gives 49.5, cut to 49.
        // Scaling to 99 leaves 100 for the real end, and a total of 0 skips the division.
        const int percent = total > 0 ? int(99.0 * double(sizeOf(out)) / double(total)) : 0;
        if (!host::jsonMode() && total > 0 && percent != shown) {
            host::errorBar("join", percent);
            shown = percent;
        }
        sleepMs(50);
    }
    worker.join();
    if (!host::jsonMode()) {
        host::errorBar("join", 100);
        host::errorBarEnd();
    }
    // The export's return says nothing about success, so the result file decides the event, the
    // exit code and whether library lines are printed.
    const bool ok = host::exists(out);
    host::printEvent(ok ? "joined" : "joinFailed", {{"path", host::str(out.c_str())}, {"bytes", host::num(sizeOf(out))}});
    return ok ? host::kExitDone : failed("join failed", {a[0]}, mark);
});

}  // namespace
