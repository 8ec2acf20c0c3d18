// The shared test servers themselves: routes, ranges, the request log, the proxy.
#include <gtest/gtest.h>

#include "support/TestServer.h"

TEST(TestServers, StartAndAnswer) {
    ftest::TestServer srv;
    EXPECT_GT(srv.httpPort(), 0);
    EXPECT_GT(srv.httpsPort(), 0);
    EXPECT_GT(srv.proxyPort(), 0);
    srv.route("/a", ftest::Reply().size(10));
    EXPECT_EQ(srv.stats("/a").count, 0);
    EXPECT_EQ(ftest::pattern(0, 3).size(), 3u);
}
