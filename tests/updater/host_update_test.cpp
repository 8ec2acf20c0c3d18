// The whole road through the host program: the site built by tools/update-site.py, served
// over HTTPS by the loopback test server with its test CA; "update" installs everything into
// an empty data folder, and a page parse then runs through the installed yt-dlp.
#include <gtest/gtest.h>

#include <json/json.h>

#include "UpdaterTestSupport.h"
#include "support/TestServer.h"

namespace {

using ftu::sq;

struct HostRun {
    int status = -1;
    std::string out;
};

TEST(HostUpdate, FreshInstallFromTheBuiltSiteThenParseThroughYtDlp) {
    ftest::TestServer server;
    ftest::ScratchDir tmp;
    const std::string site = tmp / "site";
    const std::string keys = tmp / "keys";
    int rc = -1;
    std::string out = ftest::runCommand(
        "/usr/bin/python3 " + sq(std::string(FT_SOURCE_DIR) + "/tools/update-site.py") + " " + sq(site) +
            " --base-url " + sq(server.httpsUrl("")) + " --extra-ca " + sq(server.caFile()) + " --keys " +
            sq(keys) + " --runtime-zip " + sq(std::string(FT_BINARY_DIR) + "/pyruntime/python3.zip") + " 2>&1",
        &rc);
    ASSERT_EQ(rc, 0) << out;
    // A page with separate video and audio sources.
    const std::string www = tmp / "www";
    ftest::writeFile(www + "/video.mp4", std::string(3000, 'v'));
    ftest::writeFile(www + "/audio.m4a", std::string(2000, 'a'));
    ftest::writeFile(www + "/page.html",
                     "<html><head><title>Update clip</title></head><body>"
                     "<video><source src=\"video.mp4\" type='video/mp4; codecs=\"avc1.42E01E\"'></video>"
                     "<audio><source src=\"audio.m4a\" type=\"audio/mp4\"></audio></body></html>");
    server.serveFolder(site);
    server.serveFolder(www, "/www/");

    const std::string root = tmp / "root";
    auto host = [&](const std::string& args) {
        HostRun r;
        r.out = ftest::runCommand("FERROTUNE_DATA_ROOT=" + sq(root) + " FERROTUNE_UPDATE_URL=" +
                                      sq(server.httpsUrl("")) + " FERROTUNE_UPDATE_PUBKEY=" +
                                      sq(keys + "/update-pub.pem") + " FERROTUNE_CA_FILE=" + sq(server.caFile()) +
                                      " timeout 170 " + sq(FT_HOST_PATH) + " " + args + " 2>&1",
                                  &r.status);
        return r;
    };
    ::mkdir(root.c_str(), 0755);
    HostRun update = host("update");
    ASSERT_EQ(update.status, 0) << update.out;
    EXPECT_EQ(server.requests("/youtube-dl/youtube-dl3.zip").size(), 1u);

    const std::string page = server.httpUrl("/www/page.html");
    HostRun parse = host("parse " + sq(page));
    ASSERT_EQ(parse.status, 0) << parse.out;
    Json::Value v;
    // The answer's whole text follows the event lines.
    const size_t text = parse.out.rfind("\n{\n");
    ASSERT_NE(text, std::string::npos) << parse.out;
    ASSERT_TRUE(Json::Reader().parse(parse.out.substr(text + 1), v)) << parse.out;
    ASSERT_EQ(v["videos"].size(), 1u) << parse.out;
    ASSERT_EQ(v["audios"].size(), 1u) << parse.out;
    EXPECT_EQ(v["videos"][0]["url"].asString(), server.httpUrl("/www/video.mp4"));
    EXPECT_EQ(v["audios"][0]["url"].asString(), server.httpUrl("/www/audio.m4a"));
    // The second start found nothing new: no archive was fetched again.
    EXPECT_EQ(server.requests("/youtube-dl/youtube-dl3.zip").size(), 1u);
}

}  // namespace
