// CurlClientPerform: the request client kind: one synchronous GET or POST whose response
// is collected in memory (up to the response limit). Runs on the caller's thread; one request
// at a time per client. Its direction stays kNoDirection: no progress function, so
// stopFlag, pause and resume do not reach a running request.
#pragma once

#include <string>

#include "download/http/CurlClientBaseImplement.h"

class CurlClientPerform : public CurlClientBaseImplement {
public:
    CurlClientPerform(int requestId, int threadIndex, boost::shared_ptr<CurlHttpBaseEvnent> listener);
    ~CurlClientPerform() override;

    void performTask() override;
    virtual void setRequestUrl(const std::string& u) { requestUrl_ = u; }
    void setPost(bool post) { isPost_ = post; }

    // Option set-up of the borrowed handle; false when there is none.
    bool prepareHandle();

private:
    std::string requestUrl_;
    bool isPost_ = false;
};
