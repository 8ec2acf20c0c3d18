/*
 * Turns each host callback into a CallbackEvent and appends it to one process-wide list that tests
 * read, count or wait on. The C functions fill the fields of their kind and hand the event to
 * add(), which asks the probe, stores the event under the lock, wakes the waiters and then runs
 * the hook. eachSetter() holds the pairing of setters and functions, so install() and
 * installInto() register the same set. The waits all end in waitFor(), which tests a predicate
 * against the whole list, so events recorded before the wait began count too.
 */
#include "support/CallbackRecorder.h"

#include <dlfcn.h>

#include <chrono>
#include <stdexcept>

#include "interface/ferrotune.h"

namespace ftest {

namespace {

// Never destroyed: library threads may still call back while the process exits.
CallbackRecorder& recorder() {
    // The language runs this initialiser once even when several threads call in first together, so
    // they share one recorder.
    static CallbackRecorder* rec = new CallbackRecorder;
    return *rec;
}

void record(CallbackEvent e) { recorder().add(std::move(e)); }

CallbackEvent event(CallbackEvent::Kind kind, int id) {
    CallbackEvent e{kind};
    e.id = id;
    return e;
}

// A null pointer becomes an empty string, because building a std::string from null is undefined;
// an event therefore does not tell the two apart.
std::string textOf(const char* s) { return s ? s : ""; }

// The text is copied into the event, so the caller's buffer need only live until the callback
// returns.
void coded(CallbackEvent::Kind kind, int id, int code, const char* text) {
    CallbackEvent e = event(kind, id);
    e.code = code; e.text = textOf(text);
    record(std::move(e));
}
void texted(CallbackEvent::Kind kind, int id, const char* text) {
    CallbackEvent e = event(kind, id);
    e.text = textOf(text);
    record(std::move(e));
}
extern "C" {
void recProgress(int id, int group, int64_t total, int64_t groupSize, int64_t written, int speed) {
    CallbackEvent e = event(CallbackEvent::Progress, id);
    e.group = group; e.total = total; e.groupSize = groupSize; e.written = written; e.speed = speed;
    record(std::move(e));
}
void recBegin(int id, int status, int64_t size) {
    CallbackEvent e = event(CallbackEvent::Begin, id);
    e.status = status; e.size = size;
    record(std::move(e));
}
void recDone(int id, int index) {
    CallbackEvent e = event(CallbackEvent::Done, id);
    e.index = index;
    record(std::move(e));
}
void recState(int id, int state) {
    CallbackEvent e = event(CallbackEvent::State, id);
    e.state = state;
    record(std::move(e));
}
void recConvert(int id, int kind, int percent) {
    CallbackEvent e = event(CallbackEvent::Convert, id);
    e.convertKind = kind; e.percent = percent;
    record(std::move(e));
}
void recQuery(int id, int r1, int r2, int r3, int r4) {
    CallbackEvent e = event(CallbackEvent::Query, id);
    // Kept in argument order: reserved[0] is r1 and reserved[3] is r4.
    e.reserved = {r1, r2, r3, r4};
    record(std::move(e));
}
void recRemote(int id, int code, const char* text) { coded(CallbackEvent::Remote, id, code, text); }
void recParse(int id, int code, const char* text) { coded(CallbackEvent::Parse, id, code, text); }
void recSearch(int id, int code, const char* text) { coded(CallbackEvent::Search, id, code, text); }
void recMp3Progress(int id, int value) {
    CallbackEvent e = event(CallbackEvent::Mp3Progress, id);
    e.value = value;
    record(std::move(e));
}
void recPerform(int id, int status, const char* body) {
    CallbackEvent e = event(CallbackEvent::Perform, id);
    e.status = status; e.text = textOf(body);
    record(std::move(e));
}
void recAssociate(int id, const char* json) { texted(CallbackEvent::Associate, id, json); }
void recAssociateHistory(int id, const char* json) { texted(CallbackEvent::AssociateHistory, id, json); }
void recLyrics(int id, const char* path) { texted(CallbackEvent::Lyrics, id, path); }
void recMp3(int id, const char* path) { texted(CallbackEvent::Mp3, id, path); }
// This callback carries no id, so look its events up with id 0.
void recSites(const char* json) { texted(CallbackEvent::Sites, 0, json); }
}

// Calls set(name, linked setter, fn) for each of the 16 setters and the recorder's function for it.
template <class Set>
void eachSetter(Set set) {
    set("setDownloadingCallback", &setDownloadingCallback, DownloadingCallback(recProgress));
    set("setDownloadBeginCallback", &setDownloadBeginCallback, DownloadBeginCallback(recBegin));
    set("setDownloadDoneCallback", &setDownloadDoneCallback, DownloadDoneCallback(recDone));
    set("setDownloadOperateStateCallback", &setDownloadOperateStateCallback, DownloadOperateStateCallback(recState));
    set("setConvertProgressCallback", &setConvertProgressCallback, ConvertProgressCallback(recConvert));
    set("setQueryDownloadedInfoCallback", &setQueryDownloadedInfoCallback, QueryDownloadedInfoCallback(recQuery));
    set("setRequestFromRemoteWwebServerCallback", &setRequestFromRemoteWwebServerCallback, RequestFromRemoteWwebServerCallback(recRemote));
    set("setMp3ConvertProgressCallback", &setMp3ConvertProgressCallback, Mp3ConvertProgressCallback(recMp3Progress));
    set("setParseUtubedlUrlCallback", &setParseUtubedlUrlCallback, ParseUtubedlUrlCallback(recParse));
    set("setPerformRemoteUrlCallback", &setPerformRemoteUrlCallback, PerformRemoteUrlCallback(recPerform));
    set("setSearchResultCallback", &setSearchResultCallback, SearchResultCallback(recSearch));
    set("setAssociateCallback", &setAssociateCallback, AssociateCallback(recAssociate));
    set("setAssociateHistoryCallback", &setAssociateHistoryCallback, AssociateHistoryCallback(recAssociateHistory));
    set("setConvertSubtitleToLyricsCallback", &setConvertSubtitleToLyricsCallback, ConvertSubtitleToLyricsCallback(recLyrics));
    set("setConvertVideoToMp3Callback", &setConvertVideoToMp3Callback, ConvertVideoToMp3Callback(recMp3));
    set("setSitesLoginUrlInfoCallback", &setSitesLoginUrlInfoCallback, SitesLoginUrlInfoCallback(recSites));
}

}  // namespace

const char* kindName(CallbackEvent::Kind kind) {
    // Indexed by the enum's value, so the order must match CallbackEvent::Kind: Begin is 0,
    // Convert is 4, Sites is 15. A kind inserted in the enum without its name here shifts the
    // names after it.
    static const char* const names[] = {"Begin",   "Progress", "Done",    "State",     "Convert",  "Query",
                                        "Remote",  "Mp3Progress", "Parse", "Perform",  "Search",  "Associate",
                                        "AssociateHistory", "Lyrics", "Mp3", "Sites"};
    return names[kind];
}

CallbackRecorder& CallbackRecorder::install() {
    // Concurrent first callers wait until the lambda has returned, so install() comes back only
    // when every setter has been called. Later calls do not register again.
    static bool installed = [] {
        eachSetter([](const char*, auto linked, auto fn) { linked(fn); });
        return true;
    }();
    (void)installed;
    return recorder();
}

void CallbackRecorder::installInto(void* handle) {
    eachSetter([handle](const char* name, auto linked, auto fn) {
        // The linked setter only supplies the pointer type for the cast; the address comes from
        // the loaded library. The registered functions are this binary's own, so events from
        // either copy reach the same recorder.
        auto set = reinterpret_cast<decltype(linked)>(dlsym(handle, name));
        // Stops at the first missing name; the setters before it in the list are registered by
        // then.
        if (!set) throw std::runtime_error(std::string("the loaded library has no ") + name);
        set(fn);
    });
}

void CallbackRecorder::add(CallbackEvent e) {
    std::function<bool()> probe;
    {
        // Probe and hook are copied under the lock and called outside it. The mutex is not
        // recursive, so calling them while holding it would deadlock as soon as one used the
        // recorder.
        std::lock_guard<std::mutex> g(m_);
        probe = probe_;
    }
    // Asked before the event is stored, so a waiter that sees the event also sees its final
    // lockHeld.
    if (probe) e.lockHeld = probe();
    std::function<void(const CallbackEvent&)> hook;
    {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(e);
        hook = hook_;
    }
    // Waiters are woken before the hook runs, so a hook that blocks holds up the firing thread but
    // not a waiting test.
    cv_.notify_all();
    if (hook) hook(e);
}

std::vector<CallbackEvent> CallbackRecorder::events() {
    std::lock_guard<std::mutex> g(m_);
    // A copy, so the test can walk it without the lock while callbacks go on adding.
    return events_;
}

std::vector<CallbackEvent> CallbackRecorder::events(CallbackEvent::Kind kind, int id) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<CallbackEvent> out;
    for (const auto& e : events_)
        if (e.kind == kind && e.id == id) out.push_back(e);
    return out;
}

int CallbackRecorder::count(CallbackEvent::Kind kind, int id, const std::function<bool(const CallbackEvent&)>& match) {
    int n = 0;
    // Works on a copy, so match runs without the lock here, unlike in waitForCount(). An empty
    // match counts every event; it is tested first because calling an empty std::function throws.
    for (const auto& e : events(kind, id)) n += !match || match(e);
    return n;
}

int CallbackRecorder::wholeDones(int id) {
    return count(CallbackEvent::Done, id, isWholeTask);
}

std::vector<int> CallbackRecorder::states(int id) {
    std::vector<int> out;
    for (const auto& e : events(CallbackEvent::State, id)) out.push_back(e.state);
    return out;
}

std::vector<int> CallbackRecorder::beginStatuses(int id) {
    std::vector<int> out;
    for (const auto& e : events(CallbackEvent::Begin, id)) out.push_back(e.status);
    return out;
}

bool CallbackRecorder::waitForBegin(int id, int status, int timeoutMs) {
    return waitForCount(CallbackEvent::Begin, id, 1, timeoutMs,
                        [status](const CallbackEvent& e) { return e.status == status; });
}

bool CallbackRecorder::waitForDoneOrBegin(int id, int status, int timeoutMs) {
    // True does not say which of the two happened; wholeDones() or beginStatuses() tells them
    // apart.
    return waitFor([id, status](const std::vector<CallbackEvent>& all) {
        for (const CallbackEvent& e : all)
            if (e.id == id && (isWholeTask(e) || (e.kind == CallbackEvent::Begin && e.status == status))) return true;
        return false;
    }, timeoutMs);
}

bool CallbackRecorder::waitFor(const std::function<bool(const std::vector<CallbackEvent>&)>& pred,
                               int timeoutMs) {
    std::unique_lock<std::mutex> g(m_);
    // The predicate is checked before the first sleep and again at time-out, so a timeoutMs of 0
    // is a plain check. The lock is released while sleeping, which lets add() store events.
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(events_); });
}

bool CallbackRecorder::waitForCount(CallbackEvent::Kind kind, int id, int n, int timeoutMs,
                                    const std::function<bool(const CallbackEvent&)>& match) {
    return waitFor(
        [&](const std::vector<CallbackEvent>& ev) {
            // Counted afresh from the start of the list at each check. With two matching events
            // already recorded, n = 3 needs just one more; call clear() first to count new events
            // only. match runs under the lock and must not call the recorder.
            int seen = 0;
            for (const auto& e : ev) seen += e.kind == kind && e.id == id && (!match || match(e));
            return seen >= n;
        },
        timeoutMs);
}

bool CallbackRecorder::waitForEvent(CallbackEvent::Kind kind, int id, int timeoutMs, CallbackEvent* out) {
    CallbackEvent found{kind};
    bool ok = waitFor(
        [&](const std::vector<CallbackEvent>& ev) {
            for (const auto& e : ev)
                if (e.kind == kind && e.id == id) {
                    // Copied while the lock is held, since a later add() may move the vector's
                    // elements. *out is written only on success and keeps its value on time-out.
                    found = e;
                    return true;
                }
            return false;
        },
        timeoutMs);
    if (ok && out) *out = found;
    return ok;
}

// Hook and probe stay set. A callback still inside add() may store its event after this returns.
void CallbackRecorder::clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
}

void CallbackRecorder::setHook(std::function<void(const CallbackEvent&)> hook) {
    std::lock_guard<std::mutex> g(m_);
    // A callback that has already copied the old hook still runs it, so what that hook captures
    // must outlive such a callback.
    hook_ = std::move(hook);
}

void CallbackRecorder::setLockProbe(std::function<bool()> probe) {
    std::lock_guard<std::mutex> g(m_);
    probe_ = std::move(probe);
}

}  // namespace ftest
