// HLS and DASH downloads whose save path has no extension: the segments' temporary folder
// never takes the output's name, the join writes the container its input came in, and the
// download ends done with a playable file at the save path and no folder left behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

#include "download/DownloadManage.h"
#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "media/media_test_util.h"
#include "support/CallbackRecorder.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"
#include "tests/hls/HlsTestMedia.h"

using ftest::CallbackEvent;
using ftest::Reply;
namespace fs = boost::filesystem;

namespace {

// A small SegmentList DASH stream (240p video and audio), made once per build tree.
std::string dashDir() {
    static const std::string dir = [] {
        const std::string root = std::string(FT_BINARY_DIR) + "/join-names-dash";
        if (fs::exists(root + "/ready")) return root;
        const std::string tmp = root + ".tmp." + std::to_string(getpid());
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        if (!mt::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                        "-t 3 -c:v libx264 -pix_fmt yuv420p -g 25 -sc_threshold 0 -c:a aac -seg_duration 1 "
                        "-use_template 0 -use_timeline 0 -adaptation_sets 'id=0,streams=v id=1,streams=a' -f dash " +
                        mt::q(tmp + "/s.mpd")))
            return std::string();
        ftest::writeFile(tmp + "/ready", "1");
        boost::system::error_code ec;
        fs::rename(tmp, root, ec);
        if (ec) fs::remove_all(tmp, ec);  // another process was first
        return root;
    }();
    return dir;
}

struct Case {
    const char* name;
    int flags;
    const char* container;  // ffprobe's format_name of the output
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JoinOutputNames : public ::testing::TestWithParam<Case> {};

TEST_P(JoinOutputNames, ASavePathWithoutExtensionGetsAJoinedFileOfTheInputsContainer) {
    const Case& c = GetParam();
    ftest::CallbackRecorder& rec = ftest::CallbackRecorder::install();
    WorkImplement::instance();
    ftest::TestServer srv;
    ftest::ScratchDir dir;
    std::string url;
    if (c.flags & FT_FLAG_HLS) {
        ASSERT_FALSE(hlstest::segmentDir().empty()) << "ffmpeg could not make the test segments";
        const auto uris = hlstest::routeSegments(srv, "/h/", 3);
        srv.route("/h/index.m3u8", hlstest::playlist(uris, "vod"));
        url = srv.httpUrl("/h/index.m3u8");
    } else {
        const std::string media = dashDir();
        ASSERT_FALSE(media.empty()) << "ffmpeg could not make the DASH media";
        for (auto& e : fs::directory_iterator(media))
            srv.route("/d/" + e.path().filename().string(), Reply().bodyFile(e.path().string()));
        url = srv.httpUrl("/d/s.mpd");
    }
    const std::string save = dir / "movie";
    const int id = downloadFile(url.c_str(), save.c_str(), false, c.flags, 240, "");
    // Done, or a failure report (a begin code other than success, with size -1 or a total).
    const bool ended = rec.waitFor(
        [&](const std::vector<CallbackEvent>& ev) {
            for (auto& e : ev) {
                if (e.id != id) continue;
                if (ftest::CallbackRecorder::isWholeTask(e)) return true;
                if (e.kind == CallbackEvent::Begin && e.status != FT_BEGIN_OK) return true;
            }
            return false;
        },
        60000);
    ASSERT_TRUE(ended) << "no end reported";
    for (int code : rec.beginStatuses(id)) EXPECT_EQ(FT_BEGIN_OK, code);
    EXPECT_EQ(1, rec.wholeDones(id));

    ASSERT_TRUE(fs::is_regular_file(save)) << "no joined file at the save path";
    const Json::Value p = mt::probe(save);
    EXPECT_EQ(c.container, p["format"]["format_name"].asString());
    EXPECT_EQ("h264", mt::streamOf(p, "video")["codec_name"].asString());
    EXPECT_GT(mt::num(p["format"]["duration"]), 1.0);
    // Nothing else beside it but the DASH audio output.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    if (c.flags & FT_FLAG_HLS)
        EXPECT_EQ(std::vector<std::string>{"movie"}, left);
    else
        EXPECT_EQ((std::vector<std::string>{"movie", "movie.m4a"}), left);
    EXPECT_TRUE(ftest::waitUntil([] { return DownloadManage::instance()->taskCount() == 0; }, 5000));
}

// HLS with bit 1 of the flags keeps the save path's name (before: 3009); DASH's video join
// always does (before: its segment folder took the name, and the join failed with 3012).
INSTANTIATE_TEST_SUITE_P(Kinds, JoinOutputNames,
                         ::testing::Values(Case{"HlsKeepingTheName", FT_FLAG_HLS | FT_FLAG_MERGE, "mpegts"},
                                           Case{"Dash", FT_FLAG_DASH, "mov,mp4,m4a,3gp,3g2,mj2"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
