// M3u8SingleTask: one stream of an HLS download. It fetches its playlist, queues the
// segments that are new, downloads them one after another into the download's temporary
// folder over one reused blocking FastDownloadTask, writes each downloaded segment's name
// into its record file and appends the segment to its join (MediaJoinJob) at once, so the
// output grows during the download. A live stream is re-fetched every second by a refresh
// loop on the download manager's job pool. Each run first rebuilds the output from the
// record file, so a paused or killed download resumes where its record ends.
//
// Record file (tempDir + md5hex(outputPath, ".rec")): "\r\n"-terminated lines, an optional
// "ISLIVE" first, then one "<32 hex>.ts" segment file name per downloaded segment.
//
// A file that stands at the output path, or under another name the join writes (a save path
// "x.ts" with video is written as "x.mp4"), before the download is the user's until this
// stream's join has something to put there: it is moved aside (tempDir + md5hex(name,
// ".old")) for the first join of an output and put back when that join fails (or, for a
// name the join only works under, after the finish), so a download that fails, or is
// cancelled before it joined anything, leaves it as it was.
//
// Request headers: the "headers" member of the download's "&tavolintype=" JSON goes with
// every playlist and segment request; Cookie, Authorization and Proxy-Authorization only to
// the playlist URL's own scheme, host and port.
//
// Ownership: the parent M3u8DownloadTask owns its streams; a stream knows its parent by a
// weak pointer; a queued run or refresh job holds a shared reference to the stream.
// Threads: run() and the download loop on the run's thread (the parent's pool, or the
// manager's task pool for a one-stream download); the refresh loop (and every fetch and
// parse after the first) on the manager's job pool; stop/pause/finishLive/removeFiles on
// host threads, acting through the stream's state (HlsStreamState: where the run stands
// and every change of it) and abort flags.
// Locks: runLock_ is held for a whole run (two runs never overlap); refreshLock_ with
// refreshCv_ lets a run wait for the previous run's refresh loop to end; queueLock_ with
// queueCv_ guards the segment queue and its stop flag; lock_ guards knownNames_,
// counted_, totalSeconds_ and the transfer and join pointers; recordLock_ serialises record
// writes with the removal of the files. outputOurs_, joinedOnce_, outputOpen_ and the aside
// files are used only under runLock_ (a run, or a removal that holds it).
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "download/hls/HlsParser.h"
#include "download/hls/HlsStreamState.h"
#include "global/common/helper/thread_annotations.h"
#include "global/common/helper/xthread.h"

class FastDownloadTask;
class M3u8DownloadTask;
class MediaJoinJob;
class PerformTask;

class M3u8SingleTask : public mediakit::HlsParser, public boost::enable_shared_from_this<M3u8SingleTask> {
public:
    // Playlists one fetch may nest (a master, its variant, ...): a deeper variant is refused.
    static constexpr size_t kMaxPlaylistDepth = 4;
    // Attempts at each playlist fetch and each segment of a stream that is not live (a live
    // stream makes one and goes on), with kFetchRetryMs between a playlist's attempts.
    static constexpr int kAttempts = 10;
    static constexpr int kFetchRetryMs = 300;
    // Failed fetches of a live playlist that are let pass before the recording ends.
    static constexpr int kMaxLiveFetchFailures = 10;
    // Segments in a row that do not join before the stream fails (recorded ones: more than this).
    static constexpr int kMaxJoinFailures = 10;
    // A live playlist is fetched again every kLiveRefreshMs, waited in steps that see a stop.
    static constexpr int kLiveRefreshMs = 1000;
    static constexpr int kRefreshStepMs = 100;

    M3u8SingleTask(int index, const std::string& url, const std::string& outputPath, int mergeFlags,
                   const boost::shared_ptr<M3u8DownloadTask>& parent);
    ~M3u8SingleTask() override;

    void onParsed(int64_t mediaSequence, mediakit::SegmentMap& entries) override;

    virtual bool isStopped() { return state_.stopped(); }
    virtual void stop();        // cancel: never runs again
    virtual void pause();       // ignored by a live stream
    virtual void finishLive();  // stopDownload: stop refreshing, finish with what is joined
    virtual bool isFinished() { return state_.finished(); }
    // Deletes the output and what this stream made in the temporary folder; done by the
    // run's own thread when a run is still active.
    virtual void removeFiles();
    virtual int64_t getCreateTime() { return createTime_; }
    virtual void run();
    virtual int64_t getDownloaded() { return downloadedBytes_; }
    virtual int64_t getRunBytes() { return runBytes_; }
    virtual int64_t getEstimatedTotal() { return estimatedTotal_; }

    // Deletes this stream's record and segment files (not the output).
    void removeTempFiles();
    void setTempDir(const std::string& dir) { tempDir_ = dir; }
    // The download's "&tavolintype=" JSON (cut from the playlist URL); before the first run.
    void setHeaderJson(const std::string& json);
    bool isLiveStream() const { return lastParseLive_; }
    const std::string& getRecordPath() const { return recordPath_; }
    int64_t getPoolKey() const { return createTime_; }

private:
    void runOnce() REQUIRES(runLock_);
    bool fetchPlaylist(const std::string& playlistUrl);
    void refreshLive();
    // Takes the queued segments one after another: fetch, record, join, count.
    void downloadSegments() REQUIRES(runLock_);
    // The segment into path over the kept transfer; its code (0: fetched) and bytes written.
    int fetchSegment(const mediakit::TsSegment& seg, const std::string& path, int attempts, int64_t& written);
    // A segment of byte ranges is joined whole: a file of another length is refused (reported).
    bool fileFitsRanges(const mediakit::TsSegment& seg, const std::string& path) REQUIRES(runLock_);
    // A joined segment's bytes and the estimate of the whole, then the progress report.
    void countJoined(int64_t bytes, int64_t& lastRate);
    // After the last segment taken: the output finished, or why nothing was joined reported.
    void endIntake(int failures) REQUIRES(runLock_);
    void loadRecord() REQUIRES(runLock_);
    void abortJobs();
    void closeQueue();
    bool popSegment(boost::shared_ptr<mediakit::TsSegment>& out);
    void pushSegment(const boost::shared_ptr<mediakit::TsSegment>& seg);
    // Closes the output and, when it stands, tells the parent that this stream is done.
    void finishAndReport() REQUIRES(runLock_);
    void report(int code);
    void appendRecordLine(const std::string& line);
    // Closes the output; reports a failed close as a join failure. True when it stands.
    bool finishOutput() REQUIRES(runLock_);
    void removeNow() REQUIRES(runLock_);
    // appendFile that keeps a file of the user's under any name the join writes until a join
    // of this stream replaces it.
    bool joinSegment(const std::string& path) REQUIRES(runLock_);
    // Puts back the files set aside for the open output, or left aside by a run that ended
    // inside its first join (a kill).
    void restoreAsideOutputs() REQUIRES(runLock_);
    // Every name the join may write its output under, the output path among them.
    std::vector<std::string> joinOutputNames() const REQUIRES(runLock_);
    // Whether the file under name is this stream's join's own (else it is the user's).
    bool joinOwns(const std::string& name) const REQUIRES(runLock_);
    // Where the user's file under name waits while a join writes there.
    std::string asidePath(const std::string& name) const;
    void finishJoin() REQUIRES(runLock_);
    // The header JSON for a request to url ("" when there are no headers).
    const std::string& headersFor(const std::string& url) const;
    void refuseVariant(const std::string& variantUrl, const char* why);

    std::string recordPath_;
    int index_;
    int liveFailCount_ = 0;
    double totalSeconds_ GUARDED_BY(lock_) = 0;
    int mergeFlags_;
    int64_t lastMediaSequence_ = -1;
    std::atomic<int64_t> downloadedBytes_{0};
    std::atomic<int64_t> runBytes_{0};
    std::atomic<int64_t> estimatedTotal_{0};
    HlsStreamState state_;
    std::atomic<bool> lastParseLive_{false};  // what the last media playlist said
    int restoreFailures_ = 0;           // recorded segments in a row that would not join
    std::string url_;
    std::string outputPath_;
    std::string tempDir_;
    std::string headersAll_;    // {"headers":{...}} of the download, "" when none
    std::string headersPlain_;  // the same without credentials
    std::string origin_;        // scheme://host:port of url_
    std::vector<std::string> fetchChain_;  // playlists whose fetch is in progress, outermost first
    bool outputOurs_ GUARDED_BY(runLock_) = false;  // the file at outputPath_ was written by this stream's join
    bool joinedOnce_ GUARDED_BY(runLock_) = false;  // this stream's join has made its output at least once
    bool outputOpen_ GUARDED_BY(runLock_) = false;  // the join has an output open (until its finish)
    int heldReport_ GUARDED_BY(runLock_) = 0;       // a failure of the segment loop, reported after the finish
    std::map<std::string, bool> knownNames_ GUARDED_BY(lock_);
    std::set<std::string> counted_ GUARDED_BY(lock_);  // names whose duration is in totalSeconds_

    bool queueStop_ GUARDED_BY(queueLock_) = false;
    std::deque<boost::shared_ptr<mediakit::TsSegment>> queue_ GUARDED_BY(queueLock_);
    common::helper::xrecursive_mutex queueLock_;
    common::helper::condition_variable_recursive_mutex queueCv_;

    common::helper::xrecursive_mutex lock_;
    common::helper::xrecursive_mutex recordLock_;
    common::helper::xrecursive_mutex runLock_;
    common::helper::xrecursive_mutex refreshLock_;
    common::helper::condition_variable_recursive_mutex refreshCv_;
    bool refreshing_ GUARDED_BY(refreshLock_) = false;
    std::atomic<bool> removeWanted_{false};
    bool removed_ GUARDED_BY(recordLock_) = false;

    // Made by the first run, under lock_ for abortJobs and removeNow on other threads; the
    // run's thread, its only writer, reads it without the lock.
    boost::shared_ptr<MediaJoinJob> mergeJob_;
    boost::shared_ptr<PerformTask> request_;
    boost::weak_ptr<M3u8DownloadTask> parent_;
    boost::shared_ptr<FastDownloadTask> transfer_ GUARDED_BY(lock_);
    int64_t createTime_;
};
