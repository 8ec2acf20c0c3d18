// CurlClientDownload: the client that moves downloaded bytes into a file. One object serves
// either one byte range of a ranged download (owner and record set by its ThreadsDownload)
// or a whole resource over one connection (FastDownloadTask; no owner, no record). It never
// writes the file itself: every accepted block goes to its sink with the file offset where
// it belongs. It also offers the URL probe (a HEAD request for length, status and
// Accept-Ranges).
//
// A block is handed to the sink only when the answer belongs there: a 206 whose
// Content-Range starts at the requested offset, or a 200 to a request that starts at offset
// 0. Any other answer fails the attempt (an HTTP status of 300 or more with that status, a
// misplaced answer with CURLE_RANGE_ERROR); a block never reaches past the range's end.
//
// A range transfer hands its first block of an attempt over at once (that block starts the
// next range and resets the give-up counts), then collects up to kBlockBuffer, never past the
// range's end, and hands that over as one block; whatever ends the attempt (its end, a
// failure, a stop or pause) hands over what is collected before onFinished. A stop ends the
// attempt at its next write call (or progress call, whichever comes first): nothing libcurl
// delivers after the stop reaches the sink.
//
// Ownership: held by shared pointers (its owner, and the pool job that runs an attempt).
// Threads: run() and its callbacks on one thread (a transfer-pool thread, or the task's own
// thread for a single connection). The owner sets range, owner and whole-file mode before
// the first attempt. Other threads touch it only through the stop flag,
// setMaxRecvSpeed (an atomic that the transfer's own thread applies), getId/renewId
// (idLock) and isRunning (atomics only).
// Locks: the base's lock_ for a whole attempt (not around the final onFinished); idLock
// guards clientId.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "download/http/CurlClientBaseImplement.h"
#include "download/http/DownloadSink.h"
#include "download/http/TransferRange.h"
#include "global/common/helper/thread_annotations.h"
#include "global/common/helper/xthread.h"

// The 64-bit client id counter: starts at the library's load time in milliseconds.
int64_t nextDownloadId();

class CurlClientDownload : public CurlClientBaseImplement {
public:
    // The receive cap that means "none" (2^62 bytes per second).
    static const int64_t kNoSpeedCap = int64_t(1) << 62;
    // Bounded total time of one probe attempt.
    static const long kProbeTimeoutSeconds = 60;

    CurlClientDownload(int requestId, int threadIndex, boost::shared_ptr<CurlHttpBaseEvnent> listener,
                       boost::shared_ptr<DownloadSink> sink);
    ~CurlClientDownload() override;

    // One attempt, then the owner's cleanThreadRecordInfo when the range is in; the job
    // that the transfer pool runs and that a single-connection task calls itself.
    void performTask() override;
    virtual void setRequestUrl(const std::string& url) { requestUrl_ = url; }
    // The owner's set-up, before the first attempt: the range this client serves and the
    // downloader it serves it for (its tokens, its run state).
    void setRange(boost::shared_ptr<TransferRange> range, boost::shared_ptr<RangeOwner> owner) {
        record_ = std::move(range);
        owner_ = std::move(owner);
    }
    const boost::shared_ptr<TransferRange>& range() const { return record_; }
    // A transfer that cannot be continued by a later attempt ends on the low-speed limit
    // only, not on the whole-transfer time-out.
    void setWholeFile(bool on) { wholeFile_ = on; }
    // The Accept-Ranges value of the last probe ("" when the answer had none).
    const std::string& acceptRangesValue() const { return acceptRangesValue_; }

    int64_t getId() const;
    // A fresh id before a retry (the pool refuses an id that is still scheduled); returns
    // the old one.
    int64_t renewId();
    int64_t getPoolKey() const { return getId(); }
    // Read by the downloader's walks on other threads: never touches `handle`, which only
    // the transfer's own thread reads and writes.
    bool isRunning() const { return isTransferRunning() && holdingHandle_; }

    void run();
    // Wanted receive cap in bytes per second; -1 = none. Applied by the transfer's own
    // thread: at the set-up of every attempt and at its next progress call.
    void setMaxRecvSpeed(int64_t bytesPerSecond);

    // HEAD request; the content length (-1 when the server gave none) when the status is
    // 200, else 0. status: -1 before anything was tried, else the HTTP status or libcurl
    // code of the last attempt.
    int64_t probe(const std::string& url, const std::string& proxyServer,
                  const std::string& proxyUserPwd, int* status, bool* usedProxy,
                  const std::string& headerJson);
    static bool acceptsByteRanges(const std::string& value);
    // A transfer that ended with 0, 200 or 206 delivered what it was asked for.
    static bool isSuccessCode(int code) { return code == 0 || code == 200 || code == 206; }
    // This range is in: all its bytes (whatever ended the attempt), or, for a range of
    // unknown length, a transfer that completed with `code`. False without a record.
    bool rangeFinished(int code) const;

    // The answer check for one block: 0 to accept, else the attempt's failure code.
    // requestedOffset: where the request starts; contentRangeStart: the first byte of a
    // 206's Content-Range (-1 when absent or unreadable).
    static int checkAnswer(long status, int64_t requestedOffset, int64_t contentRangeStart);
    // "bytes 100-199/1000" -> 100; -1 for anything else.
    static int64_t parseContentRangeStart(const std::string& value);

    // What a range transfer collects before it hands a block to its sink (never past the
    // range's end); its first block of every attempt goes over at once. 256 KiB already cuts
    // the writes 16-fold against libcurl's 16 KiB blocks; 1 MiB buffers cost 12 MiB or more
    // extra memory per high-speed download for no measurable CPU.
    static const size_t kBlockBuffer = size_t(256) << 10;

private:
    static size_t writeCallback(char* data, size_t size, size_t nmemb, void* client);
    static size_t transferHeaderCallback(char* line, size_t size, size_t count, void* client);
    static size_t probeHeaderCallback(char* line, size_t size, size_t count, void* client);
    static size_t discardCallback(char* data, size_t size, size_t nmemb, void* client);
    void onTransferTick() override;
    // The steps of run(), under the attempt lock. Where the attempt starts, and nothing
    // seen of it yet.
    void beginAttempt();
    // Every libcurl option of the attempt on the borrowed handle.
    void setTransferOptions(CURL* h, const std::string& body);
    // The attempt's result code once libcurl is done (a refused answer, bytes the sink
    // did not take), after the collected bytes went to the sink.
    void endAttempt();
    // A range transfer's write path: the first block straight to the sink, later ones
    // through the block buffer. Returns what libcurl may count as taken.
    size_t collect(const char* data, size_t take);
    // Hands the collected bytes to the sink; false when it took fewer (the rest is dropped:
    // the attempt fails and the next one asks from the record's end).
    bool flushBlock();
    void applySpeed();
    void holdToCap(int64_t bytes);

    std::string requestUrl_;
    int writeCount_ = 0;
    int64_t offset_ = 0;
    int64_t rangeEnd_ = -1;    // inclusive; -1 = whole resource
    int64_t speedLimit_ = -1;  // the cap last applied to the handle
    std::string acceptRangesValue_;
    boost::shared_ptr<DownloadSink> sink_;
    boost::shared_ptr<RangeOwner> owner_;    // set with record_ for a range transfer
    boost::shared_ptr<TransferRange> record_;
    bool wholeFile_ = false;
    // The code that failed the last attempt's answer check (0 when none did).
    int rejectCode_ = 0;

    mutable common::helper::xrecursive_mutex idLock;
    int64_t clientId GUARDED_BY(idLock) = 0;
    std::atomic<int64_t> wantedSpeed_{0};  // 0: nothing asked yet
    std::atomic<bool> holdingHandle_{false};  // `handle` is set, as other threads see it
    std::unique_ptr<char[]> block_;  // this attempt's buffer, made at its second block
    size_t blockCap_ = 0;
    size_t blockLen_ = 0;
    int64_t requestedOffset_ = 0;
    bool answerChecked_ = false;
    std::string contentRange_;
    // The cap as this transfer's thread keeps it: bytes taken since bucketStart_.
    int64_t bucketCap_ = 0;
    int64_t bucketStart_ = 0;
    int64_t bucketBytes_ = 0;
};
