// What a download transfer (CurlClientDownload) works for: the sink that takes its bytes,
// and the owner of the byte range it serves.
// Threads: every call comes from the transfer's own thread, inside its attempt (the client's
// lock held); several transfers may call one sink or owner at once.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>

#include "download/http/ThreadTokenOwner.h"

class CurlClientBaseImplement;

class DownloadSink {
public:
    virtual ~DownloadSink() = default;

    // One block of the transfer's bytes, which belong at `offset` of the file; callCount
    // counts the blocks of this attempt from 1. Returns the count of whole items (of `size`
    // bytes) taken; fewer than nmemb fails the attempt.
    virtual size_t onWriteData(boost::shared_ptr<CurlClientBaseImplement> sender, const char* data,
                               size_t size, size_t nmemb, int64_t offset, int callCount) = 0;
};

// The downloader whose ranges the transfers serve: it lends its thread tokens, and hears
// when a range is in.
class RangeOwner : public ThreadTokenOwner {
public:
    // False once the downloader is stopped: an attempt queued before that does not start.
    virtual bool isRunning() const = 0;
    // The range is in: the owner forgets the transfer that served it.
    virtual void cleanThreadRecordInfo(int rangeIndex) = 0;
};
