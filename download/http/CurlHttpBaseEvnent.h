// CurlHttpBaseEvnent: the listener through which a curl client reports to its owner.
// Calls come on the thread that runs the transfer (a transfer-pool thread, or the caller's
// thread for synchronous use). The sender is the reporting client itself, so a listener may
// keep it alive or compare it with the clients it owns. A listener with no use for an
// operation implements it as doing nothing.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>

class CurlClientBaseImplement;

class CurlHttpBaseEvnent {
public:
    virtual ~CurlHttpBaseEvnent() = default;

    // The transfer did not end with HTTP status 200; text = the body collected so far
    // (empty for download clients).
    virtual void onFailed(boost::shared_ptr<CurlClientBaseImplement> sender, int code,
                          const char* text) = 0;
    // code = the client's pause state (0 from the progress callback); total = expected bytes
    // (0 when unknown); now = bytes received by this transfer; speed in bytes per second.
    virtual void onDownloadProgress(boost::shared_ptr<CurlClientBaseImplement> sender, int code,
                                    int64_t total, int64_t now, int speed) = 0;
    // A download transfer ended; code = its result (HTTP status or libcurl error code).
    virtual void onFinished(boost::shared_ptr<CurlClientBaseImplement> sender, int code,
                            const char* text) = 0;
    virtual void onUploadProgress(boost::shared_ptr<CurlClientBaseImplement> sender, int code,
                                  int64_t total, int64_t now, int speed) = 0;
};
