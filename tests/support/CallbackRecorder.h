// Records the 16 host callbacks in-process, in arrival order, for tests that drive the
// engine directly. install() registers every callback through the linked exports (once per
// process); installInto() registers the same functions with a copy of the library loaded
// with dlopen. Every accessor takes the recorder's lock; the hook runs outside it, on the
// thread that fires the callback.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "interface/ferrotune_values.h"

namespace ftest {

struct CallbackEvent {
    // One per callback, named after what it reports.
    enum Kind {
        Begin,             // downloadBeginCallback
        Progress,          // downloadingCallback
        Done,              // downloadDoneCallback
        State,             // downloadOperateStateCallback
        Convert,           // convertProgressCallback
        Query,             // queryDownloadedInfoCallback
        Remote,            // requestFromRemoteWwebServerCallback
        Mp3Progress,       // mp3ConvertProgressCallback
        Parse,             // parseUtubedlUrlCallback
        Perform,           // performRemoteUrlCallback
        Search,            // searchResultCallback
        Associate,         // associateCallback
        AssociateHistory,  // associateHistoryCallback
        Lyrics,            // convertSubtitleToLyricsCallback
        Mp3,               // convertVideoToMp3Callback
        Sites              // sitesLoginUrlInfoCallback (id stays 0)
    };
    explicit CallbackEvent(Kind k = Begin) : kind(k) {}
    Kind kind;
    int id = 0;
    // Only the fields of the event's kind are set; the others stay 0 / "".
    int status = 0;                              // Begin, Perform
    int64_t size = 0;                            // Begin
    int group = 0;                               // Progress (FT_WHOLE_TASK for the whole task)
    int64_t total = 0, groupSize = 0, written = 0;  // Progress
    int speed = 0;                               // Progress
    int index = 0;                               // Done (FT_WHOLE_TASK when all is in place)
    int state = 0;                               // State
    int convertKind = 0, percent = 0;            // Convert
    std::array<int, 4> reserved{};               // Query
    int code = 0;                                // Remote, Parse, Search
    int value = 0;                               // Mp3Progress
    // Remote, Parse, Search: the text; Perform: the body; Associate, AssociateHistory, Sites:
    // the JSON; Lyrics, Mp3: the path.
    std::string text;
    // What the probe set with setLockProbe answered on the firing thread (false without one).
    bool lockHeld = false;
};

// "Begin", "Progress", ...: for test messages.
const char* kindName(CallbackEvent::Kind kind);

class CallbackRecorder {
public:
    static CallbackRecorder& install();
    // Registers the recorder's callbacks with the library loaded at handle (dlopen).
    void installInto(void* handle);

    std::vector<CallbackEvent> events();
    std::vector<CallbackEvent> events(CallbackEvent::Kind kind, int id);
    // Events of this kind and id for which match (when given) holds.
    int count(CallbackEvent::Kind kind, int id, const std::function<bool(const CallbackEvent&)>& match = {});
    // Done events of id that mark the whole download in place (FT_WHOLE_TASK).
    int wholeDones(int id);
    static bool isWholeTask(const CallbackEvent& e) { return e.kind == CallbackEvent::Done && e.index == FT_WHOLE_TASK; }
    // The operate states fired for id, in order.
    std::vector<int> states(int id);
    // The begin statuses fired for id, in order.
    std::vector<int> beginStatuses(int id);
    // Waits (bounded) for a begin event of id with this status; false on time-out.
    bool waitForBegin(int id, int status, int timeoutMs);
    // Waits (bounded) until id's whole task is done or a begin of id carries status (a
    // download that halts with a code instead of ending); false on time-out.
    bool waitForDoneOrBegin(int id, int status, int timeoutMs);
    // Waits (bounded) until pred holds over the events recorded so far; pred's last answer.
    // pred runs under the recorder's lock: it must not call the recorder.
    bool waitFor(const std::function<bool(const std::vector<CallbackEvent>&)>& pred, int timeoutMs);
    // Waits (bounded) until at least n events of this kind and id, for which match (when
    // given) holds, are recorded; wakes at each event, so a test can act right after one.
    bool waitForCount(CallbackEvent::Kind kind, int id, int n, int timeoutMs,
                      const std::function<bool(const CallbackEvent&)>& match = {});
    // Waits for the first event of this kind and id; false on time-out.
    bool waitForEvent(CallbackEvent::Kind kind, int id, int timeoutMs, CallbackEvent* out = nullptr);
    void clear();

    // Runs inside every callback after its event is recorded (nullptr: none).
    void setHook(std::function<void(const CallbackEvent&)> hook);
    // Asked inside every callback; its answer goes to CallbackEvent::lockHeld.
    void setLockProbe(std::function<bool()> probe);

    void add(CallbackEvent e);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<CallbackEvent> events_;
    std::function<void(const CallbackEvent&)> hook_;
    std::function<bool()> probe_;
};

}  // namespace ftest
