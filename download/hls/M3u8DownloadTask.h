// M3u8DownloadTask: the download task of HLS streams (downloadFile with flag 4). Each ';'
// separated playlist URL becomes one stream (M3u8SingleTask): stream 0 writes the save
// path, every further stream the save path with ".mp3" appended. The task sums the
// streams' progress for the host, reports failure when every unfinished stream has failed,
// and when every stream has finished runs the end step (mp3 conversion of a single stream
// with flag 1, or the merge of stream 0's video with stream 1's audio), fires done -1 and
// removes what the download made in its temporary folder.
//
// Ownership: the manager's maps (and a queued pool job) hold the task; the task owns its
// streams and, once a second stream exists to run, their pool of up to 3 threads, which it
// releases when the download ends or is cancelled. Streams refer back through a weak pointer.
// Threads: run() on the manager's task pool (a one-stream download runs there whole);
// stream runs on the task's own pool; the reports on stream threads and the manager's job
// pool (live refreshes); pause/cancel/finishLive on host threads.
// Locks: lock_ guards lastError_, pendingMask_, failedMask_, startedMask_, streams_, pool_
// and mediaJob_; callbacks fire outside it.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "download/DownloadTaskBase.h"
#include "global/common/helper/ThreadPool.h"
#include "global/common/helper/thread_annotations.h"
#include "global/common/helper/xthread.h"
#include "interface/ferrotune_values.h"

class M3u8SingleTask;
class MediaStepJob;

class M3u8DownloadTask : public DownloadTaskBase {
public:
    // Begin codes of this task (beside HTTP and transfer codes); public names in ferrotune_values.h.
    static constexpr int kNothingJoined = FT_BEGIN_HLS_NOTHING_JOINED;
    static constexpr int kJoinFailed = FT_BEGIN_HLS_JOIN_FAILED;
    static constexpr int kUnsupportedPlaylist = FT_BEGIN_HLS_REFUSED;
    static constexpr int kStreamCountRefused = FT_BEGIN_HLS_STREAM_COUNT;  // no URL, or more than kMaxStreams
    static constexpr int kEndStepFailed = FT_BEGIN_END_STEP_FAILED;
    static constexpr int kPlaylistLoop = FT_BEGIN_HLS_PLAYLIST_LOOP;  // a master naming itself, or nested too deep
    static constexpr int kLiveOffset = FT_BEGIN_LIVE_OFFSET;  // added to the codes of a live stream 0
    static constexpr int kMaxStreams = 32;             // one bit each in the masks
    static constexpr int kStreamThreads = 3;
    // Range groups of every progress report (hosts draw three bars), each showing the whole.
    static constexpr int kProgressGroups = 3;

    M3u8DownloadTask(int id, const std::string& urls, const std::string& savePath, int flags, int bitrate);
    ~M3u8DownloadTask() override;

    size_t onWriteData(boost::shared_ptr<CurlClientBaseImplement>, const char*, size_t, size_t, int64_t,
                       int) override {
        return 0;  // the task receives no data itself
    }
    void run() override;
    void cancel(bool) override;
    void pause() override;
    void finishLive() override;

    virtual void onSingleTaskPlaylist(int index, int code);
    virtual void onSingleTaskProgress(int index, int code);
    virtual void onSingleTaskDone(int index);

    // Observers (tests, diagnostics).
    std::string getTempDir();

    // The temporary folder for a save path (segmentFolderFor's), "" when it cannot be made.
    static std::string tempFolderFor(const std::string& savePath);

private:
    bool finishAll();
    void checkAllFailed();
    void complete();
    void startStream(const boost::shared_ptr<M3u8SingleTask>& s, bool here);
    bool stream0Live();
    std::vector<boost::shared_ptr<M3u8SingleTask>> streams();
    void refuse(int code);

    std::string urls_;
    std::string savePath_;
    std::atomic<int64_t> startMs_{0};
    common::helper::xrecursive_mutex lock_;
    boost::shared_ptr<MediaStepJob> mediaJob_ GUARDED_BY(lock_);
    int lastError_ GUARDED_BY(lock_) = 0;
    uint32_t pendingMask_ GUARDED_BY(lock_) = 0;
    uint32_t failedMask_ GUARDED_BY(lock_) = 0;
    uint32_t startedMask_ GUARDED_BY(lock_) = 0;  // streams started by the current run
    int flags_;
    int bitrate_;
    std::string tempDir_ GUARDED_BY(lock_);
    std::vector<boost::shared_ptr<M3u8SingleTask>> streams_ GUARDED_BY(lock_);
    boost::shared_ptr<common::ThreadPool<M3u8SingleTask>> pool_ GUARDED_BY(lock_);
};
