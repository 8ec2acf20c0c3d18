// PerformTask: one synchronous HTTP(S) request on the caller's thread: a GET, or a POST
// whose body is the caller's text, always with the header "Content-type" set to
// "application/json". After perform(), status holds the HTTP status of a completed
// request, else the libcurl error code (63 when the response passed the body cap).
// One request at a time per task (a holder that shares one between threads serialises
// its calls); the client is made on first use and kept.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

#include "download/http/CurlClientPerform.h"
#include "download/http/CurlHttpBaseEvnent.h"

class PerformTask : public CurlHttpBaseEvnent, public boost::enable_shared_from_this<PerformTask> {
public:
    explicit PerformTask(int id);
    ~PerformTask() override;

    void onFailed(boost::shared_ptr<CurlClientBaseImplement> sender, int code, const char* text) override {}
    void onDownloadProgress(boost::shared_ptr<CurlClientBaseImplement> sender, int code, int64_t total,
                            int64_t now, int speed) override {}
    void onFinished(boost::shared_ptr<CurlClientBaseImplement> sender, int code, const char* text) override {}
    void onUploadProgress(boost::shared_ptr<CurlClientBaseImplement> sender, int code, int64_t total,
                          int64_t now, int speed) override {}

    // Returns the response body; status holds the result code afterwards.
    std::string perform(const std::string& url, const std::string& data, bool isPost);
    int getStatus() const { return status_; }

    // The client of the requests (made by the first perform() unless set before): a holder
    // that stops requests from other threads sets it up front.
    void setClient(boost::shared_ptr<CurlClientPerform> client) { client_ = std::move(client); }
    const boost::shared_ptr<CurlClientPerform>& client() const { return client_; }

private:
    int id_;
    boost::shared_ptr<CurlClientPerform> client_;
    int status_ = 200;
};
