// Resume of an HLS download across processes: the host program downloads a VOD stream as
// a child process, the test kills it with SIGKILL in the middle of a segment, and a new
// host process resumes from the record file: only the segments the record does not name
// are fetched, and the output holds every segment once and in order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstdio>

#include "download/hls/M3u8DownloadTask.h"
#include "support/Command.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"
#include "support/Wait.h"
#include "tests/hls/HlsTestMedia.h"

using ftest::Reply;
using namespace hlstest;

namespace {

pid_t startHost(const std::string& url, const std::string& out) {
    return ftest::startHostProgram({"download", url, out, "--flags", std::to_string(FT_FLAG_HLS)});
}

TEST(HlsResumeAfterKill, OnlyUnrecordedSegmentsAreFetched) {
    ASSERT_FALSE(segmentDir().empty());
    ftest::TestServer srv;
    ftest::ScratchDir dir;
    auto uris = routeSegments(srv, "/k/", kSegments);
    // Segment 3 stalls on its first request: the kill comes while it is being fetched.
    srv.route("/k/seg03.ts", std::vector<Reply>{Reply().bodyFile(segFile(3)).stall(60000, 2000),
                                                Reply().bodyFile(segFile(3))});
    srv.route("/k/index.m3u8", playlist(uris, "vod"));
    const std::string out = dir / "killed.mp4";
    const std::string record = M3u8DownloadTask::tempFolderFor(out) + md5hex(out, ".rec");

    pid_t pid = startHost(srv.httpUrl("/k/index.m3u8"), out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ftest::waitUntil([&] { return srv.stats("/k/seg03.ts").active == 1; }, 30000));
    kill(pid, SIGKILL);
    EXPECT_EQ(ftest::waitChild(pid, 10000), 128 + SIGKILL);
    std::string want;
    for (int i = 0; i < 3; ++i) want += recordLine(srv, uris[i]);
    EXPECT_EQ(ftest::readFile(record), want);

    srv.clearLog();
    pid = startHost(srv.httpUrl("/k/index.m3u8"), out);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ftest::waitChild(pid, 60000), 0);
    for (int i = 0; i < kSegments; ++i) EXPECT_EQ(getCount(srv, uris[i]), i < 3 ? 0 : 1) << uris[i];
    EXPECT_EQ(keyRuns(out), framesOfRange(0, kSegments));
    EXPECT_FALSE(boost::filesystem::exists(dir / "killed"));
}

// A file that stood at the save path survives a kill before the download joined anything,
// and is replaced by the resumed download's output.
TEST(HlsResumeAfterKill, AKillBeforeTheFirstJoinLeavesTheOldFile) {
    ASSERT_FALSE(segmentDir().empty());
    ftest::TestServer srv;
    ftest::ScratchDir dir;
    auto uris = routeSegments(srv, "/o/", 3);
    srv.route("/o/seg00.ts", std::vector<Reply>{Reply().bodyFile(segFile(0)).stall(60000, 2000),
                                                Reply().bodyFile(segFile(0))});
    srv.route("/o/index.m3u8", playlist(uris, "vod"));
    const std::string out = dir / "old.mp4";
    const std::string mine = ftest::pattern(0, 200000);
    ftest::writeFile(out, mine);

    pid_t pid = startHost(srv.httpUrl("/o/index.m3u8"), out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ftest::waitUntil([&] { return srv.stats("/o/seg00.ts").active == 1; }, 30000));
    kill(pid, SIGKILL);
    EXPECT_EQ(ftest::waitChild(pid, 10000), 128 + SIGKILL);
    EXPECT_EQ(ftest::readFile(out), mine);

    pid = startHost(srv.httpUrl("/o/index.m3u8"), out);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ftest::waitChild(pid, 60000), 0);
    EXPECT_EQ(keyRuns(out), framesOfRange(0, 3));
    EXPECT_FALSE(boost::filesystem::exists(dir / "old"));
}

}  // namespace
