#include "download/hls/M3u8SingleTask.h"

#include <curl/curl.h>
#include <json/json.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "download/DownloadManage.h"
#include "download/FastDownloadTask.h"
#include "download/hls/M3u8DownloadTask.h"
#include "download/http/CurlClientBaseImplement.h"
#include "download/http/CurlClientDownload.h"
#include "download/http/PerformTask.h"
#include "download/http/ProxySetting.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/file_ops.h"
#include "global/common/helper/text_helpers.h"
#include "interface/EngineParts.h"
#include "platform/platform.h"

namespace {

bool isSegmentName(const std::string& s) {
    if (s.size() != 35 || s.compare(32, 3, ".ts") != 0) return false;
    for (size_t i = 0; i < 32; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The record file's lines (any run of CR and LF is one break); none when it cannot be read.
std::vector<std::string> readRecordLines(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    for (char& c : text)
        if (c == '\r') c = '\n';
    std::vector<std::string> lines;
    for (const std::string& l : mediakit::splitString(text, "\n"))
        if (!l.empty()) lines.push_back(l);
    return lines;
}

const char kTypeMarker[] = "&tavolintype=";

// A byte count from a double: NaN and negative give 0, and at most 2^53, so that the sums
// over a download's streams stay in range.
int64_t byteCount(double v) {
    const double kMax = 9007199254740992.0;
    if (!(v > 0)) return 0;
    return v >= kMax ? int64_t(kMax) : int64_t(v);
}

bool isCredentialHeader(const std::string& name) {
    const std::string n = boost::algorithm::trim_copy(name);
    return iequals(n, "Cookie") || iequals(n, "Authorization") || iequals(n, "Proxy-Authorization");
}

// {"headers":{...}} of a header JSON text, credentials left out unless asked for; "" when
// the text gives no header. A text the transfers would refuse as a whole (not an object
// of objects of strings) gives none either.
std::string headerOnlyJson(const std::string& json, bool withCredentials) {
    if (json.empty()) return std::string();
    Json::Value root;
    Json::CharReaderBuilder reader;
    std::unique_ptr<Json::CharReader> r(reader.newCharReader());
    std::string errors;
    if (!r->parse(json.data(), json.data() + json.size(), &root, &errors) || !root.isObject())
        return std::string();
    for (const auto& outer : root.getMemberNames()) {
        const Json::Value& inner = root[outer];
        if (!inner.isObject()) return std::string();
        for (const auto& name : inner.getMemberNames())
            if (!inner[name].isString()) return std::string();
    }
    if (!root.isMember("headers")) return std::string();
    Json::Value headers(Json::objectValue);
    const Json::Value& given = root["headers"];
    for (const auto& name : given.getMemberNames())
        if (withCredentials || !isCredentialHeader(name)) headers[name] = given[name];
    if (headers.empty()) return std::string();
    Json::Value out(Json::objectValue);
    out["headers"] = headers;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, out);
}

bool isRegularOrLink(const std::string& path) {
    boost::system::error_code ec;
    const auto st = boost::filesystem::symlink_status(boost::filesystem::path(path), ec);
    return !ec && (st.type() == boost::filesystem::regular_file || st.type() == boost::filesystem::symlink_file);
}

// Keeps the URL of the playlist being fetched on the chain while its fetch (and the
// fetches of its variants) runs.
class ChainEntry {
public:
    ChainEntry(std::vector<std::string>& chain, const std::string& url) : chain_(chain) { chain_.push_back(url); }
    ~ChainEntry() { chain_.pop_back(); }
    ChainEntry(const ChainEntry&) = delete;
    ChainEntry& operator=(const ChainEntry&) = delete;

private:
    std::vector<std::string>& chain_;
};

// The output is rebuilt and removed by name: never a device, folder or other special file
// that a save path happens to name.
void deleteOutputFile(const std::string& path) {
    if (isRegularOrLink(path)) common::helper::file_ops::deletefile(path);
}

}  // namespace

M3u8SingleTask::M3u8SingleTask(int index, const std::string& url, const std::string& outputPath,
                               int mergeFlags, const boost::shared_ptr<M3u8DownloadTask>& parent)
    : index_(index),
      mergeFlags_(mergeFlags),
      url_(url),
      outputPath_(outputPath),
      request_(boost::make_shared<PerformTask>(-1)),
      parent_(parent),
      createTime_(platform::epochMs()) {
    // Made here, not on the first request: abortJobs reads it from other threads.
    request_->setClient(boost::make_shared<CurlClientPerform>(-1, -1, boost::shared_ptr<CurlHttpBaseEvnent>()));
}

M3u8SingleTask::~M3u8SingleTask() {
    // The kept transfer refers back to its task: end that cycle.
    if (transfer_) transfer_->releaseTransfer();
}

void M3u8SingleTask::setHeaderJson(const std::string& json) {
    headersAll_ = headerOnlyJson(json, true);
    headersPlain_ = headerOnlyJson(json, false);
    origin_ = CurlClientBaseImplement::originOf(url_);
    if (!json.empty() && headersAll_.empty())
        debugLogf("M3u8SingleTask %d: the header JSON gives no request header", index_);
}

const std::string& M3u8SingleTask::headersFor(const std::string& requestUrl) const {
    // Credentials go only where the host sent them: the playlist's own origin.
    if (!origin_.empty() && iequals(CurlClientBaseImplement::originOf(requestUrl), origin_)) return headersAll_;
    return headersPlain_;
}

void M3u8SingleTask::report(int code) {
    if (auto p = parent_.lock()) p->onSingleTaskPlaylist(index_, code);
}

void M3u8SingleTask::run() {
    {
        common::helper::xlock_guard runGuard(runLock_);
        runOnce();
    }
    // A removal asked for while this run held the lock is done here, after the release, so
    // that it is never lost between the two threads.
    if (removeWanted_) {
        common::helper::xunique_lock<common::helper::xrecursive_mutex> g(runLock_, common::helper::defer_lock);
        if (g.try_lock()) removeNow();
    }
}

void M3u8SingleTask::runOnce() {
    if (state_.stopped()) return;
    {
        // A run never overlaps the refresh loop of an earlier run.
        common::helper::xlock_guard g(refreshLock_);
        while (refreshing_) refreshCv_.wait(refreshLock_);
    }
    {
        common::helper::xlock_guard g(lock_);
        if (transfer_) transfer_->setTransferCancelled(false);
        request_->client()->setStopFlag(false);
    }
    state_.startRun();
    {
        common::helper::xlock_guard g(queueLock_);
        queueStop_ = false;
    }
    liveFailCount_ = 0;
    if (!mergeJob_) {
        EngineParts& parts = EngineParts::get();
        boost::shared_ptr<MediaJoinJob> job;
        if (parts.makeJoin) job = parts.makeJoin(outputPath_, mergeFlags_, tempDir_);
        if (!job) {
            debugLogf("M3u8SingleTask %d: no join available", index_);
            state_.endRun();
            report(M3u8DownloadTask::kJoinFailed);
            return;
        }
        common::helper::xlock_guard g(lock_);
        mergeJob_ = job;
    }
    mergeJob_->clearCancel();
    // The output is rebuilt from the record, and the old file replaced, by the first join
    // (joinSegment): a run that joins nothing leaves the file at the output path alone.
    recordPath_ = tempDir_ + md5hex(outputPath_, ".rec");
    restoreAsideOutputs();
    loadRecord();
    if (state_.stopped()) return;
    if (fetchPlaylist(url_)) {
        if (state_.live() && !state_.ended()) {
            {
                common::helper::xlock_guard g(refreshLock_);
                refreshing_ = true;
            }
            boost::shared_ptr<M3u8SingleTask> self = shared_from_this();
            DownloadManage::instance()->postJob([self] { self->refreshLive(); });
        } else {
            closeQueue();  // a non-live playlist brings no further segments
        }
        downloadSegments();
    } else if (state_.live() && !state_.stopped() && mergeJob_->hasMerged()) {
        // The live playlist is gone: the recording so far is the output.
        finishAndReport();
    }
    state_.endRun();
    finishJoin();
    // A failure met while the output was open is reported once it is closed and the files
    // set aside are back: a host may leave as soon as it hears it.
    if (heldReport_ != 0) {
        const int code = heldReport_;
        heldReport_ = 0;
        report(code);
    }
    {
        common::helper::xlock_guard g(lock_);
        if (transfer_) transfer_->releaseTransfer();
    }
}

void M3u8SingleTask::finishJoin() {
    mergeJob_->finish();
    // With flag 1 the join's file has just been moved onto the output path, and a file of
    // the user's under the name it was written under can come back.
    if (joinedOnce_ && (mergeFlags_ & MediaJoinJob::kMoveOntoOutput)) outputOurs_ = true;
    if (outputOpen_) restoreAsideOutputs();
    outputOpen_ = false;
}

std::vector<std::string> M3u8SingleTask::joinOutputNames() const {
    if (!mergeJob_) return std::vector<std::string>(1, outputPath_);
    return mergeJob_->outputNames();
}

bool M3u8SingleTask::joinOwns(const std::string& name) const {
    if (name == outputPath_) return outputOurs_;
    // A join that keeps its file under another name (no move onto the output path) owns
    // that file from its first join on.
    return joinedOnce_ && mergeJob_ && !(mergeFlags_ & MediaJoinJob::kMoveOntoOutput) &&
           name == mergeJob_->getActualOutput();
}

std::string M3u8SingleTask::asidePath(const std::string& name) const { return tempDir_ + md5hex(name, ".old"); }

bool M3u8SingleTask::joinSegment(const std::string& path) {
    if (outputOpen_) return mergeJob_->appendFile(path);
    // The first join of an output opens it under one of the join's names, maybe not the
    // output path ("x.ts" with video is written as "x.mp4"). A file of the user's under any
    // of them goes aside for that join and comes back when the join fails; one under the
    // name the join kept is replaced, one under a working name (moved onto the output path
    // at the finish) comes back after the finish.
    std::vector<std::string> moved;
    for (const std::string& name : joinOutputNames()) {
        if (joinOwns(name) || !isRegularOrLink(name)) continue;
        boost::system::error_code ec;
        boost::filesystem::rename(boost::filesystem::path(name), boost::filesystem::path(asidePath(name)), ec);
        if (!ec) moved.push_back(name);
    }
    const bool ok = mergeJob_->appendFile(path);
    std::string actual;
    if (ok) {
        outputOpen_ = true;
        joinedOnce_ = true;
        actual = mergeJob_->getActualOutput();
        if (actual == outputPath_) outputOurs_ = true;
    }
    for (const std::string& name : moved) {
        boost::system::error_code ec;
        if (ok && name == actual && joinOwns(name))
            boost::filesystem::remove(boost::filesystem::path(asidePath(name)), ec);  // replaced
        else if (!(ok && name == actual))
            boost::filesystem::rename(boost::filesystem::path(asidePath(name)), boost::filesystem::path(name), ec);
        if (ec)
            debugLogf("M3u8SingleTask %d: the file that stood at %s could not be put back from %s", index_, name,
                      asidePath(name));
    }
    return ok;
}

void M3u8SingleTask::restoreAsideOutputs() {
    if (tempDir_.empty()) return;
    for (const std::string& name : joinOutputNames()) {
        const std::string aside = asidePath(name);
        if (!isRegularOrLink(aside)) continue;
        boost::system::error_code ec;
        boost::filesystem::rename(boost::filesystem::path(aside), boost::filesystem::path(name), ec);
        if (!ec && name == outputPath_) outputOurs_ = false;
    }
}

bool M3u8SingleTask::fetchPlaylist(const std::string& playlistUrl) {
    ChainEntry inChain(fetchChain_, playlistUrl);
    const int attempts = state_.live() ? 1 : kAttempts;
    int code = 0;
    int tries = 0;
    while (state_.running() && tries < attempts) {
        if (tries > 0) platform::sleepMs(kFetchRetryMs);
        request_->client()->clearHeaderJson();
        request_->client()->setHeaders(headersFor(playlistUrl));
        const std::string body = request_->perform(playlistUrl, std::string(), false);
        code = request_->getStatus();
        ++tries;
        // A request that completes after a pause, stop or cancel is not a fetched playlist.
        if (!state_.running()) return false;
        if (CurlClientDownload::isSuccessCode(code)) {
            report(code);
            liveFailCount_ = 0;
            parse(playlistUrl, body);
            return true;
        }
    }
    if (tries == 0) return false;  // not running: nothing was asked, nothing to report
    if (state_.live()) {
        if (++liveFailCount_ <= kMaxLiveFetchFailures) return true;
        // Reported before the queue closes: the recording may finish at once after that.
        report(code);
        finishLive();
        return false;
    }
    report(code);
    return false;
}

void M3u8SingleTask::onParsed(int64_t mediaSequence, mediakit::SegmentMap& entries) {
    bool master = false;
    for (auto& e : entries)
        if (e.second->isVariant) master = true;
    if (!master && !unsupportedTag.empty()) {
        // Encrypted, initialisation-section or byte-range media would be joined as garbage.
        debugLogf("M3u8SingleTask %d: %s is not supported in %s", index_, unsupportedTag,
                  CurlClientBaseImplement::loggableUrl(url_));
        state_.refuse();
        closeQueue();
        report(M3u8DownloadTask::kUnsupportedPlaylist);
        return;
    }
    if (!master) {
        // A master playlist has no end-list line: liveness comes from the media playlist.
        lastParseLive_ = bool(isLive);
        if (isLive && state_.markLive()) appendRecordLine("ISLIVE");
    }
    lastMediaSequence_ = mediaSequence;
    for (auto& e : entries) {
        if (state_.stopped()) return;
        const boost::shared_ptr<mediakit::TsSegment>& seg = e.second;
        if (seg->isVariant) {
            // A master may name itself or nest masters (with changing queries) for ever:
            // each level is a fetch on this stack.
            if (std::find(fetchChain_.begin(), fetchChain_.end(), seg->url) != fetchChain_.end()) {
                refuseVariant(seg->url, "it is already being fetched for this stream");
            } else if (fetchChain_.size() >= kMaxPlaylistDepth) {
                refuseVariant(seg->url, "master playlists nest too deep");
            } else {
                // The first variant (lowest bandwidth) is the stream; the others would mix
                // their segments into the same output.
                fetchPlaylist(seg->url);
            }
            return;
        }
        seg->localName = md5hex(seg->url, ".ts");
        bool isNew = false;
        {
            common::helper::xlock_guard g(lock_);
            if (!knownNames_.count(seg->localName) && !state_.finishingLive()) {
                knownNames_[seg->localName] = true;
                isNew = true;
            }
            // Every segment's duration once, restored ones included; the byte ranges of one
            // file each count.
            const std::string key = seg->rangeOffset >= 0
                                        ? seg->localName + "@" + std::to_string(seg->rangeOffset)
                                        : seg->localName;
            if (counted_.insert(key).second) totalSeconds_ += seg->duration;
        }
        if (isNew) pushSegment(seg);
    }
}

void M3u8SingleTask::refuseVariant(const std::string& variantUrl, const char* why) {
    debugLogf("M3u8SingleTask %d: the variant playlist %s is refused: %s", index_,
              CurlClientBaseImplement::loggableUrl(variantUrl), why);
    state_.refuse();
    closeQueue();
    report(M3u8DownloadTask::kPlaylistLoop);
}

void M3u8SingleTask::refreshLive() {
    while (state_.running() && !state_.ended()) {
        if (!fetchPlaylist(url_)) {
            state_.end();
            break;
        }
        if (!lastParseLive_) break;
        for (int i = 0; i < kLiveRefreshMs / kRefreshStepMs && state_.running(); ++i)
            platform::sleepMs(kRefreshStepMs);
    }
    closeQueue();
    common::helper::xlock_guard g(refreshLock_);
    refreshing_ = false;
    refreshCv_.notify_all();
}

void M3u8SingleTask::downloadSegments() {
    runBytes_ = 0;
    heldReport_ = 0;
    if (restoreFailures_ > kMaxJoinFailures) {
        // The record names segments that will not join: say so instead of waiting forever.
        state_.end();
        report(M3u8DownloadTask::kJoinFailed);
        return;
    }
    const int attempts = state_.live() ? 1 : kAttempts;
    int failures = 0;  // segments in a row taken and not joined
    int64_t lastRate = 0;
    boost::shared_ptr<mediakit::TsSegment> seg;
    while (!state_.ended() && !state_.stopped() && popSegment(seg)) {
        if (state_.ended() || state_.cutShort()) break;
        ++failures;
        const std::string path = tempDir_ + seg->localName;
        int64_t written = 0;
        const int code = fetchSegment(*seg, path, attempts, written);
        if (state_.cutShort()) break;  // cut short: neither recorded nor joined, nothing reported
        if (code != 0) {
            if (state_.live()) continue;  // a live stream drops the segment
            heldReport_ = code;
            state_.end();
            break;
        }
        if (!fileFitsRanges(*seg, path)) break;
        appendRecordLine(seg->localName);
        if (!joinSegment(path)) {
            if (!state_.live() && failures >= kMaxJoinFailures) {
                heldReport_ = M3u8DownloadTask::kJoinFailed;
                state_.end();
                break;
            }
            continue;
        }
        countJoined(written, lastRate);
        failures = 0;
    }
    runBytes_ = 0;
    endIntake(failures);
}

int M3u8SingleTask::fetchSegment(const mediakit::TsSegment& seg, const std::string& path, int attempts,
                                 int64_t& written) {
    boost::shared_ptr<FastDownloadTask> t;
    {
        common::helper::xlock_guard g(lock_);
        if (!transfer_) transfer_ = boost::make_shared<FastDownloadTask>(-1, seg.url, path, ProxySetting::current());
        t = transfer_;
    }
    std::string url = seg.url;
    const std::string& headers = headersFor(seg.url);
    if (!headers.empty()) url += kTypeMarker + headers;
    t->retarget(url, path);
    int code = -1;
    // One attempt at a time, so that a pause or stop is seen between attempts.
    for (int a = 0; a < attempts && !state_.cutShort(); ++a) {
        code = t->runBlocking(1);
        if (code == 0) break;
    }
    written = t->getWritten();
    return code;
}

bool M3u8SingleTask::fileFitsRanges(const mediakit::TsSegment& seg, const std::string& path) {
    if (seg.resourceLength < 0 || common::helper::file_ops::getfilesize64(path) == seg.resourceLength) return true;
    // The file is joined whole: bytes its ranges do not list would be joined too.
    debugLogf("M3u8SingleTask %d: %s is %d bytes long, its byte ranges cover %d", index_,
              CurlClientBaseImplement::loggableUrl(seg.url), common::helper::file_ops::getfilesize64(path),
              seg.resourceLength);
    state_.refuse();
    heldReport_ = M3u8DownloadTask::kUnsupportedPlaylist;
    return false;
}

void M3u8SingleTask::countJoined(int64_t bytes, int64_t& lastRate) {
    const int64_t rate = mergeJob_->getMaxBitRate();
    if (rate > lastRate) {
        lastRate = std::max<int64_t>(rate, 128000);
        double seconds;
        {
            common::helper::xlock_guard g(lock_);
            seconds = totalSeconds_;
        }
        estimatedTotal_ = byteCount(double(lastRate) * seconds * 0.125);
    }
    runBytes_ += bytes;
    downloadedBytes_ += bytes;
    if (state_.live() && !state_.finishingLive()) estimatedTotal_ = int64_t(downloadedBytes_);
    if (state_.running()) {
        if (auto p = parent_.lock()) p->onSingleTaskProgress(index_, 0);
    }
}

void M3u8SingleTask::endIntake(int failures) {
    if (mergeJob_->hasMerged()) {
        if (state_.finishesOutput()) finishAndReport();
    } else if (!state_.cutShort() && !state_.refused()) {
        report(failures != 0 ? M3u8DownloadTask::kJoinFailed : M3u8DownloadTask::kNothingJoined);
    }
}

bool M3u8SingleTask::finishOutput() {
    finishJoin();
    if (mergeJob_->succeeded()) return true;
    // The trailer or the close failed (a full disk): the output is not a finished file.
    debugLogf("M3u8SingleTask %d: the output %s could not be completed", index_, outputPath_);
    report(M3u8DownloadTask::kJoinFailed);
    return false;
}

void M3u8SingleTask::loadRecord() {
    downloadedBytes_ = 0;
    restoreFailures_ = 0;
    {
        common::helper::xlock_guard g(lock_);
        knownNames_.clear();
        counted_.clear();
        totalSeconds_ = 0;
    }
    {
        std::deque<boost::shared_ptr<mediakit::TsSegment>> dropped;
        common::helper::xlock_guard g(queueLock_);
        dropped.swap(queue_);
    }
    lastMediaSequence_ = -1;
    bool gap = false;
    for (const std::string& line : readRecordLines(recordPath_)) {
        if (line == "ISLIVE") {
            state_.markLive();
            continue;
        }
        // Only names this stream writes; anything else is never used as a path.
        if (!isSegmentName(line) || gap) continue;
        {
            common::helper::xlock_guard g(lock_);
            if (knownNames_.count(line)) continue;  // a segment fetched again after a gap
        }
        const std::string path = tempDir_ + line;
        const int64_t size = common::helper::file_ops::getfilesize64(path);
        const bool present = size > 0;
        if (!present || !joinSegment(path)) {
            if (present) ++restoreFailures_;
            // A non-live stream fetches the missing segment and everything after it again,
            // so the output keeps its order and has no gap; a live window has moved on.
            if (!state_.live()) gap = true;
            continue;
        }
        restoreFailures_ = 0;
        downloadedBytes_ += size;
        common::helper::xlock_guard g(lock_);
        knownNames_[line] = true;
    }
}

void M3u8SingleTask::appendRecordLine(const std::string& line) {
    common::helper::xlock_guard g(recordLock_);
    if (state_.stopped() || removed_) return;
    FILE* f = std::fopen(recordPath_.c_str(), "ab");
    if (!f) return;  // the line is lost; the segment is fetched again on resume
    const std::string bytes = line + "\r\n";
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void M3u8SingleTask::stop() {
    state_.stop();
    abortJobs();
    closeQueue();
}

void M3u8SingleTask::pause() {
    if (state_.pause()) abortJobs();
}

void M3u8SingleTask::finishLive() {
    state_.finishLive();
    // What is queued is still taken; nothing more is added.
    if (state_.live()) {
        closeQueue();
    } else {
        abortJobs();  // a non-live stream stops taking segments: its transfer ends at once
    }
}

void M3u8SingleTask::abortJobs() {
    common::helper::xlock_guard g(lock_);
    if (mergeJob_) mergeJob_->abort();
    if (transfer_) transfer_->setTransferCancelled(true);
    request_->client()->setStopFlag(true);
}

void M3u8SingleTask::closeQueue() {
    common::helper::xlock_guard g(queueLock_);
    queueStop_ = true;
    queueCv_.notify_all();
}

void M3u8SingleTask::pushSegment(const boost::shared_ptr<mediakit::TsSegment>& seg) {
    common::helper::xlock_guard g(queueLock_);
    queue_.push_back(seg);
    queueCv_.notify_one();
}

bool M3u8SingleTask::popSegment(boost::shared_ptr<mediakit::TsSegment>& out) {
    common::helper::xlock_guard g(queueLock_);
    while (queue_.empty() && !queueStop_) queueCv_.wait(queueLock_);
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
}

void M3u8SingleTask::finishAndReport() {
    if (!finishOutput()) return;
    state_.finish();
    if (auto p = parent_.lock()) p->onSingleTaskDone(index_);
}

void M3u8SingleTask::removeFiles() {
    removeWanted_ = true;
    // The run's thread still writes: it removes the files itself when it ends.
    common::helper::xunique_lock<common::helper::xrecursive_mutex> g(runLock_, common::helper::defer_lock);
    if (!g.try_lock()) return;
    removeNow();
}

void M3u8SingleTask::removeNow() {
    {
        common::helper::xlock_guard g(recordLock_);
        if (removed_) return;
        removed_ = true;
    }
    // Only what this stream's join wrote: a file of the user's under any of its names stays.
    // An output still open (a cancel from a callback of this run) is closed first, so that
    // the files set aside for it come back.
    if (mergeJob_ && outputOpen_) finishJoin();
    restoreAsideOutputs();
    if (outputOurs_) deleteOutputFile(outputPath_);
    std::string actual;
    {
        common::helper::xlock_guard g(lock_);
        if (mergeJob_) actual = mergeJob_->getActualOutput();
    }
    if (!actual.empty() && actual != outputPath_ && joinOwns(actual)) deleteOutputFile(actual);
    removeTempFiles();
    // The folder goes only once nothing else is in it: never what was there before.
    boost::system::error_code ec;
    if (!tempDir_.empty()) boost::filesystem::remove(boost::filesystem::path(tempDir_), ec);
}

void M3u8SingleTask::removeTempFiles() {
    if (tempDir_.empty()) return;
    std::vector<std::string> names;
    {
        common::helper::xlock_guard g(lock_);
        for (auto& k : knownNames_) names.push_back(k.first);
    }
    // Names in the record that this run has not restored (after a gap) are ours too.
    const std::string record = tempDir_ + md5hex(outputPath_, ".rec");
    for (const std::string& line : readRecordLines(record))
        if (isSegmentName(line)) names.push_back(line);
    for (const std::string& n : names) common::helper::file_ops::deletefile(tempDir_ + n);
    common::helper::file_ops::deletefile(record);
}
