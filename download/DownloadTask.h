// DownloadTask: the segmented download kind of downloadFile. One ThreadsDownload child per
// ';'-separated URL part (each with its save-path part), backup URLs for the first, a speed
// cap of 1,258,291 bytes per second divided among its transfers unless high-speed mode is
// on, pause/resume/cancel, and at the end the mp3 conversion (flag 1) or the merge of two
// parts (flag 2), run synchronously through EngineParts' media steps. A task paused or
// cancelled before its end step starts reports no done (a resume finishes it); a step that
// fails is reported (kEndStepFailed) and halts the task with its files and records kept,
// so that a resume runs the step again.
//
// Ownership: the download manager's maps and its queued pool job hold the task; the task
// holds its children (the children refer to it weakly) and its running media step.
// Threads: run() on a task-pool thread; pause, cancel, setHighSpeed on host threads;
// reports, onThreadDone and onAllDone on transfer-pool threads; the end step (posted by
// onAllDone) on a task-pool thread.
// Locks: runLock_ through run(), then the base's progress and children locks and the
// children's; finishLock_ through the end step, then mediaLock_ (guards mediaJob_) and, in
// markFinished, each child's file lock. Both are taken before the manager's. pause() takes
// mediaLock_, then the base's progress lock.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "interface/ferrotune_values.h"
#include "download/DownloadTaskBase.h"
#include "download/http/CurlHttpBaseEvnent.h"
#include "global/common/helper/xthread.h"
#include "interface/EngineParts.h"

class ThreadsDownload;

class DownloadTask : public CurlHttpBaseEvnent, public DownloadTaskBase {
public:
    // The cap of one normal-mode download, in bytes per second.
    static const int64_t kSpeedCap = 1258291;
    // Begin code of a URL part that has no save path to go with it.
    static constexpr int kNoSavePath = FT_BEGIN_CANNOT_OPEN;
    // Begin code of an end step (conversion or merge) that failed; the task halts.
    static constexpr int kEndStepFailed = FT_BEGIN_END_STEP_FAILED;

    DownloadTask(int id, const std::string& url, const std::string& savePath, bool highSpeed, int flags,
                 int bitrate, const std::string& backupUrls);
    ~DownloadTask() override;

    // Listener part: this task is never a transfer's listener.
    void onFailed(boost::shared_ptr<CurlClientBaseImplement>, int, const char*) override {}
    void onDownloadProgress(boost::shared_ptr<CurlClientBaseImplement>, int, int64_t, int64_t, int) override {}
    void onFinished(boost::shared_ptr<CurlClientBaseImplement>, int, const char*) override {}
    void onUploadProgress(boost::shared_ptr<CurlClientBaseImplement>, int, int64_t, int64_t, int) override {}

    size_t onWriteData(boost::shared_ptr<CurlClientBaseImplement>, const char*, size_t size, size_t,
                       int64_t, int) override {
        return size;
    }
    void run() override;
    void cancel(bool) override;
    void pause() override;
    void setHighSpeed(bool on) override;
    void applySpeedLimits() override;
    void cleanTempFiles() override;
    void onAllDone() override;

    bool prepare();
    void setOperateState(int state);

private:
    // The end step (conversion or merge), then the finish; on a task-pool thread.
    void finishDownload();
    std::vector<boost::shared_ptr<ThreadsDownload>> threadsChildren();
    // Children stop and forget their transfers, then the list is emptied.
    void dropChildren();

    int threads_ = 1;  // ThreadsDownload's mode argument
    int flags_ = 0;
    int bitrate_ = 0;
    common::helper::xrecursive_mutex runLock_;
    std::string url_;
    std::string savePath_;
    std::string backupUrls_;
    std::atomic<bool> done_{false};
    common::helper::xrecursive_mutex mediaLock_;
    common::helper::xrecursive_mutex finishLock_;
    std::atomic<bool> highSpeed_{false};
    boost::shared_ptr<MediaStepJob> mediaJob_ GUARDED_BY(mediaLock_);
};
