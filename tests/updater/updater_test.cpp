// The updater against an update site served by the loopback HTTPS server (test CA made at
// test time): what gets installed, promoted, refused or left alone, and what it fetches.
#include <gtest/gtest.h>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>

#include <cstdlib>

#include "../extractor/ExtractorTestSupport.h"
#include "UpdaterTestSupport.h"
#include "extractor/RunPythonManage.h"
#include "extractor/YoutubeDlUpdateTask.h"
#include "extractor/YoutubePythonTask.h"
#include "global/common/helper/text_helpers.h"
#include "interface/WorkImplement.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace {

using ftu::Entry;

// One package as the site hands it out.
struct Package {
    int version = 1;
    std::vector<Entry> entries;
};

// The update site in a folder, every file routed on the HTTPS server; the library set up to
// use it (endpoint, public key, trust for the first download, debug log).
struct Site {
    ftest::TestServer server;
    ftest::ScratchDir dir;
    std::string web = dir / "www";
    ftu::KeyPair keys;
    std::string log = dir / "debug.log";
    ftx::DataRoot data{"ft-updater"};

    explicit Site(bool withKey = true) {
        boost::filesystem::create_directories(web + "/ca");
        boost::filesystem::create_directories(web + "/youtube-dl");
        keys = ftu::makeKeyPair(dir.path());
        ftest::trustCa(server.caFile());
        setenv("FERROTUNE_UPDATE_URL", server.httpsUrl("").c_str(), 1);
        if (withKey) setenv("FERROTUNE_UPDATE_PUBKEY", keys.pub.c_str(), 1);
        setenv("FERROTUNE_DEBUG_LOG", log.c_str(), 1);
        // The site's bundle names the test CA, so every later transfer still verifies.
        ftest::writeFile(web + "/ca/cacert.pem", ftest::readFile(server.caFile()));
        ftx::recorder();
    }

    static Package tavolin(int version, const std::string& tag = "v1") {
        ftx::FakeModule fake;
        return {version, {{"tavolin.py", fake.source() + "TAG = '" + tag + "'\n"},
                          {"jsonformat/", "", true},
                          {"jsonformat/__init__.py", "# " + tag + "\n"}}};
    }
    static Package youtubeDl(int version, const std::string& tag = "v1") {
        return {version, {{"youtube_dl/", "", true}, {"youtube_dl/__init__.py", "# " + tag + "\n"}}};
    }

    // Writes both archives, their signatures and version.json, and routes the whole folder.
    void publish(const Package& t, const Package& y) {
        Json::Value v(Json::objectValue);
        const std::pair<const char*, const Package*> packages[] = {{"tavolin3", &t}, {"youtube-dl3", &y}};
        for (const auto& p : packages) {
            const std::string name = std::string(p.first) + ".zip";
            ftu::makeZip(web + "/youtube-dl/" + name, p.second->entries);
            ftu::sign(keys.key, web + "/youtube-dl/" + name);
            v[p.first]["version"] = p.second->version;
            v[p.first]["name"] = name;
            v[p.first]["url"] = server.httpsUrl("/youtube-dl/" + name);
        }
        ftest::writeFile(web + "/youtube-dl/version.json", Json::StyledWriter().write(v));
        route();
    }
    void publishRuntime() {
        boost::filesystem::copy_file(ftx::pyruntimeDir() + "/python3.zip", web + "/youtube-dl/python3.zip",
                                     boost::filesystem::copy_options::overwrite_existing);
        ftu::sign(keys.key, web + "/youtube-dl/python3.zip");
        route();
    }
    void route() {
        for (boost::filesystem::recursive_directory_iterator it(web), end; it != end; ++it) {
            if (!boost::filesystem::is_regular_file(it->status())) continue;
            server.route(it->path().string().substr(web.size()), ftest::Reply().bodyFile(it->path().string()));
        }
    }
    int fetches(const std::string& path) { return int(server.requests(path).size()); }

    // checkUpdateYoutbueDl, then waits until queue A has served the update and the site
    // lists (a parse queued behind them answers, or, without a runtime, the run flag is up).
    void update(const std::string& arg = "") {
        RunPythonManage::checkUpdateYoutbueDl(arg.empty() ? data.root : arg);
        auto m = RunPythonManage::instance();
        ASSERT_TRUE(ftest::waitUntil([&] { return m->isRunning(); }, 120000, 20)) << logText();
    }
    // Queued behind everything on queue A: answered once all before it ran.
    ftest::CallbackEvent parse(const std::string& url) {
        int id = WorkImplement::instance()->parseUtubedlUrl(url, "");
        EXPECT_TRUE(ftx::waitForAnswer(id, 60000)) << logText();
        return ftx::answerFor(id);
    }
    std::string logText() { return ftest::exists(log) ? ftest::readFile(log) : ""; }
    bool logged(const std::string& line) { return logText().find(line + "\r\n") != std::string::npos; }
    std::string q(const std::string& name) const { return data.quenby() + name; }
    // Lays out a data folder as a finished update leaves it, with the published version file.
    void layInstalled() {
        data.layRuntime();
        boost::filesystem::create_directories(data.scripts());
        ftu::makeZip(dir / "t.zip", tavolin(1).entries);
        ftu::makeZip(dir / "y.zip", youtubeDl(1).entries);
        ASSERT_TRUE(YoutubeDlUpdateTask::unzip(dir / "t.zip", data.scripts()));
        ASSERT_TRUE(YoutubeDlUpdateTask::unzip(dir / "y.zip", data.scripts()));
        boost::filesystem::copy_file(web + "/youtube-dl/version.json", q("version3.json"));
        ftest::writeFile(q("cacert.pem"), ftest::readFile(server.caFile()));
    }
    // No download left a file of its own behind in the data folder.
    void expectNoLeftovers() {
        for (boost::filesystem::recursive_directory_iterator it(data.quenby()), end; it != end; ++it) {
            if (boost::filesystem::is_symlink(it->symlink_status())) it.disable_recursion_pending();
            const std::string p = it->path().string();
            EXPECT_FALSE(boost::algorithm::ends_with(p, ".part") || boost::algorithm::ends_with(p, ".sig") ||
                         boost::algorithm::ends_with(p, ".zip"))
                << p;
        }
    }
};

TEST(Updater, FreshInstallThenASecondCheckFetchesNothingNew) {
    Site site;
    site.publish(Site::tavolin(3), Site::youtubeDl(5));
    site.publishRuntime();
    site.update();

    EXPECT_EQ(ftest::readFile(site.q("cacert.pem")), ftest::readFile(site.server.caFile()));
    EXPECT_TRUE(fileExists(site.q("python3/lib/os.py")));
    EXPECT_NE(ftest::readFile(site.q("youtubedl3/tavolin.py")).find("TAG = 'v1'"), std::string::npos);
    EXPECT_TRUE(fileExists(site.q("youtubedl3/jsonformat/__init__.py")));
    EXPECT_TRUE(fileExists(site.q("youtubedl3/youtube_dl/__init__.py")));
    EXPECT_FALSE(ftest::exists(site.q("tmp_youtubedl3")));
    EXPECT_FALSE(ftest::exists(site.q("version_check3.json")));
    EXPECT_EQ(ftest::readFile(site.q("version3.json")), ftest::readFile(site.web + "/youtube-dl/version.json"));
    site.expectNoLeftovers();
    EXPECT_TRUE(YoutubePythonTask::pythonStarted());
    EXPECT_EQ(site.parse("len:25").code, FT_EXTRACT_OK);  // the installed module answers
    for (const auto& r : site.server.requests()) EXPECT_TRUE(r.tls) << r.path;

    // The same process again: bundle and runtime are in place, both packages are known.
    site.server.clearLog();
    RunPythonManage::checkUpdateYoutbueDl(site.data.root);
    EXPECT_EQ(site.parse("len:26").code, FT_EXTRACT_OK);
    EXPECT_TRUE(site.server.requests().empty());
    EXPECT_TRUE(site.logged("zipfile exgist: " + site.q("python3.zip") + " "));
}

TEST(Updater, NothingNewLeavesTheInstallationAsItWas) {
    Site site;
    site.publish(Site::tavolin(3), Site::youtubeDl(5));
    site.layInstalled();
    const std::string before = ftest::readFile(site.q("youtubedl3/tavolin.py"));
    site.update();
    EXPECT_EQ(site.fetches("/youtube-dl/version.json"), 1);
    EXPECT_EQ(site.fetches("/youtube-dl/tavolin3.zip") + site.fetches("/youtube-dl/youtube-dl3.zip"), 0);
    EXPECT_EQ(site.fetches("/ca/cacert.pem") + site.fetches("/youtube-dl/python3.zip"), 0);
    EXPECT_TRUE(site.logged("no new version script to update"));
    EXPECT_FALSE(ftest::exists(site.q("version_check3.json")));
    EXPECT_EQ(ftest::readFile(site.q("youtubedl3/tavolin.py")), before);
    EXPECT_EQ(site.parse("len:25").code, FT_EXTRACT_OK);
}

TEST(Updater, NewerVersionOfOnePackageReplacesOnlyThatOne) {
    Site site;
    site.publish(Site::tavolin(3), Site::youtubeDl(5));
    site.layInstalled();
    ftest::writeFile(site.q("youtubedl3/youtube_dl/__init__.py"), "# local\n");
    site.publish(Site::tavolin(4, "v2"), Site::youtubeDl(5));
    site.update();
    EXPECT_EQ(site.fetches("/youtube-dl/tavolin3.zip"), 1);
    EXPECT_EQ(site.fetches("/youtube-dl/youtube-dl3.zip"), 0);
    EXPECT_NE(ftest::readFile(site.q("youtubedl3/tavolin.py")).find("TAG = 'v2'"), std::string::npos);
    EXPECT_EQ(ftest::readFile(site.q("youtubedl3/youtube_dl/__init__.py")), "# local\n");
    EXPECT_EQ(ftest::readFile(site.q("version3.json")), ftest::readFile(site.web + "/youtube-dl/version.json"));
    site.expectNoLeftovers();
}

// A lower version on the server installs nothing, unless the package's mark is missing.
TEST(Updater, LowerServerVersionIsFetchedOnlyWithoutItsMark) {
    Site site;
    site.publish(Site::tavolin(3), Site::youtubeDl(5));
    site.layInstalled();
    site.publish(Site::tavolin(2, "old"), Site::youtubeDl(5));
    site.update();
    EXPECT_EQ(site.fetches("/youtube-dl/tavolin3.zip"), 0);
    EXPECT_TRUE(site.logged("no new version script to update"));
}

TEST(Updater, MissingMarkFetchesThePackageAgain) {
    Site site;
    site.publish(Site::tavolin(3), Site::youtubeDl(5));
    site.layInstalled();
    site.publish(Site::tavolin(2, "old"), Site::youtubeDl(5));
    boost::filesystem::remove(site.q("youtubedl3/jsonformat/__init__.py"));
    site.update();
    EXPECT_EQ(site.fetches("/youtube-dl/tavolin3.zip"), 1);
    EXPECT_EQ(site.fetches("/youtube-dl/youtube-dl3.zip"), 0);
    EXPECT_NE(ftest::readFile(site.q("youtubedl3/tavolin.py")).find("TAG = 'old'"), std::string::npos);
    EXPECT_TRUE(fileExists(site.q("youtubedl3/jsonformat/__init__.py")));
}

// One package that cannot be had: nothing is promoted, the old version file stays, and the
// failed archive leaves no file (a 404's error page is not kept as the archive).
struct Breakage {
    const char* what;
    void (*breakIt)(Site&);
};

const Breakage kBreakages[] = {
    {"archive404", [](Site& s) { s.server.route("/youtube-dl/youtube-dl3.zip", ftest::Reply().status(404)); }},
    {"signature404", [](Site& s) { s.server.route("/youtube-dl/youtube-dl3.zip.sig", ftest::Reply().status(404)); }},
    {"wrongKey", [](Site& s) {
         ftu::KeyPair other = ftu::makeKeyPair(s.dir.path(), "other");
         ftu::sign(other.key, s.web + "/youtube-dl/youtube-dl3.zip");
     }},
    {"nameNotBare", [](Site& s) {
         std::string v = ftest::readFile(s.web + "/youtube-dl/version.json");
         boost::algorithm::replace_first(v, "\"youtube-dl3.zip\"", "\"../youtube-dl3.zip\"");
         ftest::writeFile(s.web + "/youtube-dl/version.json", v);
     }},
    {"urlNotHttps", [](Site& s) {
         std::string v = ftest::readFile(s.web + "/youtube-dl/version.json");
         boost::algorithm::replace_first(v, s.server.httpsUrl("/youtube-dl/youtube-dl3.zip"),
                                         s.server.httpUrl("/youtube-dl/youtube-dl3.zip"));
         ftest::writeFile(s.web + "/youtube-dl/version.json", v);
     }},
};

class UpdaterPackageFailing : public testing::TestWithParam<int> {};

TEST_P(UpdaterPackageFailing, PromotesNothing) {
    Site site;
    site.publish(Site::tavolin(3), Site::youtubeDl(5));
    kBreakages[GetParam()].breakIt(site);
    site.update();
    EXPECT_TRUE(site.logged("download Youtubedl script failed!")) << site.logText();
    EXPECT_FALSE(ftest::exists(site.q("youtubedl3/tavolin.py")));
    EXPECT_FALSE(ftest::exists(site.q("youtubedl3/youtube_dl")));
    EXPECT_TRUE(fileExists(site.q("tmp_youtubedl3/tavolin.py")));  // staged, waiting for the other
    EXPECT_FALSE(ftest::exists(site.q("version3.json")));
    EXPECT_TRUE(fileExists(site.q("version_check3.json")));
    EXPECT_EQ(site.fetches("/youtube-dl/tavolin3.zip"), 1);
    site.expectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdaterPackageFailing, testing::Range(0, int(sizeof kBreakages / sizeof kBreakages[0])),
                         [](const testing::TestParamInfo<int>& i) { return std::string(kBreakages[i.param].what); });

// The size cap still guards what the updater downloads: a signed package archive that
// declares more than it is not unpacked, and nothing is promoted.
TEST(Updater, PackageArchiveOverTheSizeCapIsNotUnpacked) {
    Site site;
    site.publish(Site::tavolin(3), Site::youtubeDl(5));
    ftu::makeZip(site.web + "/youtube-dl/youtube-dl3.zip",
                 {{"youtube_dl/", "", true}, {"youtube_dl/__init__.py", "", false, 1000}}, false,
                 {ftu::Corrupt{"youtube_dl/__init__.py", "size"}});
    ftu::sign(site.keys.key, site.web + "/youtube-dl/youtube-dl3.zip");
    site.route();
    site.update();
    EXPECT_NE(site.logText().find("archive larger than the cap"), std::string::npos) << site.logText();
    EXPECT_FALSE(ftest::exists(site.q("tmp_youtubedl3/youtube_dl")));
    EXPECT_FALSE(ftest::exists(site.q("youtubedl3/youtube_dl")));
    EXPECT_FALSE(ftest::exists(site.q("version3.json")));
}

TEST(Updater, BadlySignedRuntimeIsNotInstalled) {
    Site site;
    site.publish(Site::tavolin(3), Site::youtubeDl(5));
    site.publishRuntime();
    ftu::KeyPair other = ftu::makeKeyPair(site.dir.path(), "other");
    ftu::sign(other.key, site.web + "/youtube-dl/python3.zip");
    site.update();
    EXPECT_TRUE(site.logged("download python3.zip failed!"));
    EXPECT_FALSE(ftest::exists(site.q("python3")));
    EXPECT_FALSE(ftest::exists(site.q("python3.zip")));
    EXPECT_FALSE(YoutubePythonTask::pythonStarted());
    EXPECT_NE(site.logText().find("bad signature"), std::string::npos);
}

TEST(Updater, WithoutPublicKeyNoArchiveIsInstalled) {
    Site site(false);
    site.publish(Site::tavolin(3), Site::youtubeDl(5));
    site.publishRuntime();
    site.update();
    EXPECT_TRUE(fileExists(site.q("cacert.pem")));  // the bundle comes over verified TLS
    EXPECT_FALSE(ftest::exists(site.q("python3")));
    EXPECT_FALSE(ftest::exists(site.q("youtubedl3/tavolin.py")));
    EXPECT_EQ(site.fetches("/youtube-dl/python3.zip") + site.fetches("/youtube-dl/tavolin3.zip"), 0);
    EXPECT_NE(site.logText().find("no update public key (FERROTUNE_UPDATE_PUBKEY)"), std::string::npos);
}

// Nothing on the server: each download logs its failure and leaves nothing at its target.
TEST(Updater, FailedDownloadsLeaveNoFiles) {
    Site site;
    site.update();
    for (const char* line : {"download cacert failed!", "download python3.zip failed!", "download version.json failed!"})
        EXPECT_TRUE(site.logged(line)) << line;
    for (const char* name : {"cacert.pem", "python3.zip", "python3", "version_check3.json", "version3.json"})
        EXPECT_FALSE(ftest::exists(site.q(name))) << name;
    EXPECT_TRUE(site.logged("python not found: , error: system:0 "));
}

TEST(Updater, ShippedRuntimeArchiveIsInstalledWithoutDownload) {
    Site site;
    site.publish(Site::tavolin(3), Site::youtubeDl(5));
    const std::string app = site.dir / "app";
    boost::filesystem::create_directories(app);
    boost::filesystem::copy_file(ftx::pyruntimeDir() + "/python3.zip", app + "/python3.zip");
    site.update(site.data.root + "\"" + app + "/python3.zip");
    EXPECT_EQ(site.fetches("/youtube-dl/python3.zip"), 0);
    EXPECT_EQ(site.fetches("/ca/cacert.pem"), 1);  // none beside the shipped archive
    EXPECT_TRUE(fileExists(site.q("python3/lib/os.py")));
    EXPECT_FALSE(ftest::exists(site.q("python3.zip")));
    EXPECT_TRUE(fileExists(app + "/python3.zip"));
    EXPECT_TRUE(site.logged("copy python soruce: " + app + "/python3.zip"));
    EXPECT_EQ(site.parse("len:25").code, FT_EXTRACT_OK);
}

// A runtime archive whose entries leave "python3/" is not unpacked, and nothing is started.
TEST(Updater, RuntimeArchiveUnpacksOnlyItsFolder) {
    Site site;
    const std::string app = site.dir / "app";
    boost::filesystem::create_directories(app);
    ftu::makeZip(app + "/python3.zip", {{"python3/", "", true}, {"python3/lib/", "", true},
                                        {"python3/lib/os.py", "x = 1\n"}, {"version3.json", "{}"}});
    site.update(site.data.root + "\"" + app + "/python3.zip");
    EXPECT_FALSE(ftest::exists(site.q("version3.json")));
    EXPECT_FALSE(ftest::exists(site.q("python3")));
    EXPECT_TRUE(fileExists(site.q("python3.zip")));  // stays for the next start
    EXPECT_FALSE(YoutubePythonTask::pythonStarted());
}

// A runtime archive that waits while the runtime of this process runs: the running runtime
// is left alone, the archive waits for the next start.
TEST(Updater, RunningRuntimeIsNeverReplaced) {
    Site site;
    site.publish(Site::tavolin(3), Site::youtubeDl(5));
    site.layInstalled();
    site.update();
    ASSERT_TRUE(YoutubePythonTask::pythonStarted());
    ftest::writeFile(site.q("python3.zip"), "waiting");
    RunPythonManage::checkUpdateYoutbueDl(site.data.root);
    EXPECT_EQ(site.parse("len:25").code, FT_EXTRACT_OK);
    EXPECT_TRUE(boost::filesystem::is_symlink(site.q("python3")));
    EXPECT_TRUE(fileExists(site.q("python3/lib/os.py")));
    EXPECT_EQ(ftest::readFile(site.q("python3.zip")), "waiting");
}

}  // namespace
