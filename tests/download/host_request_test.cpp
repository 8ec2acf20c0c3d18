// The host program's request subcommand against a loopback server.
#include <gtest/gtest.h>

#include <string>

#include "support/Command.h"
#include "support/TestServer.h"

namespace {

// Runs the host program; its output and exit status.
int runHost(const std::string& args, std::string& out) {
    // The time limit keeps a hanging host from blocking the test run, and stderr is merged so that
    // failure messages show both streams.
    const std::string cmd = std::string("timeout 60 ") + FT_HOST_PATH + " --json " + args + " 2>&1";
    int rc = -1;
    // Output is appended, so a caller that looks at one run alone has to clear the string first.
    out += ftest::runCommand(cmd, &rc);
    return rc;
}

}  // namespace

TEST(HostRequest, GetPostAndFailure) {
    ftest::TestServer srv;
    srv.route("/api", ftest::Reply().body("pong"));
    srv.route("/gone", ftest::Reply().status(410).body("gone"));

    std::string out;
    EXPECT_EQ(runHost("request " + srv.httpUrl("/api"), out), 0) << out;
    EXPECT_NE(out.find("\"event\":\"performRemoteUrl\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"status\":200"), std::string::npos) << out;
    EXPECT_NE(out.find("\"body\":\"pong\""), std::string::npos) << out;

    out.clear();
    // The single quotes are for the shell and keep the JSON together as one argument.
    EXPECT_EQ(runHost("request " + srv.httpUrl("/api") + " --post '{\"q\":1}'", out), 0) << out;
    auto reqs = srv.requests("/api");
    // Both runs used the same path, so the list holds the GET first and then the POST.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, "{\"q\":1}");

    out.clear();
    // An HTTP error gives exit status 1, but the event with the status is still printed.
    EXPECT_EQ(runHost("request " + srv.httpUrl("/gone"), out), 1) << out;
    EXPECT_NE(out.find("\"status\":410"), std::string::npos) << out;
}
