// The extractor commands' output, with the real runtime and module: each answer once, none
// of the program's own barrier answers or the site-login list, and a failed parse in the
// module's own words (not an HTTP reason phrase for the extractor's code).
#include <gtest/gtest.h>

#include "extractor/ExtractorTestSupport.h"
#include "support/HostProcess.h"
#include "support/TestServer.h"

namespace {

struct HostRun {
    int rc;
    std::string out, err;
};

HostRun host(const std::string& root, const std::vector<std::string>& args) {
    ftest::HostProcess::Options o;
    o.env = {"FERROTUNE_DATA_ROOT=" + root, "FERROTUNE_UPDATE_URL="};
    ftest::HostProcess p(args, o);
    HostRun r;
    r.rc = p.wait(120000);
    r.out = p.output();
    r.err = p.error();
    return r;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(HostExtractorOutput, OneAnswerNoBarrierNoSiteListAndTheModulesReason) {
    ftx::DataRoot data("ft-host");
    const std::string www = data.layClipPage();
    ftest::TestServer server;
    server.serveFolder(www);
    data.layRuntime();
    data.layRealScripts();

    HostRun parse = host(data.root, {"parse", server.httpUrl("/page.html")});
    EXPECT_EQ(parse.rc, 0) << parse.out << parse.err;
    EXPECT_EQ(count(parse.out, "\"webpage_url\": \"" + server.httpUrl("/page.html") + "\""), 1u) << parse.out;
    EXPECT_EQ(count(parse.out, "parseUtubedlUrl"), 0u) << parse.out;
    EXPECT_EQ(count(parse.out + parse.err, "sitesLoginUrlInfo"), 0u) << parse.out;

    HostRun missing = host(data.root, {"parse", server.httpUrl("/missing.html")});
    EXPECT_EQ(missing.rc, 1) << missing.out << missing.err;
    EXPECT_NE(missing.err.find("HTTP Error 404: Not Found"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find("Bad Request"), std::string::npos) << missing.err;

    // The update's own barrier parse (an empty URL) answers with an error of its own.
    HostRun update = host(data.root, {"update"});
    EXPECT_EQ(update.out.find("parseUtubedlUrl"), std::string::npos) << update.out;
    EXPECT_EQ((update.out + update.err).find("no URL or keyword"), std::string::npos) << update.out << update.err;
    EXPECT_EQ(count(update.out + update.err, "sitesLoginUrlInfo"), 0u) << update.out;
}

}  // namespace
