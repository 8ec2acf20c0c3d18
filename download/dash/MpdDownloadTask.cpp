/*
 * Downloads a DASH stream by turning its manifest into a queue of segments, fetching those one at
 * a time and joining the files at the end. run() resumes a segment left in flight or pumps the
 * queue, then fetches and parses the manifest, which queues segments and pumps again. When a
 * segment completes, onChildFinished() leads through onThreadDone() and markSegmentDone() back to
 * pump(), which starts the next one or calls onAllDone() for the joins and the optional media
 * step. The threads involved meet in the segment lists under segmentsLock_. running_ and
 * generation_ tell work from before a pause, cancel or newer run to stop.
 */
#include "interface/ferrotune_values.h"
#include "download/dash/MpdDownloadTask.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "download/DownloadManage.h"
#include "download/ThreadsDownload.h"
#include "download/dash/DASHManager.h"
#include "download/dash/ResolveUrl.h"
#include "download/http/CurlClientDownload.h"
#include "download/http/PerformTask.h"
#include "download/http/ProxySetting.h"
#include "global/common/helper/file_ops.h"
#include "global/common/helper/never_destroyed.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/text_helpers.h"
#include "interface/EngineParts.h"
#include "interface/FunCallback.h"
#include "platform/platform.h"

namespace {

// Guards only the creation of the one manager all DASH tasks share. Both are never destroyed:
// tasks on pool threads may still parse while static destructors run.
common::helper::xrecursive_mutex& manifestLock() {
    using common::helper::xrecursive_mutex;
    return common::helper::neverDestroyed<xrecursive_mutex>([] { return new xrecursive_mutex; });
}

boost::shared_ptr<dash::IDASHManager> manifestManager() {
    common::helper::xlock_guard g(manifestLock());
    return common::helper::neverDestroyedShared<dash::IDASHManager>(
        [] { return new dash::DASHManager; });
}

// ';'-separated parts; adjacent separators count as one; "" gives one empty part.
std::vector<std::string> splitParts(const std::string& text) {
    return splitList(text, ';', EmptyParts::CollapseRuns);
}

// The decimal integer at the start of text (an optional sign, then digits).
int64_t leadingInteger(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    // The cap is applied at every digit, so v * 10 + 9 stays near 10^10 and a digit string of any
    // length cannot overflow. Parsing ends at the first other character: "44100 48000" gives
    // 44100, "3.5" gives 3, and text without a leading number gives 0.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = std::min<int64_t>(v * 10 + (text[i] - '0'), 1000000000);
    return negative ? -v : v;
}

// Only the first BaseURL of a level counts, and a level without one passes its parent's base on.
// The parse chains this from the manifest's own URL through the MPD, Period and AdaptationSet down
// to the Representation.
std::string resolveWith(const std::string& base, const std::vector<dash::mpd::BaseURL>& urls) {
    return urls.empty() ? base : dash::resolveUrl(base, urls[0].GetUrl());
}

}  // namespace

MpdDownloadTask::MpdDownloadTask(int id, const std::string& url, const std::string& savePath, int flags,
                                 int quality, bool highSpeed)
    : url_(url),
      savePath_(savePath),
      flags_(flags),
      quality_(quality),
      threads_(highSpeed ? ThreadsDownload::kHighSpeedThreads : ThreadsDownload::kNormalModeThreads) {
    id_ = id;
    // run() does not assign running_ itself, so it must be true by the time run() is called: while
    // it is false, the fetch loop is not entered and startNextSegment() starts nothing.
    running_ = false;
    finished_ = false;
    cancelled_ = false;
    // Two URL parts (video;audio of another kind of source): the manifest is the first,
    // and the outputs go under the first save path.
    if (splitParts(url_).size() == 2) savePath_ = splitParts(savePath_)[0];
    // Has to come after the choice of the first save path, because the folder is derived from it.
    // An empty result is not reported here; run() fails with kNoSegmentFolder instead.
    segmentFolder_ = segmentFolderFor(savePath_);
}

MpdDownloadTask::~MpdDownloadTask() {
    if (currentDownload_) currentDownload_->releaseClients();
}

// Takes the units in the fixed order H, M, S and cuts the text behind each letter found, so the
// next number stands at the front. "PT1H2M3.5S" adds 3600, leaves "2M3.5S", adds 120, leaves
// "3.5S" and adds 3: 3723. A missing unit is skipped, and empty text gives 0.
int MpdDownloadTask::parseIsoDuration(const std::string& text) {
    std::string t = text;
    const size_t pt = t.find("PT");
    if (pt != std::string::npos) t.erase(pt, 2);
    boost::algorithm::trim(t);
    const std::pair<char, int64_t> units[] = {{'H', 3600}, {'M', 60}, {'S', 1}};
    int64_t total = 0;
    for (const auto& u : units) {
        const size_t at = t.find(u.first);
        if (at == std::string::npos) continue;
        total += leadingInteger(t.substr(0, at)) * u.second;
        t.erase(0, at + 1);
    }
    // Each part is at most 10^9 * 3600, which fits the 64-bit sum but not an int, so the total is
    // clamped before the cast.
    return int(std::max<int64_t>(std::min<int64_t>(total, 1000000000), -1000000000));
}

void MpdDownloadTask::run() {
    // The new number makes current() false for a fetch loop left over from an earlier run, even
    // though running_ is true again for this one.
    const int generation = ++generation_;
    const std::vector<std::string> urls = splitParts(url_);
    FunCallback::instance()->fireDownloadOperateState(id_, FT_STATE_QUEUED);
    restartSpeedMeasure();
    // Made again: a failure removes it when empty.
    if (!segmentFolder_.empty()) segmentFolderFor(savePath_);
    boost::system::error_code ec;
    if (segmentFolder_.empty() || !boost::filesystem::is_directory(segmentFolder_, ec)) {
        debugLogf("MpdDownloadTask %d: no segment folder for the save path %s", id_, savePath_);
        fail(kNoSegmentFolder, -1);
        return;
    }
    // A resumed download: the segment that was in flight goes on from its range records.
    boost::shared_ptr<ThreadsDownload> inFlight;
    {
        common::helper::xlock_guard g(segmentsLock_);
        // Without currentRunning_ there is nothing to continue: a segment whose start did not
        // succeed went back to the front of the queue, and pump() starts it from there.
        if (currentRunning_) inFlight = currentDownload_;
    }
    // Segments already queued do not wait for the manifest. On a first run the queue is still
    // empty, and firstParse_ keeps pump() from taking that for the end of the download.
    if (inFlight)
        runSegment(inFlight);
    else
        pump();
    fetchManifest(urls[0], generation);
}

// Sleeps in slices of 20 ms and checks the generation between them, so a pause or cancel ends a
// long refresh interval almost at once.
void MpdDownloadTask::sleepWhileCurrent(int64_t ms, int generation) {
    const int64_t end = platform::steadyMs() + ms;
    while (current(generation) && platform::steadyMs() < end) platform::sleepMs(20);
}

// Runs until a static manifest is parsed, a live one stops refreshing, the run is no longer
// current, or kMaxFetchFailures requests in a row have failed. A live stream therefore keeps the
// calling thread in this loop while its segments download on other threads.
void MpdDownloadTask::fetchManifest(const std::string& u, int generation) {
    std::string requestUrl = u;
    std::string headerJson;
    splitTypeFromUrl(requestUrl, headerJson);
    // One per run: a resumed run must not share a request with a refresh loop still ending.
    auto request = boost::make_shared<PerformTask>(-1);
    int status = 0;
    int failures = 0;
    while (current(generation) && failures < kMaxFetchFailures) {
        const std::string body = request->perform(requestUrl, headerJson, false);
        status = request->getStatus();
        // The request blocks, so a pause, cancel or newer run may have come meanwhile. Its answer
        // is dropped then, whether it succeeded or not.
        if (!current(generation)) return;
        if (CurlClientDownload::isSuccessCode(status)) {
            const int r = parseManifest(body, requestUrl);
            if (r < 0) return;
            // The parse starts the first segment: a probe that failed there has reported and
            // halted the task, and a success after it would leave the host waiting.
            if (!current(generation)) return;
            FunCallback::instance()->fireDownloadBegin(id_, live_ ? FT_BEGIN_LIVE_OK : FT_BEGIN_OK, totalSize_);
            if (!refreshing_) return;
            // Only failures in a row count: a live refresh that fails four times and then succeeds
            // starts again from zero.
            failures = 0;
            sleepWhileCurrent(int64_t(r) * kRefreshMsPerSecond, generation);
            continue;
        }
        ++failures;
        sleepWhileCurrent(300, generation);
    }
    // Paused, cancelled or finished meanwhile: nothing to report.
    if (failures < kMaxFetchFailures) return;
    debugLogf("MpdDownloadTask %d: the manifest request failed %d times, status %d", id_, failures, status);
    // A live task halts here without a begin report. live_ is set by a parse, so a stream whose
    // very first requests fail is still reported, with the status of the last one.
    if (!live_) FunCallback::instance()->fireDownloadBegin(id_, status, -1);
    halt();
}

// Walks the whole manifest and queues what is new before anything is started, then pumps. The
// manifest object owns the Periods and everything below them, so the references handed down the
// walk are good only during this call; queueSegment() keeps copies of the URLs.
int MpdDownloadTask::parseManifest(const std::string& text, const std::string& manifestUrl) {
    boost::shared_ptr<dash::IDASHManager> manager = manifestManager();
    std::unique_ptr<dash::mpd::IMPD> manifest(manager->OpenFromMemory(text.data(), int(text.size())));
    if (!manifest) {
        debugLogf("MpdDownloadTask %d: the manifest cannot be parsed (%d bytes)", id_, text.size());
        fail(kDashFailed, -1);
        return -1;
    }
    live_ = boost::algorithm::iequals(manifest->GetType(), "dynamic");
    const int r = live_ ? parseIsoDuration(manifest->GetMinimumUpdatePeriod()) : 0;
    const std::string base = resolveWith(manifestUrl, manifest->GetBaseUrls());
    videoSetsSeen_ = 0;
    videoPicked_ = 0;
    for (const dash::mpd::Period& period : manifest->GetPeriods())
        if (!processPeriod(period, base)) return -1;
    // Nothing is written at the save path then; the audio still comes (and, with flag 1,
    // is converted at quality_ kbps).
    if (videoSetsSeen_ > 0 && videoPicked_ == 0 && !audioOnlyLogged_.exchange(true))
        debugLogf("MpdDownloadTask %d: no video Representation of height %d, the audio only", id_, quality_);
    // Must be stored before firstParse_ is cleared below: with both false and the queue empty,
    // startNextSegment() can take the download for complete. stopRequested_ keeps a parse that
    // starts after finishLive() from turning the refresh on again.
    refreshing_ = live_ && r > 0 && !stopRequested_;
    bool nothing;
    {
        common::helper::xlock_guard g(segmentsLock_);
        // lastSegmentId_ counts over the life of the task, not per parse, so a refresh or resume
        // that finds nothing new is no failure. A live manifest that is still empty is none either
        // while it refreshes.
        nothing = lastSegmentId_ == 0;
        firstParse_ = false;
    }
    if (nothing && !refreshing_) {
        debugLogf("MpdDownloadTask %d: the manifest names no segment to download", id_);
        fail(kDashFailed, -1);
        return -1;
    }
    // The probe of the next segment, and possibly the final joins, run inside this call on the
    // fetching thread.
    pump();
    return r;
}

bool MpdDownloadTask::processPeriod(const dash::mpd::Period& period, const std::string& base) {
    // Periods seen before are walked again: a live Period grows, and queueSegment keeps
    // every URL once.
    const std::string periodBase = resolveWith(base, period.GetBaseURLs());
    for (const dash::mpd::AdaptationSet& set : period.GetAdaptationSets())
        if (!processAdaptationSet(period, set, periodBase)) return false;
    return true;
}

// Queues at most one Representation of the set. A set that is neither video nor audio, or has no
// match, is passed over with true; false means that the failure has been reported and the walk
// must end.
bool MpdDownloadTask::processAdaptationSet(const dash::mpd::Period& period, const dash::mpd::AdaptationSet& set,
                                           const std::string& base) {
    const std::string& content = set.GetContentType();
    const std::string& mime = set.GetMimeType();
    SegmentKind type;
    if (boost::algorithm::iequals(content, "video") || mime.find("video") != std::string::npos)
        type = SegmentKind::Video;
    else if (boost::algorithm::iequals(content, "audio") || mime.find("audio") != std::string::npos)
        type = SegmentKind::Audio;
    else
        return true;
    if (type == SegmentKind::Video) ++videoSetsSeen_;
    const std::string setBase = resolveWith(base, set.GetBaseURLs());
    const std::vector<dash::mpd::Representation>& reps = set.GetRepresentation();
    // Goes from the last entry to the first and takes the first match, so of two audio
    // Representations with a sampling rate the one listed later wins. With quality_ 720 and
    // heights 360, 720 and 1080, 1080 is passed over and 720 taken.
    for (auto it = reps.rbegin(); it != reps.rend(); ++it) {
        // The test for quality_ > 0 comes before the cast, since a negative value would turn into
        // a huge unsigned height.
        const bool picked = type == SegmentKind::Video ? quality_ > 0 && it->GetHeight() == uint32_t(quality_)
                                      : leadingInteger(it->GetAudioSamplingRate()) > 0;
        if (!picked) continue;
        if (type == SegmentKind::Video) ++videoPicked_;
        return addRepresentationSegments(period, set, *it, setBase, type);
    }
    return true;
}

// Looks for the segment description on the Representation first, then on the set, then on the
// Period, so the nearest one wins. A non-empty form marks a layout that cannot be queued, and it
// fails the whole download instead of leaving a gap in the output.
bool MpdDownloadTask::addRepresentationSegments(const dash::mpd::Period& period,
                                                const dash::mpd::AdaptationSet& set,
                                                const dash::mpd::Representation& rep, const std::string& base,
                                                SegmentKind type) {
    const std::string repBase = resolveWith(base, rep.GetBaseURLs());
    const dash::mpd::SegmentList* list = rep.GetSegmentList();
    if (!list) list = set.GetSegmentList();
    if (!list) list = period.GetSegmentList();
    std::string form;
    if (list) {
        const dash::mpd::URLType* init = list->GetInitialization();
        // The queue holds whole URLs and takes each only once, so several byte ranges of one file
        // cannot be expressed in it.
        if (init && !init->GetRange().empty()) form = "SegmentList Initialization with a byte range";
        for (const dash::mpd::SegmentURL& s : list->GetSegmentURLs())
            if (!s.GetMediaRange().empty()) form = "SegmentList SegmentURL with a mediaRange";
        if (form.empty()) {
            // The Initialization is queued ahead of its media because joinSegments() groups by
            // list order: it puts the media segments behind the last Initialization before them.
            if (init && !init->GetSourceURL().empty()) queueSegment(dash::resolveUrl(repBase, init->GetSourceURL()), type, true);
            for (const dash::mpd::SegmentURL& s : list->GetSegmentURLs())
                queueSegment(dash::resolveUrl(repBase, s.GetMediaURI()), type, false);
            return true;
        }
    } else if (rep.GetSegmentTemplate() || set.GetSegmentTemplate() || period.GetSegmentTemplate()) {
        form = "SegmentTemplate";
    } else if (rep.GetBaseURLs().empty() && set.GetBaseURLs().empty() && period.GetBaseURLs().empty()) {
        // repBase would be no more than the base of the manifest level here, which names no file
        // for this Representation.
        form = "neither a SegmentList nor a BaseURL";
    } else {
        // A SegmentBase's ranges (Initialization, index) lie inside the one file, which is
        // complete and is downloaded whole; an Initialization in a file of its own would
        // leave that file's media without it.
        const dash::mpd::SegmentBase* segmentBase = rep.GetSegmentBase();
        if (!segmentBase) segmentBase = set.GetSegmentBase();
        if (!segmentBase) segmentBase = period.GetSegmentBase();
        const dash::mpd::URLType* init = segmentBase ? segmentBase->GetInitialization() : nullptr;
        if (init && !init->GetSourceURL().empty() && dash::resolveUrl(repBase, init->GetSourceURL()) != repBase)
            form = "SegmentBase with its Initialization in another file";
    }
    if (!form.empty()) {
        debugLogf("MpdDownloadTask %d: Representation \"%s\" gives its segments as %s, which this "
                  "download does not read",
                  id_, rep.GetId(), form);
        // The false return makes parseManifest() give up without pumping, so segments queued by
        // earlier sets are not started.
        fail(kDashFailed, -1);
        return false;
    }
    // BaseURLs (with or without a SegmentBase): the Representation is one file.
    queueSegment(repBase, type, false);
    return true;
}

void MpdDownloadTask::queueSegment(const std::string& url, SegmentKind type, bool init) {
    common::helper::xlock_guard g(segmentsLock_);
    // Every URL once: a live manifest lists its segments again on every fetch, and a
    // resumed download parses the manifest again.
    if (!seenUrls_.insert(url).second) return;
    auto seg = boost::make_shared<SegmentInfo>();
    // Ids start at 1 and double as the child index that a segment's downloader reports back. 0 is
    // left to mean that nothing was ever queued, and -1 is what markSegmentDone() ignores.
    seg->id = ++lastSegmentId_;
    seg->url = url;
    seg->localName = md5hex(url, type == SegmentKind::Video ? ".mp4" : ".mp3");
    seg->type = type;
    seg->init = init;
    pendingSegments_.push_back(seg);
}

// Lets one thread at a time drive the pipeline. A segment that completes while startNextSegment()
// is still running calls pump() again; that call only leaves pumpAgain_ behind, and the loop
// starts the next segment, so short segments do not nest ever deeper calls.
void MpdDownloadTask::pump() {
    {
        common::helper::xlock_guard g(segmentsLock_);
        if (pumping_) {
            pumpAgain_ = true;
            return;
        }
        pumping_ = true;
    }
    for (;;) {
        {
            common::helper::xlock_guard g(segmentsLock_);
            // Cleared before the attempt, not after it, so a request that arrives during
            // startNextSegment() is still seen below.
            pumpAgain_ = false;
        }
        const bool finish = startNextSegment();
        common::helper::xlock_guard g(segmentsLock_);
        // The test of pumpAgain_ and the release of pumping_ share one hold of the lock. Another
        // caller thus either gets its request seen here or finds pumping_ false and takes over;
        // between two holds a request could be lost and the pipeline would stall.
        if (finish || !pumpAgain_) {
            pumping_ = false;
            if (!finish) return;
            break;
        }
    }
    onAllDone();
}

// Returns true only when the download is complete: nothing running, nothing pending, no fetch that
// may add more, and at least one segment taken before. After starting a segment it returns false
// even if that segment has already finished, as pumpAgain_ carries that news.
bool MpdDownloadTask::startNextSegment() {
    SegmentPtr seg;
    {
        common::helper::xlock_guard g(segmentsLock_);
        if (!running_ || completed_ || currentSegment_) return false;
        if (pendingSegments_.empty())
            return !refreshing_ && !firstParse_ && (!videoSegments_.empty() || !audioSegments_.empty());
        seg = pendingSegments_.front();
        pendingSegments_.pop_front();
        (seg->type == SegmentKind::Video ? videoSegments_ : audioSegments_).push_back(seg);
        // Claims the pipeline before the lock is dropped for the slow probe, so another call in
        // the meantime returns at the check above. The segment also joins its list now, which
        // makes the order of starting the order of joining.
        currentSegment_ = seg;
        currentRunning_ = false;
    }
    auto download = boost::make_shared<ThreadsDownload>(seg->url, segmentFolder_ + seg->localName, std::string(),
                                                        threads_, seg->id, ProxySetting::current());
    download->setId(id_);
    download->setOwner(shared_from_this());
    boost::shared_ptr<ThreadsDownload> previous;
    {
        common::helper::xlock_guard g(segmentsLock_);
        previous = currentDownload_;
        currentDownload_ = download;
    }
    // A downloader is left here only by a start that did not go through, since markSegmentDone()
    // drops that of a finished segment. It is released outside the lock.
    if (previous) previous->releaseClients();
    clearChildren();
    addChild(download);

    int status = -1;
    const int64_t length = download->start(&status);
    // A pause or cancel during the probe leaves a good status but a false running_. Such a segment
    // counts as not started.
    const bool go = status == FT_BEGIN_OK && running_;
    {
        common::helper::xlock_guard g(segmentsLock_);
        if (go) {
            // A length that is not positive leaves size at 0, and markSegmentDone() takes the size
            // from the file instead. totalSize_ grows with each started segment, so it is not the
            // size of the whole stream from the beginning.
            if (length > 0) {
                seg->size = length;
                totalSize_ += length;
            }
            currentRunning_ = true;
        } else {
            // Not started: it goes back to the front, and a resume starts it again.
            auto& list = seg->type == SegmentKind::Video ? videoSegments_ : audioSegments_;
            // Without this removal the restarted segment would stand in the list twice and be
            // joined twice.
            list.erase(std::remove(list.begin(), list.end(), seg), list.end());
            pendingSegments_.push_front(seg);
            currentSegment_.reset();
        }
    }
    if (!go) {
        download->releaseClients();
        // cancel() may have cleaned up while this start was still under way, so the files are
        // removed once more.
        if (cancelled_) cleanTempFiles();
        // After a pause or cancel running_ is already false, and fail() then reports nothing.
        if (status != FT_BEGIN_OK) fail(status + (live_ ? kLiveOffset : 0), totalSize_);
        return false;
    }
    FunCallback::instance()->fireDownloadBegin(id_, live_ ? FT_BEGIN_LIVE_OK : FT_BEGIN_OK, totalSize_);
    runSegment(download);
    return false;
}

void MpdDownloadTask::runSegment(const boost::shared_ptr<ThreadsDownload>& download) {
    download->run();
    // A pause or cancel that came first stopped a download not yet running, and run() has
    // just undone that: it is made again, as pause() and cancel() make it.
    if (running_) return;
    if (!cancelled_) {
        download->pause();
        return;
    }
    download->releaseClients();
    cleanTempFiles();
}

void MpdDownloadTask::markSegmentDone(int finishedId) {
    if (finishedId == -1) return;
    boost::shared_ptr<ThreadsDownload> finished;
    {
        common::helper::xlock_guard g(segmentsLock_);
        // A late or repeated report no longer matches the current segment, so its bytes are added
        // only once.
        if (!currentSegment_ || currentSegment_->id != finishedId) return;
        SegmentPtr seg = currentSegment_;
        seg->done = true;
        if (seg->size <= 0) seg->size = std::max<int64_t>(0, common::helper::file_ops::getfilesize64(segmentFolder_ + seg->localName));
        extraDownloaded_ += seg->size;
        currentSegment_.reset();
        currentRunning_ = false;
        finished = currentDownload_;
        currentDownload_.reset();
    }
    // Its bytes now count in extraDownloaded_, not as a child's.
    clearChildren();
    if (finished) finished->releaseClients();
}

// Reports that carry a range index are ignored. A segment that ended as failed is run again with
// the same downloader, on the reporting thread.
void MpdDownloadTask::onChildFinished(int childIndex, int rangeIndex) {
    if (rangeIndex != -1) return;
    boost::shared_ptr<ThreadsDownload> download;
    {
        common::helper::xlock_guard g(segmentsLock_);
        if (!currentSegment_ || currentSegment_->id != childIndex) return;  // a late report
        download = currentDownload_;
    }
    if (!download) return;
    if (!download->isAllDone()) {
        if (download->isFailed()) runSegment(download);
        return;
    }
    onThreadDone(childIndex);
}

// The index received here is the segment's id. markSegmentDone() has to come before pump(), which
// starts nothing while currentSegment_ is set.
void MpdDownloadTask::onThreadDone(int rangeIndex) {
    DownloadTaskBase::onThreadDone(rangeIndex);
    markSegmentDone(rangeIndex);
    pump();
}

// The atomic exchange lets one of several failing threads through and silences failures that
// follow a pause or cancel. Finished segments keep the folder from being empty, so they stay for a
// resume.
void MpdDownloadTask::fail(int code, int64_t size) {
    // Only the report that stops the task is made.
    if (!running_.exchange(false)) return;
    FunCallback::instance()->fireDownloadBegin(id_, code, size);
    halt();
    boost::system::error_code ec;
    if (!segmentFolder_.empty() && boost::filesystem::is_empty(segmentFolder_, ec) && !ec)
        boost::filesystem::remove(segmentFolder_, ec);
}

bool MpdDownloadTask::joinSegments(const std::vector<SegmentPtr>& list, const std::string& output, int joinFlags) {
    // A kind without segments is no failure, which lets audio-only and video-only downloads end
    // normally.
    if (list.empty()) return true;
    EngineParts& parts = EngineParts::get();
    boost::shared_ptr<MediaJoinJob> made;
    if (parts.makeJoin) made = parts.makeJoin(output, joinFlags, std::string());
    if (!made) {
        debugLogf("MpdDownloadTask %d: no join available", id_);
        return false;
    }
    MediaJoinJob& join = *made;
    // A fragmented MP4 media segment opens only behind its Initialization segment: each
    // Initialization and the media segments after it are read as one input, in place.
    // Segments without one are complete files of their own.
    for (size_t i = 0; i < list.size() && running_;) {
        if (!list[i]->init) {
            join.appendFile(segmentFolder_ + list[i]->localName);
            ++i;
            continue;
        }
        std::vector<std::string> parts(1, segmentFolder_ + list[i]->localName);
        // For the list init, m1, m2, init, m3 the join gets two inputs: init with m1 and m2, then
        // init with m3. The inner loop moves i to the next Initialization, so no segment is
        // appended twice.
        for (++i; i < list.size() && !list[i]->init; ++i) parts.push_back(segmentFolder_ + list[i]->localName);
        if (!join.appendFile(parts))
            debugLogf("MpdDownloadTask %d: cannot read the segments after %s", id_, parts[0]);
    }
    if (!join.hasMerged()) {
        join.finish();
        return false;
    }
    join.finish();
    return join.succeeded();
}

void MpdDownloadTask::onAllDone() {
    // Held to the end, because pump() gives up pumping_ before it calls this and a second thread
    // can arrive meanwhile. That thread waits, then finds completed_ set or running_ false; if
    // neither holds, it makes the attempt anew.
    common::helper::xlock_guard fg(finishLock_);
    if (completed_ || !running_) return;
    std::vector<SegmentPtr> audio, video;
    {
        common::helper::xlock_guard g(segmentsLock_);
        // The lists are copied so that the joins, which can take long, do not hold segmentsLock_
        // against pause() and cancel().
        audio = audioSegments_;
        video = videoSegments_;
    }
    // Audio goes first, and if it fails the video join is not tried.
    const bool joined = joinSegments(audio, savePath_ + ".m4a", MediaJoinJob::kMoveOntoOutput) &&
                        joinSegments(video, savePath_, MediaJoinJob::kVideoKeepsName);
    if (!running_) return;  // paused or cancelled during the joins
    if (!joined) {
        debugLogf("MpdDownloadTask %d: the segments did not join", id_);
        fail(kDashFailed, totalSize_);
        return;
    }
    boost::shared_ptr<MediaStepJob> job;
    EngineParts& parts = EngineParts::get();
    // The mp3 flag wins when both are set. Its step takes quality_ as the bit rate, the same field
    // that selects the video height; the merge needs both kinds of segments.
    if ((flags_ & FT_FLAG_MP3) && !audio.empty()) {
        if (parts.makeConvertMp3Step) job = parts.makeConvertMp3Step(id_, savePath_ + ".m4a", quality_);
    } else if ((flags_ & FT_FLAG_MERGE) && !audio.empty() && !video.empty()) {
        if (parts.makeMergeStep) job = parts.makeMergeStep(id_, savePath_, savePath_ + ".m4a");
    }
    if (job) {
        {
            common::helper::xlock_guard jg(jobLock_);
            // Published before it runs so that pause() and cancel() can reach it. The job itself
            // runs without jobLock_, or they would have to wait for its end.
            mediaJob_ = job;
        }
        job->run();
        if (job->isCancelled()) return;  // paused meanwhile: a resume joins again
        {
            common::helper::xlock_guard jg(jobLock_);
            mediaJob_.reset();
        }
        if (!job->succeeded() && running_) {
            // Its source stays as joined, and the segments for a resume that tries again.
            debugLogf("MpdDownloadTask %d: the end step failed", id_);
            fail(kEndStepFailed, -1);
            return;
        }
    }
    if (!running_) return;
    markFinished();
    debugLogf("DownloadDone callbackId %d, threadidx: -1 ", id_);
    FunCallback::instance()->fireDownloadDone(id_, FT_WHOLE_TASK);
    completed_ = true;
}

std::vector<std::string> MpdDownloadTask::tempFiles() {
    common::helper::xlock_guard g(segmentsLock_);
    std::vector<std::string> files;
    for (const auto* list : {&videoSegments_, &audioSegments_})
        for (const auto& s : *list) {
            files.push_back(segmentFolder_ + s->localName);
            files.push_back(segmentFolder_ + s->localName + ".new1");
        }
    // Pending segments are included because one put back after a stopped start may already have a
    // file. The list can name files that were never created.
    for (const auto& s : pendingSegments_) {
        files.push_back(segmentFolder_ + s->localName);
        files.push_back(segmentFolder_ + s->localName + ".new1");
    }
    return files;
}

void MpdDownloadTask::cleanTempFiles() {
    if (segmentFolder_.empty()) return;
    for (const std::string& f : tempFiles()) common::helper::file_ops::deletefile(f);
    // The folder goes only when nothing else lies in it.
    boost::system::error_code ec;
    if (boost::filesystem::is_empty(segmentFolder_, ec) && !ec) boost::filesystem::remove(segmentFolder_, ec);
}

boost::shared_ptr<ThreadsDownload> MpdDownloadTask::currentDownload() {
    common::helper::xlock_guard g(segmentsLock_);
    return currentDownload_;
}

void MpdDownloadTask::cancel(bool) {
    // Set before running_ falls: startNextSegment() and runSegment() notice the stop by running_
    // and then read cancelled_ to choose between keeping the files and deleting them.
    cancelled_ = true;
    running_ = false;
    ++generation_;
    boost::shared_ptr<ThreadsDownload> download = currentDownload();
    if (download) download->releaseClients();
    {
        common::helper::xlock_guard jg(jobLock_);
        if (mediaJob_) mediaJob_->cancel();
    }
    releaseDownloadSlot();
    // A cancelled download is never resumed: its segment files go now.
    cleanTempFiles();
}

void MpdDownloadTask::pause() {
    paused_ = true;
    running_ = false;
    // running_ alone would not do: a quick resume can make it true again before the old fetch loop
    // looks, and that loop would go on beside the new one.
    ++generation_;
    boost::shared_ptr<ThreadsDownload> download = currentDownload();
    if (download) download->pause();
    releaseDownloadSlot();
    {
        common::helper::xlock_guard jg(jobLock_);
        // onAllDone() sees the job as cancelled and returns with completed_ still false, so a
        // resume comes back to the joins.
        if (mediaJob_) mediaJob_->cancel();
    }
    FunCallback::instance()->fireDownloadOperateState(id_, FT_STATE_PAUSED);
    restartProgressTick();
}

void MpdDownloadTask::finishLive() {
    if (!live_ || stopRequested_) return;
    stopRequested_ = true;
    // The fetch loop ends after its next successful parse, and an empty queue now counts as the
    // end of the stream.
    refreshing_ = false;
    // The end (joins, conversion) must not run on the host's thread.
    boost::shared_ptr<MpdDownloadTask> me = boost::static_pointer_cast<MpdDownloadTask>(shared_from_this());
    // The captured pointer keeps the task alive until the job has run. Segments still queued are
    // downloaded first; if one is in flight, this pump() does nothing and its completion carries
    // on to the end.
    DownloadManage::instance()->postJob([me] { me->pump(); });
}

void MpdDownloadTask::setHighSpeed(bool on) {
    // The stored count applies to segments started later, while the one in flight is told directly
    // below.
    threads_ = on ? ThreadsDownload::kHighSpeedThreads : ThreadsDownload::kNormalModeThreads;
    boost::shared_ptr<ThreadsDownload> download = currentDownload();
    if (download) download->setHighSpeed(on);
}
