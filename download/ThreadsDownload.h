// ThreadsDownload: downloads one HTTP(S) resource into one local file in byte ranges.
// It probes the resource (and its backup URLs), splits it into 3 to 320 ranges of about
// 7 MB (one range when the length is unknown, the file small or byte ranges unsupported),
// runs each range as a CurlClientDownload on the manager's transfer pool, writes every block
// that a transfer hands over (its first block at once, then up to 256 KiB collected) with one
// positioned write at its offset, and after each block rewrites that range's record in
// "<save path>.new1" with one positioned write, so that a later run resumes and a record
// never vouches for bytes that are not in the data file. It reports progress, completed ranges, completion and failure
// to its owner task (a DownloadTask, one per file). While stopped (paused, cancelled) it
// reports no range and no file as done: a range that came in meanwhile stays pending, and
// the next run() reports it.
//
// Ownership: the owner holds the downloader (as one of its children); the downloader holds
// its range clients, and a client holds the downloader as its sink and token owner until
// releaseClients() breaks that cycle. The downloader refers to its owner weakly.
// Threads: start() on the owner's thread; onWriteData/onFinished/onDownloadProgress and
// cleanThreadRecordInfo on transfer-pool threads (several at once); run, stop, pause,
// setHighSpeed, setSpeedCap from the owner and from host threads.
// Locks: fileLock_ (both files, held through a block write, its record rewrite and the walk
// that a first block starts; ranges that walk finds complete are reported after it is
// released, never under it), then recordsLock_ (the record list, pending/failed sets,
// recordCount_) or clientsLock_ (clients_ and the stop flags set through it). The base's token and failure
// locks are taken alone, inside fileLock_ or clientsLock_, or under the owner's
// childrenLock_. Counters read by reports are atomic.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "download/DownloadTaskBase.h"
#include "download/ThreadDownloadRecord.h"
#include "download/http/CurlHttpBaseEvnent.h"
#include "download/http/ProxySetting.h"
#include "global/common/helper/thread_annotations.h"
#include "global/common/helper/xthread.h"

class CurlClientDownload;

class ThreadsDownload : public CurlHttpBaseEvnent, public DownloadTaskBase {
public:
    static const int kMaxAttemptsWithoutData = 8;
    static const int kProbesPerCandidate = 5;
    // The `threads` argument of normal mode; any other value (kHighSpeedThreads by
    // convention) means high-speed mode.
    static constexpr int kNormalModeThreads = 1;
    static constexpr int kHighSpeedThreads = 65535;

    // threads: kNormalModeThreads, or kHighSpeedThreads for high-speed mode. The probes and
    // every range transfer go through proxy (none by default).
    ThreadsDownload(const std::string& url, const std::string& savePath, const std::string& headerJson,
                    int threads, int childIndex, const ProxySetting& proxy = ProxySetting());
    ~ThreadsDownload() override;

    // Listener part.
    void onFailed(boost::shared_ptr<CurlClientBaseImplement>, int, const char*) override {}
    void onDownloadProgress(boost::shared_ptr<CurlClientBaseImplement> sender, int code, int64_t total,
                            int64_t now, int speed) override;
    void onFinished(boost::shared_ptr<CurlClientBaseImplement> sender, int code, const char* text) override;
    void onUploadProgress(boost::shared_ptr<CurlClientBaseImplement>, int, int64_t, int64_t, int) override {}
    // Probe, split, open both files, build the records. Returns the length (0 or less when
    // not given) or -1 with *status not 200 (nothing opened). On a running downloader:
    // *status 200 and -1, nothing changed.
    virtual int64_t start(int* status);
    virtual void stop();

    // Task part.
    size_t onWriteData(boost::shared_ptr<CurlClientBaseImplement> sender, const char* data, size_t size,
                       size_t nmemb, int64_t offset, int callCount) override;
    void run() override;
    void pause() override { stop(); }
    void setHighSpeed(bool on) override;
    void cleanThreadRecordInfo(int idx) override;
    int getRecordCount() const override { return recordCount_; }
    void getRanges(std::vector<RangeView>& out) const override;
    int64_t getDownloadedBytes() const override { return downloadedBytes_; }
    int64_t getSpeedBytes() const override { return speedBytes_; }
    bool isAllDone() const override;
    bool isFailed() const override;
    // Counted, so that the last attempt to end after a stop (having written its buffer)
    // closes the files, not the first.
    bool takeThreadToken() override;
    void giveThreadToken() override;

    // Starts the next pending range that has no running transfer. Ranges found complete
    // are reported here, or handed to completeOut (to be reported by the caller once it has
    // released its locks).
    void checkAndStartThread(int position, int delayMs, int excludeIdx,
                             std::vector<boost::shared_ptr<ThreadDownloadRecord>>* completeOut = nullptr);
    void closeFiles();
    // The transfers above the token limit, in range-index order. They are left to end their
    // attempts (stopping them would only make the failure path retry them).
    std::vector<int> trimClients();
    void deleteTempFile();
    // Waits (bounded) until no per-range report of this downloader is still on its way, so
    // that the owner's whole-task report comes last.
    void waitReportsSettled();
    // Stops every transfer and forgets them (the owner drops this downloader).
    void releaseClients();

    void setOwner(const boost::shared_ptr<DownloadTaskBase>& owner) { owner_ = owner; }
    void setBackupUrls(const std::vector<std::string>& urls) { backupUrls_ = urls; }
    // The receive cap of every transfer (bytes per second, -1 = none), also of transfers
    // that start later.
    void setSpeedCap(int64_t bytesPerSecond);
    bool getAcceptRanges() const { return acceptRanges_; }
    std::string getUrl() const { return url_; }
    std::string recordPath() const { return savePath_ + ".new1"; }

private:
    boost::shared_ptr<DownloadTaskBase> owner() const { return owner_.lock(); }
    boost::shared_ptr<ThreadsDownload> self();
    // The record a client of this downloader serves (null for a client without one).
    static boost::shared_ptr<ThreadDownloadRecord> recordOf(const boost::shared_ptr<CurlClientDownload>& client);
    using Records = std::vector<boost::shared_ptr<ThreadDownloadRecord>>;
    // The steps of start(). Probes the URL, then each backup URL, kProbesPerCandidate times
    // each, until one answers 200: the last status; *length and url_ are that candidate's.
    int probeCandidates(int64_t* length);
    // count ranges, every one pending, none failed.
    void markAllPending(int count);
    // Under fileLock_: opens both files, then builds the records of the split (with what the
    // record file and the data file still hold) and puts them in walk order.
    void layOutRecords(int64_t length, int count, bool single) REQUIRES(fileLock_);
    // Under fileLock_. readBack: the records the record file still holds for this split.
    bool openFiles(bool truncateData, const std::vector<rangesplit::Bounds>& bounds, Records& readBack)
        REQUIRES(fileLock_);
    // The walk order: the first transfers spread over the three thirds of the file.
    static void restoreTaskQueues(Records& records);
    bool reopenForResume();
    // A copy of the record list, for walks that take other locks.
    Records recordsNow() const;
    // A part-way range can be continued by a later attempt (byte ranges, a known length).
    bool resumable(const Records& records) const {
        return serverRanges_ && recordCount_ >= 1 && !records.empty() && records[0]->stop > 0;
    }
    void restartRangeFromZero(ThreadDownloadRecord& rec);
    // Reports a range that is in (once); false, reporting nothing, while stopped.
    bool finishRange(const boost::shared_ptr<ThreadDownloadRecord>& rec);
    // onWriteData's part under fileLock_; ranges its walk finds complete go to `complete`.
    size_t writeBlock(const boost::shared_ptr<CurlClientDownload>& client,
                      const boost::shared_ptr<ThreadDownloadRecord>& rec, const char* data, size_t size,
                      size_t nmemb, int64_t offset, int callCount,
                      std::vector<boost::shared_ptr<ThreadDownloadRecord>>& complete);
    int positionOf(int idx) const;

    int dataFd_ GUARDED_BY(fileLock_) = -1;    // the save path, or -1
    int recordFd_ GUARDED_BY(fileLock_) = -1;  // "<save path>.new1", or -1
    int childIndex_ = 0;
    std::atomic<int> recordCount_{1};
    std::bitset<rangesplit::kMaxRanges> pendingRecords_ GUARDED_BY(recordsLock_);
    std::bitset<rangesplit::kMaxRanges> failedRecords_ GUARDED_BY(recordsLock_);
    std::atomic<int64_t> downloadedBytes_{0};
    std::atomic<int64_t> speedBytes_{0};
    std::string url_;
    std::string savePath_;
    std::string headerJson_;
    const ProxySetting proxy_;
    mutable common::helper::xrecursive_mutex recordsLock_;
    common::helper::xrecursive_mutex fileLock_;
    common::helper::xrecursive_mutex clientsLock_;
    std::map<int, boost::shared_ptr<CurlClientDownload>> clients_ GUARDED_BY(clientsLock_);
    // Which records there are, in walk order. start() replaces the list whole (holding
    // fileLock_ as well); readers copy it or read it under recordsLock_, which nothing is
    // taken under. A record's idx, start and stop are fixed once it is in the list; its
    // writed changes under fileLock_.
    Records records_ GUARDED_BY(recordsLock_);
    boost::weak_ptr<DownloadTaskBase> owner_;
    std::vector<std::string> backupUrls_;
    std::atomic<bool> acceptRanges_{false};
    bool serverRanges_ = false;  // the probe's Accept-Ranges said "bytes"
    int64_t length_ = 0;
    std::atomic<int64_t> speedCap_{0};  // 0: none asked yet
    std::atomic<int> rangeReportsInFlight_{0};
    std::atomic<int> attemptsInFlight_{0};  // attempts holding a thread token
};
