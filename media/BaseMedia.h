// BaseMedia: one FFmpeg job, run from start to end on the thread that calls run().
// Owner: a shared pointer (the media pool's task while queued there, or the download task that
// runs it synchronously). Threads: run() on one thread; setCancel/setAbort/stop from any thread.
// Locks: none; cancel, abort and finished are atomic flags, completion is set before run().
#pragma once

#include <boost/function.hpp>

#include <atomic>
#include <cstdint>

class BaseMedia {
public:
    explicit BaseMedia(int ownerTaskId);
    virtual ~BaseMedia();

    virtual void stop() = 0;  // end the work early; what that means is the job's own
    virtual void run() = 0;   // the whole job, on the calling thread
    virtual bool setCancel(bool value);
    virtual bool isCancel();
    virtual void setAbort();
    virtual void setCallback(boost::function<void()> completion);
    virtual bool isFinished();
    virtual int64_t getId() const;
    virtual void invokeCallback();

    // True once the job's result is in place (checked trailer, and any rename done).
    bool succeeded() const { return succeeded_; }
    // Owner key of the media pool.
    int64_t getPoolKey() const { return id_; }

protected:
    int64_t id_;
    std::atomic<bool> finished_{false};
    int ownerTaskId_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> abort_{false};
    boost::function<void()> completion_;
    std::atomic<bool> succeeded_{false};
};
