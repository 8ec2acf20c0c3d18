// Associate: one suggestion request. Made by AssociateManage::associate on a host thread,
// run once on the suggestion worker; the PerformTask it holds is shared by every request and
// used only on that one worker.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

#include "suggest/AssociateBase.h"

class PerformTask;

class Associate : public AssociateBase {
public:
    explicit Associate(boost::shared_ptr<PerformTask> request) : request(std::move(request)) {}
    ~Associate() override = default;

    // Percent-encodes the keyword into query (bytes of 128 and up, and nine reserved characters).
    void setKeyword(const char* keyword);
    void run() override;

    const std::string& encodedQuery() const { return query; }

    // The request URL for an encoded query, or "" while no service host is configured.
    static std::string requestUrl(const std::string& encodedQuery);
    // The suggestion texts of a reply body as the styled JSON the host gets; false when the
    // body (after the wrapper is stripped) is not JSON, and nothing is to be reported.
    static bool parseReply(std::string body, std::string& json);

private:
    std::string query;
    boost::shared_ptr<PerformTask> request;
};
