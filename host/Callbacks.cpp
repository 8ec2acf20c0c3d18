// The 16 callbacks: each records what the commands wait for (under events().m), wakes the
// waiter and prints what a user cares about. --json prints every callback; -v also prints
// the per-range reports, the repeated start reports and the site-login list.
#include <chrono>

#include "host/Host.h"

namespace host {
namespace {

// Monotonic, so a change of the wall clock cannot bend a measured speed; only differences mean
// anything.
long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool everything() { return jsonMode() || verbose(); }

// Keyed by id alone, whichever callback brings the answer, so a later one for the same id replaces
// the earlier. Takes events().m itself, so the caller must not hold it.
void recordCode(int id, int code, const char* text) {
    std::lock_guard<std::mutex> g(events().m);
    events().codes[id] = code;
    events().texts[id] = text ? text : "";
}

// With --json this is false even when the command prints its own answers, so the flag drops no
// events from the JSON output.
bool answersPrintedByCommand() {
    std::lock_guard<std::mutex> g(events().m);
    return events().answersPrinted && !jsonMode();
}

extern "C" {
// Progress only: it records bytes but wakes nobody, so a wait must not count on it. The flag own
// is copied under the lock because printing happens after the lock is released.
void cbDownloading(int id, int group, int64_t total, int64_t groupSize, int64_t written, int speed) {
    bool own = false;
    long long shown = speed;
    {
        std::lock_guard<std::mutex> g(events().m);
        Events& e = events();
        if (group == FT_WHOLE_TASK) {
            e.written[id] = written;
            // The first report has no speed of its own: measure it here.
            const long long now = steadyMs();
            // Two fallbacks, each needing a span of at least 200 ms: the step since the last
            // report, else the average since the start. 500000 bytes more after 500 ms give
            // 1000000 bytes per second. A resumed download skips the average, since its count
            // includes earlier bytes.
            if (speed <= 0) {
                if (e.lastWritten >= 0 && now - e.lastMs >= 200)
                    shown = (written - e.lastWritten) * 1000 / (now - e.lastMs);
                else if (!e.resumed && e.startMs > 0 && now - e.startMs >= 200)
                    shown = written * 1000 / (now - e.startMs);
                else
                    shown = -1;  // not known yet
                // A shrinking byte count gives a negative result, which must not fall below the -1
                // marker: 500 bytes less over 250 ms is -2000, shown as 0.
                if (shown < -1) shown = 0;
            }
            e.lastMs = now;
            e.lastWritten = written;
        }
        own = e.ownProgress;
    }
    if (jsonMode()) {
        // JSON carries the speed as reported, not the measured one.
        printEvent("downloading", {{"id", num(id)}, {"group", num(group)}, {"total", num(total)},
                                   {"groupSize", num(groupSize)}, {"written", num(written)},
                                   {"speed", num(speed)}});
        return;
    }
    if (group != FT_WHOLE_TASK) {
        if (verbose())
            printEvent("downloading", {{"id", num(id)}, {"group", num(group)}, {"total", num(total)},
                                       {"groupSize", num(groupSize)}, {"written", num(written)},
                                       {"speed", num(speed)}});
        return;
    }
    if (!own) progressBytes("download " + std::to_string(id), written, total, shown);
}

// A status other than the two OK ones is always printed. OK reports with sizes 0, 5000, 5000 print
// once by default, at the second: size is tested before the id is inserted, so a zero-size report
// does not use up the id's one line.
void cbBegin(int id, int status, int64_t size) {
    const bool ok = status == FT_BEGIN_OK || status == FT_BEGIN_LIVE_OK;
    bool show = everything() || !ok;
    {
        std::lock_guard<std::mutex> g(events().m);
        Events& e = events();
        e.beginStatus[id] = status;
        if (status >= FT_BEGIN_LIVE_OFFSET) e.live.insert(id);
        // One start line: the first report of a ranged download carries size 0, and an HLS
        // download reports again after every playlist fetch and joined segment.
        if (ok && size != 0 && e.begunShown.insert(id).second) show = true;
    }
    if (show) printEvent("downloadBegin", {{"id", num(id)}, {"status", num(status)}, {"size", num(size)}});
    // Notifying after events().m is released matters: waitFor runs its test under the waiter's
    // mutex, and a test that locks events().m would otherwise take the two locks in the opposite
    // order and could deadlock.
    waiter().notify();
}

void cbDone(int id, int index) {
    if (index == FT_WHOLE_TASK || everything()) printEvent("downloadDone", {{"id", num(id)}, {"index", num(index)}});
    if (index == FT_WHOLE_TASK) {
        std::lock_guard<std::mutex> g(events().m);
        events().doneWhole[id]++;
    }
    waiter().notify();
}

void cbState(int id, int state) {
    bool show = everything();
    {
        std::lock_guard<std::mutex> g(events().m);
        Events& e = events();
        e.lastState[id] = state;
        auto it = e.shownState.find(id);
        // States 1, 1, 2, 1 for one id print as 1, 2, 1 by default: the comparison is with the
        // previous state, not with all seen before.
        if (it == e.shownState.end() || it->second != state) show = true;
        e.shownState[id] = state;
    }
    if (show) printEvent("downloadOperateState", {{"id", num(id)}, {"state", num(state)}});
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
    // The four numbers go to the output only; the recorded 0 merely marks that the answer came.
    recordCode(id, 0, "");
    waiter().notify();
}

void cbRemoteWeb(int id, int code, const char* text) {
    if (!answersPrintedByCommand())
        printEvent("requestFromRemoteWwebServer", {{"id", num(id)}, {"code", num(code)}, {"text", str(text)}});
    // Recorded after printing, so a command that sees this code finds the event line already
    // printed.
    recordCode(id, code, text);
    waiter().notify();
}

void cbMp3Progress(int id, int value) {
    if (jsonMode() || value == FT_MP3_FINISHED) {
        if (value == FT_MP3_FINISHED) progressEnd();
        printEvent("mp3ConvertProgress", {{"id", num(id)}, {"value", num(value)}});
    } else {
        progress("pcm2mp3 " + std::to_string(id), value);
    }
    // Steps before the end wake waiters too but record no code, so a test for the finish value
    // fails until this point.
    if (value == FT_MP3_FINISHED) recordCode(id, FT_MP3_FINISHED, "");
    waiter().notify();
}

void cbParse(int id, int code, const char* text) {
    bool quiet;
    {
        std::lock_guard<std::mutex> g(events().m);
        quiet = events().quietParse;  // the program's own barrier: not an answer for the user
    }
    if (!quiet && !answersPrintedByCommand())
        printEvent("parseUtubedlUrl", {{"id", num(id)}, {"code", num(code)}, {"text", str(text)}});
    // A quiet answer is still recorded and announced, so the program can wait on its own barrier.
    recordCode(id, code, text);
    waiter().notify();
}

void cbPerform(int id, int status, const char* body) {
    printEvent("performRemoteUrl", {{"id", num(id)}, {"status", num(status)}, {"body", str(body)}});
    recordCode(id, status, body);
    waiter().notify();
}

void cbSearch(int id, int code, const char* text) {
    if (!answersPrintedByCommand())
        printEvent("searchResult", {{"id", num(id)}, {"code", num(code)}, {"text", str(text)}});
    recordCode(id, code, text);
    waiter().notify();
}

void cbAssociate(int id, const char* json) {
    if (!answersPrintedByCommand()) printEvent("associate", {{"id", num(id)}, {"json", str(json)}});
    recordCode(id, 0, json);
    waiter().notify();
}

void cbAssociateHistory(int id, const char* json) {
    if (!answersPrintedByCommand()) printEvent("associateHistory", {{"id", num(id)}, {"json", str(json)}});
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

// Neither records nor notifies, so a command cannot wait for this list.
void cbSitesLogin(const char* json) {
    if (everything()) printEvent("sitesLoginUrlInfo", {{"json", str(json)}});
}
}

}  // namespace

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

// pred runs with m held, so it must not call notify(), which locks the same mutex. The deadline is
// fixed once, so early wake-ups do not lengthen the wait, and pred gets a last test at the
// timeout.
bool Waiter::waitFor(const std::function<bool()>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> lk(m);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (cv.wait_until(lk, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
}

// Returns at once when notifications came since seen, and folds them into one: seen 3 with
// generation 5 returns immediately and sets seen to 5.
void Waiter::waitChange(unsigned long& seen, int timeoutMs) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return generation != seen; });
    seen = generation;
}

Waiter& waiter() {
    static Waiter* w = new Waiter;
    return *w;
}

Events& events() {
    static Events* e = new Events;
    return *e;
}

}  // namespace host
