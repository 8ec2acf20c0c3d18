#include "download/ThreadsDownload.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "download/DownloadManage.h"
#include "download/http/CurlClientDownload.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/file_ops.h"
#include "platform/platform.h"

using common::helper::file_ops;

namespace {

void logRecords(const std::vector<boost::shared_ptr<ThreadDownloadRecord>>& records) {
    if (!debugLogEnabled()) return;
    for (auto& r : records)
        debugLogf("record idx: %d, start: %d, stop:%d, writed:%d ", r->idx, r->start, r->stop, r->writed.load());
}

const int kNoFile = -1;

// "wb": created or truncated; "rb+": an existing file for update. Writes go to the system
// at once (positioned writes, no stream buffer), so a killed process never leaves a record
// that claims bytes the data file lacks.
int openFile(const std::string& path, bool truncate) {
    const int flags = truncate ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDWR;
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// An existing file kept as it is, or a new empty one.
int openForUpdate(const std::string& path) {
    const int fd = openFile(path, false);
    return fd >= 0 ? fd : openFile(path, true);
}

void closeFile(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = kNoFile;
}

// All of [data, data + len) at offset, or as much as the file took before it refused.
size_t writeAt(int fd, const char* data, size_t len, int64_t offset) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::pwrite(fd, data + done, len - done, static_cast<off_t>(offset + int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

}  // namespace

ThreadsDownload::ThreadsDownload(const std::string& url, const std::string& savePath,
                                 const std::string& headerJson, int threads, int childIndex,
                                 const ProxySetting& proxy)
    : childIndex_(childIndex), url_(url), savePath_(savePath), headerJson_(headerJson), proxy_(proxy) {
    pendingRecords_.set(0);
    DownloadTaskBase::setHighSpeed(threads != kNormalModeThreads);
}

ThreadsDownload::~ThreadsDownload() { closeFiles(); }

boost::shared_ptr<ThreadsDownload> ThreadsDownload::self() {
    return boost::static_pointer_cast<ThreadsDownload>(shared_from_this());
}

boost::shared_ptr<ThreadDownloadRecord> ThreadsDownload::recordOf(const boost::shared_ptr<CurlClientDownload>& client) {
    // Every range a client of this downloader serves is one of its records.
    if (!client) return boost::shared_ptr<ThreadDownloadRecord>();
    return boost::static_pointer_cast<ThreadDownloadRecord>(client->range());
}

int64_t ThreadsDownload::start(int* status) {
    int dummy = 0;
    if (!status) status = &dummy;
    if (running_) {
        *status = 200;
        return -1;
    }
    speedBytes_ = 0;
    acceptRanges_ = false;
    serverRanges_ = false;

    int64_t length = -1;
    *status = probeCandidates(&length);
    if (*status != 200) {
        running_ = false;
        return -1;
    }
    length_ = length;
    const bool single = length < rangesplit::kMinSplitLength || !acceptRanges_;
    if (single) acceptRanges_ = false;
    const int count = single ? 1 : rangesplit::rangeCount(length, true);
    markAllPending(count);

    common::helper::xlock_guard fg(fileLock_);
    layOutRecords(length, count, single);
    bool anyPending;
    {
        common::helper::xlock_guard g(recordsLock_);
        anyPending = pendingRecords_.any();
    }
    if (!anyPending) closeFiles();
    return length;
}

int ThreadsDownload::probeCandidates(int64_t* length) {
    std::vector<std::string> candidates(1, url_);
    candidates.insert(candidates.end(), backupUrls_.begin(), backupUrls_.end());
    boost::shared_ptr<ThreadsDownload> me = self();
    int st = -1;
    for (size_t c = 0; c < candidates.size(); ++c) {
        url_ = candidates[c];
        for (int p = 0; p < kProbesPerCandidate; ++p) {
            auto client = boost::make_shared<CurlClientDownload>(-1, 0, me, me);
            client->setHeaders(headerJson_);
            bool usedProxy = false;
            const int64_t len = client->probe(url_, proxy_.server, proxy_.userPwd, &st, &usedProxy, headerJson_);
            if (len > 0) {
                serverRanges_ = CurlClientDownload::acceptsByteRanges(client->acceptRangesValue());
                acceptRanges_ = serverRanges_;
            }
            if (st == 200) {
                *length = len;
                return st;
            }
        }
    }
    return st;
}

void ThreadsDownload::markAllPending(int count) {
    common::helper::xlock_guard g(recordsLock_);
    recordCount_ = count;
    pendingRecords_.reset();
    failedRecords_.reset();
    for (int i = 0; i < count; ++i) pendingRecords_.set(i);
}

void ThreadsDownload::layOutRecords(int64_t length, int count, bool single) {
    // What the data file holds before this run: a record read back never vouches for
    // bytes past its end (the record file may outlive a deleted or cut data file).
    const int64_t dataHeld = file_ops::getfilesize64(savePath_);
    const std::vector<rangesplit::Bounds> bounds = rangesplit::split(length, count);
    Records records;
    openFiles(single || length <= 0, bounds, records);
    // A longer file already at the save path must not keep its tail past the resource.
    if (dataFd_ >= 0 && length > 0 && dataHeld > length && ::ftruncate(dataFd_, length) != 0)
        debugLog("ThreadsDownload cannot cut the data file to its length: " + savePath_);
    downloadedBytes_ = 0;
    for (int i = 0; i < count; ++i) {
        if (i >= static_cast<int>(records.size()))
            records.push_back(boost::make_shared<ThreadDownloadRecord>(i, 0, 0, 0));
        ThreadDownloadRecord& rec = *records[i];
        rec.idx = i;  // a record's slot is its index, whatever a damaged file says
        rec.start = bounds[i].start;
        rec.stop = bounds[i].stop;
        const int64_t span = rec.stop >= rec.start ? rec.stop + 1 - rec.start : 0;
        int64_t w = rec.writed;
        if (w < 0) w = 0;
        if (span > 0 && w > span) w = span;
        if (w > 0 && rec.start + w > dataHeld) w = dataHeld > rec.start ? dataHeld - rec.start : 0;
        rec.writed = w;
        if (rec.isComplete() && length > 0) {
            common::helper::xlock_guard g(recordsLock_);
            pendingRecords_.reset(i);
        }
        downloadedBytes_ += w;
        if (recordFd_ >= 0) rec.writeTo(recordFd_);
    }
    records.resize(count);
    restoreTaskQueues(records);
    common::helper::xlock_guard g(recordsLock_);
    records_.swap(records);
}

// Under fileLock_. Reads back the record file when its count matches the split and every
// range it vouches for lies where the split puts it now (else the resource has changed).
bool ThreadsDownload::openFiles(bool truncateData, const std::vector<rangesplit::Bounds>& bounds,
                                Records& readBack) {
    closeFiles();
    readBack.clear();
    speedBytes_ = 0;
    dataFd_ = truncateData ? openFile(savePath_, true) : openForUpdate(savePath_);
    if (dataFd_ < 0)
        debugLog("ThreadsDownload cannot open the data file: " + savePath_ + ": " +
                 std::generic_category().message(errno));
    const int count = recordCount_;
    const std::string rp = recordPath();
    if (count > 1 && file_ops::getfilesize64(rp) > 0) {
        recordFd_ = openFile(rp, false);
        int32_t fileCount = 0;
        if (recordFd_ >= 0 && ThreadDownloadRecord::readCount(recordFd_, fileCount) && fileCount == count) {
            readBack = ThreadDownloadRecord::readAll(recordFd_, count);
            if (!rangesplit::recordsMatch(readBack, bounds)) {
                debugLog("ThreadsDownload record file is for another resource, starting over: " + rp);
                readBack.clear();
                closeFile(recordFd_);
            }
        } else {
            closeFile(recordFd_);
        }
    }
    if (recordFd_ < 0) {
        recordFd_ = openFile(rp, true);
        if (recordFd_ >= 0) ThreadDownloadRecord::writeCount(recordFd_, count);
    }
    return dataFd_ >= 0;
}

// A downloader restarted after a stop or a give-up: its files were closed by the transfers
// that ended while it was stopped.
bool ThreadsDownload::reopenForResume() {
    common::helper::xlock_guard fg(fileLock_);
    if (dataFd_ < 0) dataFd_ = openForUpdate(savePath_);
    if (recordFd_ < 0) {
        recordFd_ = openForUpdate(recordPath());
        if (recordFd_ >= 0) {
            ThreadDownloadRecord::writeCount(recordFd_, recordCount_);
            for (auto& r : recordsNow()) r->writeTo(recordFd_);
        }
    }
    return dataFd_ >= 0;
}

void ThreadsDownload::closeFiles() {
    common::helper::xlock_guard fg(fileLock_);
    closeFile(dataFd_);
    closeFile(recordFd_);
}

void ThreadsDownload::restoreTaskQueues(Records& records) {
    if (records.size() <= 3) return;
    debugLog("restoreTaskQueues");
    logRecords(records);
    Records ordered;
    for (int pos : rangesplit::strideOrder(static_cast<int>(records.size()))) ordered.push_back(records[pos]);
    records.swap(ordered);
    debugLog("new restoreTaskQueues");
    logRecords(records);
}

ThreadsDownload::Records ThreadsDownload::recordsNow() const {
    common::helper::xlock_guard g(recordsLock_);
    return records_;
}

int ThreadsDownload::positionOf(int idx) const {
    common::helper::xlock_guard g(recordsLock_);
    for (size_t i = 0; i < records_.size(); ++i)
        if (records_[i]->idx == idx) return static_cast<int>(i);
    return 0;
}

void ThreadsDownload::restartRangeFromZero(ThreadDownloadRecord& rec) {
    common::helper::xlock_guard fg(fileLock_);
    const int64_t had = rec.writed;
    if (had <= 0) return;
    debugLogf("ThreadsDownload restarts range from 0, threadidx: %d ", rec.idx);
    downloadedBytes_ -= had;
    rec.writed = 0;
    if (dataFd_ >= 0) {
        closeFile(dataFd_);
        dataFd_ = openFile(savePath_, true);
    }
    if (recordFd_ >= 0) rec.writeTo(recordFd_);
}

void ThreadsDownload::checkAndStartThread(int position, int delayMs, int excludeIdx,
                                          std::vector<boost::shared_ptr<ThreadDownloadRecord>>* completeOut) {
    if (!running_ || getFreeThreadTokens() <= 0) return;
    const bool logging = debugLogEnabled();
    const std::string tag =
        logging ? (boost::format("checkAndStartThread enter: %d") % platform::epochMs()).str() : std::string();
    if (logging) debugLogf("checkAndStartThread enter: %s ", tag);
    std::vector<boost::shared_ptr<ThreadDownloadRecord>> alreadyIn;
    const Records records = recordsNow();
    for (size_t i = position < 0 ? 0 : static_cast<size_t>(position); i < records.size(); ++i) {
        if (!running_) break;
        const boost::shared_ptr<ThreadDownloadRecord>& rec = records[i];
        {
            common::helper::xlock_guard g(recordsLock_);
            if (!pendingRecords_.any()) break;
            if (!pendingRecords_.test(rec->idx)) continue;
        }
        if (rec->isComplete()) {
            alreadyIn.push_back(rec);  // in, but never counted as finished
            continue;
        }
        if (rec->idx == excludeIdx) continue;
        boost::shared_ptr<CurlClientDownload> client;
        bool isOld = false;
        {
            common::helper::xlock_guard g(clientsLock_);
            auto it = clients_.find(rec->idx);
            if (it != clients_.end()) {
                if (it->second->isRunning()) continue;
                client = it->second;
                isOld = true;
            } else {
                boost::shared_ptr<ThreadsDownload> me = self();
                client = boost::make_shared<CurlClientDownload>(id_, rec->idx, me, me);
                client->setRange(rec, me);
                client->setHeaders(headerJson_);
                client->setRequestUrl(url_);
                if (!proxy_.server.empty()) client->setProxy(proxy_.server, proxy_.userPwd);
                client->setWholeFile(!resumable(records));
                if (speedCap_ != 0) client->setMaxRecvSpeed(speedCap_);
                clients_[rec->idx] = client;
            }
        }
        // Without byte ranges a part-way attempt cannot be continued: start the range over.
        if (!resumable(records) && rec->writed > 0) restartRangeFromZero(*rec);
        if (DownloadManage::instance()->startDowload(client, delayMs)) {
            debugLogf("ThreadsDownload start, threadidx: %d, isOld: %d, id: %d", rec->idx, isOld ? 1 : 0,
                      client->getId());
            break;
        }
    }
    if (logging) debugLogf("checkAndStartThread leave: %s ", tag);
    if (completeOut) {
        completeOut->insert(completeOut->end(), alreadyIn.begin(), alreadyIn.end());
        return;
    }
    for (auto& rec : alreadyIn) finishRange(rec);
}

size_t ThreadsDownload::onWriteData(boost::shared_ptr<CurlClientBaseImplement> sender, const char* data,
                                    size_t size, size_t nmemb, int64_t offset, int callCount) {
    boost::shared_ptr<CurlClientDownload> client = boost::dynamic_pointer_cast<CurlClientDownload>(sender);
    boost::shared_ptr<ThreadDownloadRecord> rec = recordOf(client);
    if (!rec) return 0;
    // Ranges the walk below finds complete are reported after the file lock is released:
    // a report can reach the owner, whose finish takes this lock to close the files.
    std::vector<boost::shared_ptr<ThreadDownloadRecord>> complete;
    const size_t n = writeBlock(client, rec, data, size, nmemb, offset, callCount, complete);
    for (auto& r : complete) finishRange(r);
    return n;
}

size_t ThreadsDownload::writeBlock(const boost::shared_ptr<CurlClientDownload>& client,
                                   const boost::shared_ptr<ThreadDownloadRecord>& rec, const char* data,
                                   size_t size, size_t nmemb, int64_t offset, int callCount,
                                   std::vector<boost::shared_ptr<ThreadDownloadRecord>>& complete) {
    common::helper::xlock_guard fg(fileLock_);
    if (dataFd_ < 0 || size == 0) return 0;
    // Only contiguous bytes of this range: `writed` must never claim a hole.
    const int64_t have = rec->start + rec->writed;
    if (offset < rec->start || offset > have) return 0;
    // One positioned write of the whole block (a transfer hands over up to its buffer).
    const size_t n = writeAt(dataFd_, data, size * nmemb, offset) / size;
    if (n < nmemb)  // the transfer ends with "Failed writing received data": say why
        debugLog((boost::format("ThreadsDownload cannot write the data file %s at byte %d: %s") % savePath_ %
                  (offset + int64_t(n * size)) % std::generic_category().message(errno)).str());
    const int64_t bytes = static_cast<int64_t>(n * size);
    const int64_t reach = offset + bytes - rec->start;
    if (reach > rec->writed) {
        downloadedBytes_ += reach - rec->writed;
        rec->writed = reach;
    }
    speedBytes_ += bytes;
    // Only bytes that reached the file are data: a refused block (no file, a full disk)
    // must not reset the give-up counts, or a range that can never be written retries forever.
    if (bytes <= 0) return n;
    if (recordFd_ >= 0) rec->writeTo(recordFd_);  // one positioned write, after the data
    resetFailureCount();
    {
        common::helper::xlock_guard g(recordsLock_);
        failedRecords_.reset(rec->idx);
    }
    if (callCount <= 1 && running_) {
        client->resetAttemptCount();
        debugLogf("ThreadsDownload running, threadidx: %d ", rec->idx);
        checkAndStartThread(0, 500, rec->idx, &complete);
    }
    return n;
}

bool ThreadsDownload::finishRange(const boost::shared_ptr<ThreadDownloadRecord>& rec) {
    // A stopped (paused, cancelled) download reports nothing done: the range stays pending,
    // and the walk of the next run() (or the next start()) finds it complete.
    if (!running_) return false;
    bool remaining;
    {
        common::helper::xlock_guard g(recordsLock_);
        if (!pendingRecords_.test(rec->idx)) return true;  // reported once
        pendingRecords_.reset(rec->idx);
        remaining = pendingRecords_.any();
        if (remaining) ++rangeReportsInFlight_;
    }
    boost::shared_ptr<DownloadTaskBase> o = owner();
    if (remaining) {
        debugLogf("ThreadsDownload id: %d done, threadidx: %d ", childIndex_, rec->idx);
        if (o) o->onChildFinished(childIndex_, rec->idx);
        --rangeReportsInFlight_;
        checkAndStartThread(0, 2000, rec->idx);
    } else {
        closeFiles();
        // Ranges that finished just before on other threads report first: the whole-file
        // report is the last one.
        waitReportsSettled();
        debugLogf("ThreadsDownload alldone, threadidx: %d ", rec->idx);
        if (o) o->onChildFinished(childIndex_, -1);
    }
    return true;
}

void ThreadsDownload::waitReportsSettled() {
    for (int i = 0; i < 5000 && rangeReportsInFlight_ > 0; ++i) platform::sleepMs(1);
}

void ThreadsDownload::onFinished(boost::shared_ptr<CurlClientBaseImplement> sender, int code, const char*) {
    boost::shared_ptr<CurlClientDownload> client = boost::dynamic_pointer_cast<CurlClientDownload>(sender);
    boost::shared_ptr<ThreadDownloadRecord> rec = recordOf(client);
    if (!rec) return;
    const bool finished = client->rangeFinished(code);
    if (finished && finishRange(rec)) return;
    // Stopped (a range that is in, too: finishRange left it for the next run).
    if (!running_ || finished) {
        // This attempt's job keeps its key until it has returned; a run() that comes before
        // that would be refused for this range and start nothing for it. A fresh id lets
        // that walk start the range; a run() that came just before the renewal (its files
        // perhaps closed just above) is served here.
        DownloadManage::instance()->releaseClientId(client->renewId());
        if (attemptsInFlight_ == 0) closeFiles();
        if (running_ && reopenForResume()) checkAndStartThread(positionOf(rec->idx), 100, -1);
        return;
    }
    if (client->getAttemptCount() < kMaxAttemptsWithoutData) {
        const int64_t old = client->renewId();
        DownloadManage::instance()->releaseClientId(old);
        checkAndStartThread(positionOf(rec->idx), 2000, -1);
        return;
    }
    {
        common::helper::xlock_guard g(recordsLock_);
        failedRecords_.set(rec->idx);
    }
    addFailure();
    debugLogf("ThreadsDownload gives up range, threadidx: %d, code: %d", rec->idx, code);
    if (isFailed()) {
        running_ = false;
        if (boost::shared_ptr<DownloadTaskBase> o = owner()) o->onChildFailed(childIndex_, code);
    } else {
        // The range stays eligible; its job is still scheduled under the old id, so without
        // a fresh one the walk could never restart it (and a last pending range would wait
        // forever).
        DownloadManage::instance()->releaseClientId(client->renewId());
        checkAndStartThread(0, 2000, -1);
    }
}

void ThreadsDownload::onDownloadProgress(boost::shared_ptr<CurlClientBaseImplement>, int, int64_t, int64_t,
                                         int) {
    if (boost::shared_ptr<DownloadTaskBase> o = owner()) o->reportProgress(childIndex_);
}

void ThreadsDownload::run() {
    if (running_) return;
    running_ = true;
    {
        common::helper::xlock_guard g(recordsLock_);
        failedRecords_.reset();
    }
    speedBytes_ = 0;
    {
        common::helper::xlock_guard g(clientsLock_);
        for (auto& c : clients_) c.second->setStopFlag(false);
    }
    bool anyPending;
    {
        common::helper::xlock_guard g(recordsLock_);
        anyPending = pendingRecords_.any();
    }
    if (anyPending) {
        reopenForResume();
        checkAndStartThread(0, 100, -1);
    } else {
        closeFiles();
        if (boost::shared_ptr<DownloadTaskBase> o = owner()) o->onChildFinished(childIndex_, -1);
    }
}

void ThreadsDownload::stop() {
    running_ = false;
    speedBytes_ = 0;
    common::helper::xlock_guard g(clientsLock_);
    for (auto& c : clients_) c.second->setStopFlag(true);
}

void ThreadsDownload::releaseClients() {
    stop();
    common::helper::xlock_guard g(clientsLock_);
    clients_.clear();
}

void ThreadsDownload::setHighSpeed(bool on) {
    speedBytes_ = 0;
    DownloadTaskBase::setHighSpeed(on);
    if (!on) trimClients();
    checkAndStartThread(0, 2000, -1);
}

void ThreadsDownload::setSpeedCap(int64_t bytesPerSecond) {
    speedCap_ = bytesPerSecond == 0 ? -1 : bytesPerSecond;
    common::helper::xlock_guard g(clientsLock_);
    for (auto& c : clients_) c.second->setMaxRecvSpeed(speedCap_);
}

std::vector<int> ThreadsDownload::trimClients() {
    std::vector<int> picked;
    common::helper::xlock_guard g(clientsLock_);
    const int limit = getThreadTokenLimit();
    int n = 0;
    for (auto& c : clients_)
        if (++n > limit) picked.push_back(c.first);
    if (!picked.empty())
        debugLogf("ThreadsDownload trimClients: %d transfers above the limit %d", picked.size(), limit);
    return picked;
}

void ThreadsDownload::cleanThreadRecordInfo(int idx) {
    {
        common::helper::xlock_guard g(clientsLock_);
        clients_.erase(idx);
    }
    debugLogf("cleanThreadRecordInfo, threadidx: %d,", idx);
}

void ThreadsDownload::deleteTempFile() {
    closeFiles();
    file_ops::deletefile(recordPath());
}

void ThreadsDownload::getRanges(std::vector<RangeView>& out) const {
    out.clear();
    common::helper::xlock_guard g(recordsLock_);
    for (auto& r : records_) {
        RangeView v;
        v.idx = r->idx;
        v.start = r->start;
        v.stop = r->stop;
        v.writed = r->writed;
        v.complete = r->isComplete();
        out.push_back(v);
    }
}

bool ThreadsDownload::takeThreadToken() {
    if (!DownloadTaskBase::takeThreadToken()) return false;
    ++attemptsInFlight_;
    return true;
}

void ThreadsDownload::giveThreadToken() {
    --attemptsInFlight_;
    DownloadTaskBase::giveThreadToken();
}

bool ThreadsDownload::isAllDone() const {
    common::helper::xlock_guard g(recordsLock_);
    return pendingRecords_.none();
}

bool ThreadsDownload::isFailed() const {
    {
        common::helper::xlock_guard g(recordsLock_);
        if (failedRecords_.none()) return false;
        if (recordCount_ == 1) return true;
    }
    ThreadsDownload* me = const_cast<ThreadsDownload*>(this);
    return me->getFailureCount() >= me->getThreadTokenLimit();
}
