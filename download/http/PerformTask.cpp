#include "download/http/PerformTask.h"

#include <boost/make_shared.hpp>

#include "download/http/ProxySetting.h"

PerformTask::PerformTask(int requestId) : id_(requestId) {}

PerformTask::~PerformTask() = default;

std::string PerformTask::perform(const std::string& url, const std::string& data, bool isPost) {
    if (!client_) {
        // The listener operations of a request do nothing, so the client gets no listener:
        // holding this task would make a reference cycle that never ends.
        client_ = boost::make_shared<CurlClientPerform>(id_, -1, boost::shared_ptr<CurlHttpBaseEvnent>());
    }
    client_->setRequestUrl(url);
    client_->setPostData(data);
    client_->setHeader("Content-type", "application/json");
    // The setting of the moment: a kept task's next request follows a changed proxy.
    const ProxySetting proxy = ProxySetting::current();
    client_->setProxy(proxy.server, proxy.userPwd);
    client_->setPost(isPost);
    client_->setUserAgent(CurlClientBaseImplement::kDefaultUserAgent);
    client_->performTask();
    status_ = client_->getResultCode();
    return client_->getResponseBody();
}
