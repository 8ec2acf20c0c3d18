// MpdDownloadTask: the DASH kind of downloadFile (flag 8). It fetches the manifest, picks
// one Representation per AdaptationSet (video by the wanted height, audio by its sampling
// rate), queues the picked Representations' segments (Initialization first) under MD5 names
// in the download's temporary folder, downloads them strictly one after another, each
// through its own ThreadsDownload, joins the audio segments into "<save path>.m4a" and the
// video segments into the save path, then converts (flag 1) or merges (flag 2) and reports
// done. A live manifest (type "dynamic") is fetched again every 100 ms per second of its
// minimumUpdatePeriod until it turns static, the download is stopped, or the task ends.
// Without a video Representation of the wanted height only the audio is downloaded.
//
// Ownership: the download manager's maps and its queued pool job hold the task; the task
// holds its segment downloader (the downloader refers to it weakly) and its media step.
// Threads: run() (manifest fetches, the live refresh loop) on a task-pool thread; segment
// completions on transfer-pool threads; pause, cancel, finishLive, setHighSpeed on host
// threads. Whichever thread moves the segment pipeline on also runs the joins at the end.
// Locks: finishLock_ through onAllDone(), then jobLock_ (mediaJob_); segmentsLock_ guards
// the segment lists, the URL set, the pipeline flags and the current downloader; it is
// never held across a transfer, a probe, a join or a callback. The base's progress and
// children locks take none of these under them. finishLock_ is taken before the manager's
// locks; segmentsLock_ and jobLock_ are also taken under them (cancel and pause from stopAll
// and setDownloadTask).
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "download/DownloadTaskBase.h"
#include "global/common/helper/thread_annotations.h"
#include "global/common/helper/xthread.h"
#include "interface/ferrotune_values.h"

class MediaStepJob;
class ThreadsDownload;

namespace dash {
namespace mpd {
class IMPD;
class Period;
class AdaptationSet;
class Representation;
}  // namespace mpd
}  // namespace dash

class MpdDownloadTask : public DownloadTaskBase {
public:
    // Begin code of a stream that cannot be downloaded: a manifest that does not parse, a
    // segment form this task does not read, no segment to download at all, segments that did
    // not join.
    static constexpr int kDashFailed = FT_BEGIN_DASH_FAILED;
    // The save path gives no folder for the segments (none named, or it cannot be made).
    static constexpr int kNoSegmentFolder = FT_BEGIN_CANNOT_OPEN;
    static constexpr int kLiveOffset = FT_BEGIN_LIVE_OFFSET;
    // The mp3 conversion or merge at the end failed: no done; a resume tries it again.
    static constexpr int kEndStepFailed = FT_BEGIN_END_STEP_FAILED;
    static constexpr int kMaxFetchFailures = 5;
    // A live manifest is fetched again every 100 ms per second of its minimumUpdatePeriod
    // (PT2S: every 200 ms), the pace hosts of this engine are written against.
    static constexpr int kRefreshMsPerSecond = 100;

    enum class SegmentKind { Audio = 1, Video = 2 };

    struct SegmentInfo {
        int id = 0;
        std::string url;
        std::string localName;  // md5hex(url) + ".mp4" (video) or ".mp3" (audio)
        SegmentKind type = SegmentKind::Audio;
        int64_t size = 0;
        bool done = false;
        bool init = false;  // a Representation's Initialization segment
    };

    MpdDownloadTask(int id, const std::string& url, const std::string& savePath, int flags, int quality,
                    bool highSpeed);
    ~MpdDownloadTask() override;

    size_t onWriteData(boost::shared_ptr<CurlClientBaseImplement>, const char*, size_t, size_t, int64_t,
                       int) override {
        return 0;  // the segment downloaders write their own files
    }
    void run() override;
    void cancel(bool) override;
    void pause() override;
    void finishLive() override;
    void setHighSpeed(bool on) override;
    void cleanTempFiles() override;
    void onChildFinished(int childIndex, int rangeIndex) override;
    void onThreadDone(int rangeIndex) override;
    int64_t getExtraDownloaded() override { return extraDownloaded_; }
    void onAllDone() override;

    // Whole hours, minutes and seconds of an ISO 8601 duration "PT…" (fractions dropped).
    static int parseIsoDuration(const std::string& text);

private:
    typedef boost::shared_ptr<SegmentInfo> SegmentPtr;

    void fetchManifest(const std::string& u, int generation);
    // Returns the minimumUpdatePeriod in whole seconds (0: no refresh), or -1 when the
    // manifest was not usable (reported and halted).
    int parseManifest(const std::string& text, const std::string& manifestUrl);
    bool processPeriod(const dash::mpd::Period& period, const std::string& base);
    bool processAdaptationSet(const dash::mpd::Period& period, const dash::mpd::AdaptationSet& set,
                              const std::string& base);
    bool addRepresentationSegments(const dash::mpd::Period& period, const dash::mpd::AdaptationSet& set,
                                   const dash::mpd::Representation& rep, const std::string& base,
                                   SegmentKind type);
    void queueSegment(const std::string& url, SegmentKind type, bool init);
    // Moves the pipeline on: starts the next segment when none runs, or ends the download
    // when nothing is left and no refresh can add more. Re-entrant calls hand their work
    // to the call already running.
    void pump();
    bool startNextSegment();
    // Runs the segment download, and stops it again when a pause or cancel came meanwhile.
    void runSegment(const boost::shared_ptr<ThreadsDownload>& download);
    void markSegmentDone(int finishedId);
    bool joinSegments(const std::vector<SegmentPtr>& list, const std::string& output, int joinFlags);
    // Reports code once and halts; an empty segment folder goes (a resume makes it again).
    void fail(int code, int64_t size);
    bool current(int generation) const { return generation == generation_ && running_ && !completed_; }
    void sleepWhileCurrent(int64_t ms, int generation);
    std::vector<std::string> tempFiles();
    boost::shared_ptr<ThreadsDownload> currentDownload();

    std::string url_;
    std::string savePath_;
    std::string segmentFolder_;
    int flags_ = 0;
    int quality_ = 0;
    std::atomic<bool> live_{false};
    std::atomic<bool> refreshing_{false};  // a later fetch may still add segments
    std::atomic<bool> stopRequested_{false};
    int lastSegmentId_ GUARDED_BY(segmentsLock_) = 0;
    common::helper::xrecursive_mutex segmentsLock_;
    common::helper::xrecursive_mutex finishLock_;
    std::atomic<bool> completed_{false};
    common::helper::xrecursive_mutex jobLock_;
    boost::shared_ptr<MediaStepJob> mediaJob_ GUARDED_BY(jobLock_);
    std::deque<SegmentPtr> pendingSegments_ GUARDED_BY(segmentsLock_);
    std::vector<SegmentPtr> videoSegments_ GUARDED_BY(segmentsLock_), audioSegments_ GUARDED_BY(segmentsLock_);
    std::set<std::string> seenUrls_ GUARDED_BY(segmentsLock_);
    SegmentPtr currentSegment_ GUARDED_BY(segmentsLock_);  // started and not yet done
    boost::shared_ptr<ThreadsDownload> currentDownload_ GUARDED_BY(segmentsLock_);
    bool currentRunning_ GUARDED_BY(segmentsLock_) = false;  // currentDownload_ passed its probe and runs
    bool pumping_ GUARDED_BY(segmentsLock_) = false, pumpAgain_ GUARDED_BY(segmentsLock_) = false;
    std::atomic<int> threads_{1};
    std::atomic<int64_t> extraDownloaded_{0};
    std::atomic<int> generation_{0};  // one per run(); a pause or cancel also moves it on
    bool firstParse_ GUARDED_BY(segmentsLock_) = true;
    int videoSetsSeen_ = 0, videoPicked_ = 0;  // of the parse in progress (run thread), for the log
    std::atomic<bool> audioOnlyLogged_{false};  // once per task, not once per live refresh
};
