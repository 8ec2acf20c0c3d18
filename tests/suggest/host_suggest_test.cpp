// The host program's suggest command against the stand-in service (tools/suggest_standin.py),
// which answers in the service's JSONP form.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdio>
#include <string>

#include "support/Command.h"
#include "support/ScratchDir.h"
#include "support/Wait.h"

namespace {

TEST(HostSuggest, SuggestionsFromTheStandIn) {
    ftest::ScratchDir dir;
    const std::string info = dir / "standin.json";
    // The stand-in serves until its standard input closes (pclose).
    std::FILE* standin = popen(("/usr/bin/python3 " FT_SOURCE_DIR "/tools/suggest_standin.py > " + info).c_str(), "w");
    ASSERT_NE(standin, nullptr);
    ASSERT_TRUE(ftest::waitUntil([&] { return ftest::readFile(info).find('\n') != std::string::npos; }, 30000));
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(ftest::readFile(info), v));
    const std::string env = "FERROTUNE_SUGGEST_HOST=" + v["host"].asString() + " FERROTUNE_CA_FILE=" + v["ca"].asString() + " ";
    int rc = -1;
    const std::string out = ftest::runCommand(env + FT_HOST_PATH " --json suggest 'tea & co'", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "{\"event\":\"associate\",\"id\":1,\"json\":\"[ \\\"tea & co one\\\", \\\"tea & co two\\\", "
                   "\\\"tea & co (live)\\\" ]\\n\"}\n");
    pclose(standin);
}

TEST(HostSuggest, NoServiceConfigured) {
    int rc = -1;
    ftest::runCommand("FERROTUNE_SUGGEST_HOST= " FT_HOST_PATH " suggest x 2>/dev/null", &rc);
    EXPECT_EQ(rc, 2);
}

}  // namespace
