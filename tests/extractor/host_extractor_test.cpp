// The host program's extractor commands: the library loaded with local scope, as a desktop
// host loads it, still runs the runtime's extension modules.
#include <gtest/gtest.h>

#include "ExtractorTestSupport.h"
#include "support/Command.h"
#include "support/TestServer.h"

namespace {

// status keeps -1 unless runCommand stores the command's exit status in it.
struct HostRun {
    int status = -1;
    std::string out;
};

// Runs the host program through a shell, with stderr merged into out so that messages can be
// checked too. args is pasted in as it stands, so callers quote it themselves, and root must not
// contain a single quote. A hanging command is ended after 120 seconds.
HostRun host(const std::string& root, const std::string& args) {
    std::string cmd = "FERROTUNE_DATA_ROOT='" + root + "' timeout 120 '" + FT_HOST_PATH + "' " + args + " 2>&1";
    HostRun r;
    r.out = ftest::runCommand(cmd, &r.status);
    return r;
}

TEST(HostExtractor, ParseFormatsAndClassifyWithTheRealModule) {
    ftx::DataRoot data("ft-host");
    const std::string www = data.layClipPage();
    ftest::TestServer server;
    server.serveFolder(www);
    data.layRuntime();
    data.layRealScripts();

    HostRun parse = host(data.root, "parse '" + server.httpUrl("/page.html") + "'");
    EXPECT_EQ(parse.status, 0) << parse.out;
    // The page names its video only as "clip.mp4"; the extractor must resolve that against the
    // page's address. The 4096 below is the length of the clip that layClipPage writes.
    EXPECT_NE(parse.out.find("\"url\": \"" + server.httpUrl("/clip.mp4") + "\""), std::string::npos) << parse.out;
    EXPECT_NE(parse.out.find("\"size\": 4096"), std::string::npos) << parse.out;

    HostRun formats = host(data.root, "formats '" + server.httpUrl("/page.html") + "\"quality*480p'");
    EXPECT_EQ(formats.status, 0) << formats.out;
    EXPECT_NE(formats.out.find("\"url\": \"" + server.httpUrl("/clip.mp4") + "\""), std::string::npos);

    HostRun classify = host(data.root, "classify 'https://www.youtube.com/playlist?list=PL1'");
    EXPECT_EQ(classify.status, 0) << classify.out;
    EXPECT_NE(classify.out.find("supported=true playlist=true mixed=false"), std::string::npos)
        << classify.out;
}

// The data root stays empty, so the command must stop with status 4 before the URL matters.
TEST(HostExtractor, WithoutRuntimeTheCommandSaysSo) {
    ftx::DataRoot data("ft-host");
    HostRun r = host(data.root, "parse http://127.0.0.1:1/x");
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find("no Python runtime"), std::string::npos) << r.out;
}

}  // namespace
