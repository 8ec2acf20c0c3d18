// FastDownloadTask: one URL into one file over a single connection, without ranges, record
// file, slots or pause. The host's downloadFile with flags 0 makes one with the host id (the
// manager runs it at once on its single-connection pool); other parts make one with id -1
// and call runBlocking() on their own thread to fetch a file synchronously with retries.
//
// Ownership: shared pointer; the single-connection pool's job (host task) or the caller
// (blocking use) holds it; while a run() or runBlocking() call lasts it holds its one
// transfer, which refers back to it as listener and sink; both calls drop it at their end.
// Threads: run/download and every listener call on one thread (the pool's or the caller's);
// setTransferCancelled from another thread only sets flags.
// Locks: transferLock_ (not recursive) guards the transfer_ pointer against
// setTransferCancelled; a run works on its own copy of the pointer.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "interface/ferrotune_values.h"
#include "download/DownloadTaskBase.h"
#include "download/http/CurlHttpBaseEvnent.h"
#include "download/http/ProxySetting.h"
#include "global/common/helper/thread_annotations.h"
#include "global/common/helper/xthread.h"

class CurlClientDownload;

class FastDownloadTask : public CurlHttpBaseEvnent, public DownloadTaskBase {
public:
    // Begin code of a save file that cannot be opened.
    static constexpr int kCannotOpen = FT_BEGIN_CANNOT_OPEN;

    // Every transfer goes through proxy (none by default).
    FastDownloadTask(int id, const std::string& url, const std::string& savePath,
                     const ProxySetting& proxy = ProxySetting());
    ~FastDownloadTask() override;

    void onFailed(boost::shared_ptr<CurlClientBaseImplement>, int, const char*) override {}
    void onDownloadProgress(boost::shared_ptr<CurlClientBaseImplement> sender, int code, int64_t total,
                            int64_t now, int speed) override;
    void onFinished(boost::shared_ptr<CurlClientBaseImplement> sender, int code, const char* text) override;
    void onUploadProgress(boost::shared_ptr<CurlClientBaseImplement>, int, int64_t, int64_t, int) override {}
    virtual void setTransferCancelled(bool cancelled);

    void run() override;
    size_t onWriteData(boost::shared_ptr<CurlClientBaseImplement> sender, const char* data, size_t size,
                       size_t nmemb, int64_t offset, int callCount) override;
    bool isCancelled() override { return false; }
    void cancel(bool) override {}
    bool isSingleConnection() const override { return true; }

    // One transfer; returns its final code (42 when it was cut short by
    // setTransferCancelled, 98 when a host task's file cannot be opened, -1 for none).
    int download(bool probeFirst);
    // 0 when a transfer ended with 0, 200 or 206; else the last code; -1 for attempts < 1.
    int runBlocking(int attempts);
    // Drops the kept transfer (which refers back to this task); run() and runBlocking() do
    // it at their end.
    void releaseTransfer();

    // Reuse by a caller that fetches many files in turn: the next runBlocking fetches url
    // into savePath, with size and written back at 0. Between runs, on the running thread.
    void retarget(const std::string& url, const std::string& savePath);
    // Bytes written to the file by the last attempt.
    int64_t getWritten() const { return written_; }

private:
    // Opens savePath_ for writing without truncating it; created_ tells whether it is new.
    bool openSaveFile();
    // Empties the save file once, when a good answer's first block (or its end) arrives.
    bool truncateSaveFile();
    // Logs what failed on savePath_ with errno's text.
    void logFileError(const char* what) const;
    boost::shared_ptr<CurlClientDownload> keptTransfer();

    std::string url_;
    std::string savePath_;
    std::atomic<int64_t> size_{0};     // the probe's content length; 0 without a probe
    std::atomic<int64_t> written_{0};  // this attempt's bytes in the file
    FILE* file_ = nullptr;
    bool created_ = false;
    bool truncated_ = false;
    bool beginPending_ = true;
    // The transfer's own end code, kept by onFinished; done -1 is fired only once the file is
    // closed, so a host that reads the file in its callback sees every byte.
    int finishedCode_ = -1;
    int64_t lastProgress_ = 0;
    const ProxySetting proxy_;
    common::helper::xmutex transferLock_;
    boost::shared_ptr<CurlClientDownload> transfer_ GUARDED_BY(transferLock_);
};
