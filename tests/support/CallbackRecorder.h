// Records the host callbacks of the download engine in-process, in arrival order, for
// tests that drive the exports directly. install() registers the callbacks through the
// exports (once per process); every accessor takes the recorder's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ftest {

struct CallbackEvent {
    enum Kind { Begin, Progress, Done, State, Perform };
    explicit CallbackEvent(Kind k = Begin) : kind(k) {}
    Kind kind;
    int id = 0;
    // Begin: a = status, b = size. Progress: a = group, b = total, c = group size,
    // d = written, e = speed. Done: a = index. State: a = state. Perform: a = status.
    int64_t a = 0, b = 0, c = 0, d = 0, e = 0;
    std::string text;  // Perform: the body
};

class CallbackRecorder {
public:
    static CallbackRecorder& install();

    std::vector<CallbackEvent> events();
    std::vector<CallbackEvent> events(CallbackEvent::Kind kind, int id);
    // The operate states fired for id, in order.
    std::vector<int> states(int id);
    // Waits (bounded) until pred holds over the events recorded so far.
    bool waitFor(const std::function<bool(const std::vector<CallbackEvent>&)>& pred, int timeoutMs);
    // Waits for the first event of this kind and id; false on time-out.
    bool waitForEvent(CallbackEvent::Kind kind, int id, int timeoutMs, CallbackEvent* out = nullptr);
    // Waits for an event of this kind and id whose first value (`a`) is `a`; false on time-out.
    bool waitForValue(CallbackEvent::Kind kind, int id, int64_t a, int timeoutMs);
    // The first values (`a`) of the events of this kind and id, in order.
    std::vector<int64_t> values(CallbackEvent::Kind kind, int id);
    void clear();

    void add(const CallbackEvent& e);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<CallbackEvent> events_;
};

}  // namespace ftest
