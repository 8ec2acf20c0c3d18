#include "download/http/PerformTask.h"

#include <boost/make_shared.hpp>

#include "interface/WorkImplement.h"

PerformTask::PerformTask(int requestId) : id(requestId) {}

PerformTask::~PerformTask() = default;

std::string PerformTask::perform(const std::string& url, const std::string& data, bool isPost) {
    if (!client) {
        // The listener operations of a request do nothing, so the client gets no listener:
        // holding this task would make a reference cycle that never ends.
        client = boost::make_shared<CurlClientPerform>(id, -1, boost::shared_ptr<CurlHttpBaseEvnent>());
    }
    client->setRequestUrl(url);
    client->setPostData(data);
    client->setHeader("Content-type", "application/json");
    std::string proxy, userPwd;
    WorkImplement::instance()->getProxy(proxy, userPwd);
    client->setProxy(proxy, userPwd);
    client->setPost(isPost);
    client->setUserAgent(CurlClientBaseImplement::kDefaultUserAgent);
    client->performTask();
    status = client->getResultCode();
    return client->getResponseBody();
}
