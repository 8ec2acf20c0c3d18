// The extractor manager's paths and CA bundle rules, without the Python runtime.
#include <gtest/gtest.h>

#include "ExtractorTestSupport.h"
#include "support/Wait.h"
#include "extractor/RunPythonManage.h"
#include "interface/EngineParts.h"

namespace {

TEST(RunPythonManagePaths, SplitsRootAndRuntimeArchive) {
    ftx::DataRoot tmp;
    struct C {
        std::string arg;
        std::string root;
        std::string zip;
    } cases[] = {
        {tmp.root + "/d", tmp.root + "/d/.quenby/", ""},
        {tmp.root + "/d/", tmp.root + "/d/.quenby/", ""},
        {tmp.root + "/e\"/app/rt/python3.zip", tmp.root + "/e/.quenby/", "/app/rt/python3.zip"},
        {tmp.root + "/f\"python3.zip", tmp.root + "/f/.quenby/", "python3.zip"},
        {tmp.root + "/g\"a\"b", tmp.root + "/g\"a\"b/.quenby/", "python3.zip"},
        {tmp.root + "\\win\\root", tmp.root + "\\win\\root/.quenby/", "python3.zip"},
    };
    fs::create_directories(tmp.root + "/d");
    auto m = RunPythonManage::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        m->setPaths(c.arg);
        EXPECT_EQ(m->rootDirectory(), c.root);
        EXPECT_EQ(m->pythonZip(), c.zip);
    }
    // The data folder itself is created (one level) when its parent exists.
    m->setPaths(tmp.root + "/d");
    EXPECT_TRUE(fs::is_directory(tmp.root + "/d/.quenby"));
    EXPECT_TRUE(fs::is_directory(m->resultsDir()));
    EXPECT_EQ(m->scriptsDir(), m->rootDirectory() + "youtubedl3/");
    EXPECT_EQ(m->tmpScriptsDir(), m->rootDirectory() + "tmp_youtubedl3/");
}

TEST(RunPythonManagePaths, BeforeSetPathsFoldersAreRelative) {
    auto m = RunPythonManage::instance();
    EXPECT_EQ(m->rootDirectory(), "");
    EXPECT_EQ(m->caBundlePath(), "");
    // The runtime can not start without a data folder, and start-up is not attempted.
    EXPECT_EQ(m->scriptsDir(), "youtubedl3/");
    boost::system::error_code ec;
    fs::remove("youtubedl3", ec);
}

TEST(RunPythonManageCa, OnlyNonEmptyRegularFilesCount) {
    ftx::DataRoot tmp;
    fs::create_directories(tmp.root + "/app");
    auto m = RunPythonManage::instance();
    m->setPaths(tmp.root + "/data\"" + tmp.root + "/app/python3.zip");
    const std::string shipped = tmp.root + "/app/cacert.pem";
    const std::string dataCa = m->rootDirectory() + "cacert.pem";

    // Nothing anywhere: the data folder's bundle becomes the path, and it is missing.
    EXPECT_FALSE(m->checkCaBundle());
    EXPECT_EQ(m->caBundlePath(), "");

    // A folder at the data folder's path is no bundle; nor is an empty file.
    fs::create_directories(dataCa);
    EXPECT_FALSE(m->checkCaBundle());
    fs::remove(dataCa);
    ftx::writeFile(dataCa, "");
    EXPECT_FALSE(m->checkCaBundle());
    EXPECT_EQ(m->caBundlePath(), "");
    ftx::writeFile(dataCa, "-----BEGIN CERTIFICATE-----\n");
    EXPECT_TRUE(m->checkCaBundle());
    EXPECT_EQ(m->caBundlePath(), dataCa);
    EXPECT_EQ(EngineParts::get().caBundlePath(), dataCa);

    // The bundle beside the host's runtime archive wins when it is usable.
    m->setPaths(tmp.root + "/data\"" + tmp.root + "/app/python3.zip");
    fs::create_directories(shipped);
    EXPECT_TRUE(m->checkCaBundle());  // falls back to the data folder's usable bundle
    EXPECT_EQ(m->caBundlePath(), dataCa);
    fs::remove(shipped);
    ftx::writeFile(shipped, "pem");
    m->setPaths(tmp.root + "/data\"" + tmp.root + "/app/python3.zip");
    EXPECT_EQ(m->caBundlePath(), shipped);
    EXPECT_TRUE(m->checkCaBundle());
    EXPECT_EQ(m->caBundlePath(), shipped);
}

TEST(RunPythonManageStart, EmptyRootLaysOutNothing) {
    ftx::DataRoot tmp;
    ASSERT_EQ(::chdir(tmp.root.c_str()), 0);
    RunPythonManage::checkUpdateYoutbueDl("");
    RunPythonManage::checkUpdateYoutbueDl("\"/x/python3.zip");
    auto m = RunPythonManage::instance();
    EXPECT_EQ(m->rootDirectory(), "");
    EXPECT_FALSE(fs::exists(tmp.root + "/.quenby"));
    EXPECT_FALSE(fs::exists("/.quenby"));
}

TEST(RunPythonManageStart, WithoutRuntimeTasksEndSilentlyAndQueuesOpen) {
    ftx::DataRoot tmp;
    ftx::recorder();
    RunPythonManage::checkUpdateYoutbueDl(tmp.root);
    auto m = RunPythonManage::instance();
    EXPECT_TRUE(fs::is_directory(tmp.quenby()));
    ftest::waitUntil([&] { return m->isRunning(); }, 1000, 10);
    EXPECT_TRUE(m->isRunning());  // the site-list task ran (silently) and opened B and C
    m->addParseTask(5, "https://x/", "");
    m->addSearchTask(6, "kw", "");
    m->addParseDownloadTask(7, "{}", "p");
    ftest::waitUntil([&] { return !m->hasLiveTask(5) && !m->hasLiveTask(6) && !m->hasLiveTask(7); },
                     2000, 10);
    EXPECT_FALSE(m->hasLiveTask(5));
    EXPECT_FALSE(m->hasLiveTask(6));
    EXPECT_FALSE(m->hasLiveTask(7));
    EXPECT_TRUE(ftx::recorder().events().empty());
}

}  // namespace
