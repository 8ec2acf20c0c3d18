#include "download/DelayedStarts.h"

#include <boost/make_shared.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "global/common/helper/thread_annotations.h"
#include "global/common/helper/xthread.h"
#include "platform/platform.h"

struct DelayedStarts::State {
    using Clock = std::chrono::steady_clock;
    mutable common::helper::xmutex m;
    std::condition_variable_any cv;
    std::multimap<Clock::time_point, Job> queue GUARDED_BY(m);  // equal keys keep their insertion order
    bool running GUARDED_BY(m) = true;
    bool threadStarted GUARDED_BY(m) = false;

    static void loop(boost::shared_ptr<State> s) {
        platform::blockSigpipe();
        common::helper::xunique_lock<common::helper::xmutex> lk(s->m);
        while (s->running) {
            if (s->queue.empty()) {
                s->cv.wait(lk);
                continue;
            }
            auto first = s->queue.begin();
            // A copy: the wait reads its deadline again on waking, and a stop() meanwhile
            // clears the queue that holds the key.
            const Clock::time_point due = first->first;
            if (Clock::now() < due) {
                s->cv.wait_until(lk, due);
                continue;  // woken early, or an earlier job came in
            }
            Job job = std::move(first->second);
            s->queue.erase(first);
            lk.unlock();
            try {
                job();
            } catch (...) {
                // A job that cannot hand its work on loses it; the timer keeps serving.
            }
            job.clear();
            lk.lock();
        }
    }
};

DelayedStarts::DelayedStarts() : s_(boost::make_shared<State>()) {}

DelayedStarts::~DelayedStarts() { stop(); }

void DelayedStarts::schedule(int delayMs, Job job) {
    const auto due = State::Clock::now() + std::chrono::milliseconds(delayMs > 0 ? delayMs : 0);
    common::helper::xmutex_guard g(s_->m);
    if (!s_->running) return;
    if (!s_->threadStarted) {
        boost::shared_ptr<State> s = s_;
        std::thread([s] { State::loop(s); }).detach();
        s_->threadStarted = true;
    }
    s_->queue.emplace(due, std::move(job));
    s_->cv.notify_one();
}

void DelayedStarts::stop() {
    common::helper::xmutex_guard g(s_->m);
    s_->running = false;
    s_->queue.clear();
    s_->cv.notify_all();
}

size_t DelayedStarts::pendingCount() const {
    common::helper::xmutex_guard g(s_->m);
    return s_->queue.size();
}
