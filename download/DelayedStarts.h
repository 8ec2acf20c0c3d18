// DelayedStarts: the download manager's one timer. Jobs wait in a queue ordered by due time
// (equal due times in the order they were scheduled) and run on the timer's own thread when
// that time has come, never earlier. A job must be short: the manager's jobs only hand a
// transfer to its pool, so a delayed range start holds no pool worker while it waits.
//
// Ownership: the timer shares its state with its thread (started by the first schedule,
// never joined), so the thread stays valid if the timer object goes first.
// Threads: schedule, stop and pendingCount from any thread; jobs on the timer thread.
// Locks: the state's mutex guards the queue and the flags (an xmutex, for its timed wait).
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>

class DelayedStarts {
public:
    using Job = boost::function<void()>;

    DelayedStarts();
    ~DelayedStarts();
    DelayedStarts(const DelayedStarts&) = delete;
    DelayedStarts& operator=(const DelayedStarts&) = delete;

    // Runs job once delayMs milliseconds (0 or less: at once) have passed. Nothing after stop.
    void schedule(int delayMs, Job job);
    // Final: queued jobs are dropped, the thread ends.
    void stop();
    size_t pendingCount() const;

private:
    struct State;
    boost::shared_ptr<State> s_;
};
