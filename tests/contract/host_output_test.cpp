// What the host program prints: its standard output holds its own lines only (the library's
// FFmpeg chatter never reaches it), a failure names its cause (the library's lines that say
// why, the path and the system's reason), the DASH height it picks is said, and `tags`
// refuses what the tag writer would damage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface/ferrotune_values.h"
#include "media/media_test_util.h"
#include "support/HostProcess.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"

namespace {

const int kExitWait = 120000;

struct HostRun {
    int rc;
    std::string out, err;
};

HostRun host(const std::vector<std::string>& args) {
    ftest::HostProcess p(args);
    HostRun r;
    r.rc = p.wait(kExitWait);
    r.out = p.output();
    r.err = p.error();
    return r;
}

std::string av(const ftest::ScratchDir& dir) {
    const std::string path = dir / "av.mp4";
    if (!ftest::exists(path))
        mt::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 "
                   "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " + mt::q(path));
    return path;
}

// Downloads whose end step runs FFmpeg (the mp3 conversion, the merge): the library's lines
// of it ("ret:0 got_packet:1" per frame, "Output #0", "[aac] Qavg") stay off both outputs.
TEST(HostOutput, AnEndStepsChatterStaysOffTheOutputs) {
    ftest::ScratchDir media;
    const std::string src = av(media);
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(src) + " -map 0:v -c copy " + mt::q(media / "v.mp4")));
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(src) + " -map 0:a -c copy " + mt::q(media / "a.m4a")));
    ftest::TestServer srv;
    srv.serveFolder(media.path(), "/m/");
    ftest::ScratchDir dir;
    struct Case {
        std::string urls, saves;
        int flags;
        std::vector<std::string> codecs;  // of the result
    } cases[] = {
        {srv.httpUrl("/m/av.mp4"), dir / "song.mp4", FT_FLAG_SEGMENTED | FT_FLAG_MP3, {"mp3"}},
        {srv.httpUrl("/m/v.mp4") + ";" + srv.httpUrl("/m/a.m4a"), dir / "clip.mp4;" + (dir / "clip.m4a"),
         FT_FLAG_SEGMENTED | FT_FLAG_MERGE, {"h264", "aac"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const HostRun r = host({"download", c.urls, c.saves, "--flags", std::to_string(c.flags)});
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
        for (const char* chatter : {"ret:", "got_packet", "Output #0", "Qavg", "Stream #0"}) {
            EXPECT_EQ(r.out.find(chatter), std::string::npos) << chatter << " in\n" << r.out;
            EXPECT_EQ(r.err.find(chatter), std::string::npos) << chatter << " in\n" << r.err;
        }
        const Json::Value p = mt::probe(c.saves.substr(0, c.saves.find(';')));
        std::vector<std::string> codecs;
        for (const auto& s : p["streams"]) codecs.push_back(s["codec_name"].asString());
        EXPECT_EQ(codecs, c.codecs);
    }
}

// Each failure says why: the library's own line naming the cause, with the path and the
// system's reason where a file is the cause.
TEST(HostOutput, AFailureNamesItsCause) {
    ftest::ScratchDir media;
    const std::string src = av(media);
    ftest::writeFile(media / "dash/.made", "");
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(src) + " -map 0:v -c:v libx264 -pix_fmt yuv420p -s:v 960x720 -g 25 "
                           "-sc_threshold 0 -seg_duration 1 -use_template 0 -use_timeline 0 -f dash " +
                           mt::q(media / "dash/list.mpd")));
    ftest::TestServer srv;
    srv.route("/file.bin", ftest::Reply().size(300000));
    srv.serveFolder(media.path(), "/m/");
    ftest::ScratchDir dir;
    ftest::writeFile(dir / "junk.mp4", "not media");
    ftest::writeFile(dir / "junk.m4a", "not media");
    const std::string url = srv.httpUrl("/file.bin");
    const std::string segmented = std::to_string(FT_FLAG_SEGMENTED);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said;  // each in the message
    } cases[] = {
        {{"download", url, dir / "none/f.bin"}, {"download failed", dir / "none/f.bin", "No such file or directory"}},
        {{"download", url, "/dev/full"}, {"download failed", "/dev/full", "No space left on device"}},
        {{"download", url, dir / "none/f.bin", "--single"}, {"98", dir / "none/f.bin", "No such file or directory"}},
        {{"download", url, "/dev/full", "--single"}, {"download failed", "/dev/full", "No space left on device"}},
        {{"download", srv.httpUrl("/m/dash/list.mpd"), dir / "d.mp4", "--flags", std::to_string(FT_FLAG_DASH),
          "--bitrate", "128"},
         {"3012", "no video Representation of height 128"}},
        {{"merge", dir / "junk.mp4", dir / "junk.m4a"}, {"merge failed", "junk.m4a", "Invalid data"}},
        {{"convert-mp3", dir / "junk.mp4"}, {"convert failed", "Invalid data"}},
        {{"lyrics", dir / "none.vtt"}, {"lyrics failed", dir / "none.vtt"}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const HostRun r = host(c.args);
        EXPECT_EQ(r.rc, 1) << r.out << r.err;
        for (const std::string& s : c.said) {
            EXPECT_NE(r.err.find(s), std::string::npos) << s << " not in\n" << r.err;
        }
        EXPECT_EQ(r.err.find("logged no reason"), std::string::npos) << r.err;
    }
}

// A DASH download without --bitrate takes the 720-line video and says so.
TEST(HostOutput, ADashDownloadWithoutAHeightTakes720AndSaysSo) {
    ftest::ScratchDir media;
    const std::string src = av(media);
    ftest::writeFile(media / "dash/.made", "");
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(src) + " -map 0:v -map 0:v -map 0:a -c:v libx264 -pix_fmt yuv420p "
                           "-s:v:0 480x360 -s:v:1 960x720 -c:a aac -g 25 -sc_threshold 0 -seg_duration 1 "
                           "-use_template 0 -use_timeline 0 -adaptation_sets 'id=0,streams=v id=1,streams=a' "
                           "-f dash " + mt::q(media / "dash/list.mpd")));
    ftest::TestServer srv;
    srv.serveFolder(media.path(), "/m/");
    ftest::ScratchDir dir;
    const HostRun r = host({"download", srv.httpUrl("/m/dash/list.mpd"), dir / "d.mp4", "--flags", std::to_string(FT_FLAG_DASH)});
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("height 720"), std::string::npos) << r.err;
    EXPECT_EQ(mt::streamOf(mt::probe(dir / "d.mp4"), "video")["height"].asInt(), 720);
}

// `tags` rewrites an audio file; a file with video (which the writer drops) only when asked,
// and only a JSON object.
TEST(HostOutput, TagsRefuseVideoUnlessAskedAndTextThatIsNoObject) {
    ftest::ScratchDir dir;
    const std::string src = av(dir);
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(src) + " -map 0:a -c copy " + mt::q(dir / "a.m4a")));
    const std::string withVideo = dir / "keep.mp4";
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(src) + " -c copy " + mt::q(withVideo)));
    const std::string before = ftest::readFile(withVideo);
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string said;
    } cases[] = {
        {{"tags", withVideo, "{\"title\": \"x\"}"}, 1, "--drop-video"},
        {{"tags", dir / "a.m4a", "[\"title\", \"x\"]"}, 2, "not a JSON object"},
        {{"tags", dir / "a.m4a", "title=x"}, 2, "not a JSON object"},
        {{"tags", dir / "a.m4a", "{\"title\": \"x\"} {}"}, 2, "not a JSON object"},
        {{"tags", dir / "a.m4a", "\"x\""}, 2, "not a JSON object"},
        {{"tags", dir / "a.m4a", "{\"title\": \"Hi\"}"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const HostRun r = host(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        if (!c.said.empty()) {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(ftest::readFile(withVideo), before) << "a refused file was changed";
    EXPECT_EQ(mt::probe(dir / "a.m4a")["format"]["tags"]["title"].asString(), "Hi");
    // Asked to go on: the tags are written and the video goes, as said.
    const HostRun r = host({"tags", withVideo, "{\"title\": \"x\"}", "--drop-video"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(mt::probe(withVideo)["format"]["tags"]["title"].asString(), "x");
    EXPECT_TRUE(mt::streamOf(mt::probe(withVideo), "video").isNull());
}

}  // namespace
