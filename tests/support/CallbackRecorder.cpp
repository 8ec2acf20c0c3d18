#include "support/CallbackRecorder.h"

#include <chrono>

#include "interface/ferrotune.h"

namespace ftest {

namespace {
extern "C" {
void recBegin(int id, int status, int64_t size) {
    CallbackEvent e{CallbackEvent::Begin};
    e.id = id; e.a = status; e.b = size;
    CallbackRecorder::install().add(e);
}
void recProgress(int id, int group, int64_t total, int64_t groupSize, int64_t written, int speed) {
    CallbackEvent e{CallbackEvent::Progress};
    e.id = id; e.a = group; e.b = total; e.c = groupSize; e.d = written; e.e = speed;
    CallbackRecorder::install().add(e);
}
void recDone(int id, int index) {
    CallbackEvent e{CallbackEvent::Done};
    e.id = id; e.a = index;
    CallbackRecorder::install().add(e);
}
void recState(int id, int state) {
    CallbackEvent e{CallbackEvent::State};
    e.id = id; e.a = state;
    CallbackRecorder::install().add(e);
}
void recPerform(int id, int status, const char* body) {
    CallbackEvent e{CallbackEvent::Perform};
    e.id = id; e.a = status; e.text = body ? body : "";
    CallbackRecorder::install().add(e);
}
}
}  // namespace

CallbackRecorder& CallbackRecorder::install() {
    static CallbackRecorder* rec = [] {
        auto* r = new CallbackRecorder;
        setDownloadBeginCallback(recBegin);
        setDownloadingCallback(recProgress);
        setDownloadDoneCallback(recDone);
        setDownloadOperateStateCallback(recState);
        setPerformRemoteUrlCallback(recPerform);
        return r;
    }();
    return *rec;
}

void CallbackRecorder::add(const CallbackEvent& e) {
    {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(e);
    }
    cv_.notify_all();
}

std::vector<CallbackEvent> CallbackRecorder::events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
}

std::vector<CallbackEvent> CallbackRecorder::events(CallbackEvent::Kind kind, int id) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<CallbackEvent> out;
    for (const auto& e : events_)
        if (e.kind == kind && e.id == id) out.push_back(e);
    return out;
}

std::vector<int> CallbackRecorder::states(int id) {
    std::vector<int> out;
    for (const auto& e : events(CallbackEvent::State, id)) out.push_back(int(e.a));
    return out;
}

bool CallbackRecorder::waitFor(const std::function<bool(const std::vector<CallbackEvent>&)>& pred,
                               int timeoutMs) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(events_); });
}

bool CallbackRecorder::waitForEvent(CallbackEvent::Kind kind, int id, int timeoutMs, CallbackEvent* out) {
    CallbackEvent found{kind};
    bool ok = waitFor(
        [&](const std::vector<CallbackEvent>& ev) {
            for (const auto& e : ev)
                if (e.kind == kind && e.id == id) {
                    found = e;
                    return true;
                }
            return false;
        },
        timeoutMs);
    if (ok && out) *out = found;
    return ok;
}

bool CallbackRecorder::waitForValue(CallbackEvent::Kind kind, int id, int64_t a, int timeoutMs) {
    return waitFor(
        [&](const std::vector<CallbackEvent>& ev) {
            for (const auto& e : ev)
                if (e.kind == kind && e.id == id && e.a == a) return true;
            return false;
        },
        timeoutMs);
}

std::vector<int64_t> CallbackRecorder::values(CallbackEvent::Kind kind, int id) {
    std::vector<int64_t> out;
    for (const auto& e : events(kind, id)) out.push_back(e.a);
    return out;
}

void CallbackRecorder::clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
}

}  // namespace ftest
