// CombineVideo: video of one file and audio of another into one file under the video's name.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <thread>

#include "media/CombineVideo.h"
#include "media/MediaManage.h"
#include "media_test_util.h"

namespace {

// The file has no audio stream of its own, so audio in a merged result must have come from the
// other input.
bool makeVideoOnly(const std::string& out, int seconds) {
    return mt::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -t " + std::to_string(seconds) +
                      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + mt::q(out));
}

// ADTS AAC and an m4a remuxed from it (2 bytes of decoder extra data).
bool makeAdtsAndM4a(const std::string& adts, const std::string& m4a, int seconds) {
    // The second command runs only when the first succeeded, and it copies the AAC frames, so the
    // two files differ in container and not in sound. The sine source is mono, which lets a test
    // tell a re-encoded track by its channel count.
    return mt::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -t " + std::to_string(seconds) +
                      " -c:a aac " + mt::q(adts)) &&
           mt::ffmpeg("-i " + mt::q(adts) + " -c copy " + mt::q(m4a));
}

// Counts the packets of the first stream of the given type, using the probe's stream index as the
// key into the packet map. A file with no such stream gives 0.
size_t countOf(const std::string& path, const std::string& type) {
    Json::Value p = mt::probe(path);
    auto pk = mt::packets(path);
    for (const auto& s : p["streams"])
        if (s["codec_type"].asString() == type) return pk[s["index"].asInt()].size();
    return 0;
}

}  // namespace

TEST(CombineVideo, ConvertsShortExtraDataAacAndReplacesTheVideo) {
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string v = dir / "v.mp4", adts = dir / "a.aac", a = dir / "a.m4a";
    ASSERT_TRUE(makeVideoOnly(v, 3));
    ASSERT_TRUE(makeAdtsAndM4a(adts, a, 3));
    const size_t videoPackets = countOf(v, "video");
    const std::string videoMd5 = mt::streamMd5(v, "0:v:0");
    // Taken before the run, which removes a. The check further down accepts from 0.001 s less than
    // this length to one 1024-sample frame more: its middle lies 512 / 44100 above and its
    // tolerance is 512 / 44100 plus 0.001, so about 0.024 s over is the limit.
    const double audioSeconds = mt::decodedSeconds(a);

    auto job = boost::make_shared<CombineVideo>(v, a, 55);
    job->run();
    EXPECT_TRUE(job->succeeded());
    EXPECT_FALSE(mt::exists(a));              // the given audio is gone
    EXPECT_FALSE(mt::exists(a + ".aac"));     // and so is the AAC step's file
    EXPECT_FALSE(mt::exists(v + ".mp4"));     // the result took the video's name
    Json::Value p = mt::probe(v);
    EXPECT_EQ(mt::streamOf(p, "video")["codec_name"].asString(), "h264");
    EXPECT_EQ(mt::streamOf(p, "audio")["codec_name"].asString(), "aac");
    // The sine input was mono, so two channels show that the track went through the AAC step and
    // was not copied.
    EXPECT_EQ(mt::streamOf(p, "audio")["channels"].asInt(), 2);
    EXPECT_EQ(countOf(v, "video"), videoPackets);
    EXPECT_EQ(mt::streamMd5(v, "0:v:0"), videoMd5);  // video copied, never re-encoded
    // The AAC step writes ADTS, which cannot mark its priming frame: at most one frame more.
    EXPECT_NEAR(mt::decodedSeconds(v), audioSeconds + 512.0 / 44100, 512.0 / 44100 + 0.001);
    for (auto& s : mt::packets(v)) EXPECT_TRUE(mt::strictlyIncreasingDts(s.second));

    // The AAC step reports FT_CONVERT_MP3, then the merge FT_CONVERT_MERGE, then one
    // whole-task done.
    int lastKind = 0;
    // The kinds may repeat but not fall, which relies on FT_CONVERT_MP3 not being greater than
    // FT_CONVERT_MERGE.
    for (auto& e : mt::rec().events(ftest::CallbackEvent::Convert, 55)) {
        EXPECT_GE(e.convertKind, lastKind);
        EXPECT_LE(e.percent, 100);
        lastKind = e.convertKind;
    }
    EXPECT_EQ(lastKind, FT_CONVERT_MERGE);
    EXPECT_EQ(mt::rec().wholeDones(55), 1);
}

TEST(CombineVideo, Mp3AndFullAacAudioAreCopiedByteForByte) {
    ftest::ScratchDir dir;
    struct Row {
        std::string name, args;
    } rows[] = {{"a.mp3", "-c:a libmp3lame"}, {"a.mp4", "-c:a aac"}};
    // The aac row is encoded straight into an mp4, unlike the m4a remuxed from ADTS above, so its
    // frames can be taken as they are. Each row names its own video, such as v-a.mp3.mp4, because
    // both share one folder.
    for (auto& row : rows) {
        const std::string v = dir / ("v-" + row.name + ".mp4"), a = dir / row.name;
        ASSERT_TRUE(makeVideoOnly(v, 2));
        ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=sample_rate=44100 -t 2 " + row.args + " " + mt::q(a)));
        const std::string audioMd5 = mt::streamMd5(a, "0:a:0");
        auto job = boost::make_shared<CombineVideo>(v, a, 1);
        job->run();
        EXPECT_TRUE(job->succeeded()) << row.name;
        EXPECT_FALSE(mt::exists(a + ".aac")) << row.name;
        EXPECT_EQ(mt::streamMd5(v, "0:a:0"), audioMd5) << row.name;
    }
}

TEST(CombineVideo, Vp9OpusWebmAndRatesAacRefuses) {
    ftest::ScratchDir dir;
    const std::string v = dir / "v.webm", a = dir / "a.wav";
    // The video brings a 2 second opus track that must be dropped, and the wav below lasts 3
    // seconds, so the final length tells which audio was used and whether it was cut to the video.
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 "
                           "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus " + mt::q(v)));
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=sample_rate=192000 -t 3 " + mt::q(a)));
    const size_t videoPackets = countOf(v, "video");
    auto job = boost::make_shared<CombineVideo>(v, a, 2);
    job->run();
    ASSERT_TRUE(job->succeeded());
    Json::Value p = mt::probe(v);
    EXPECT_EQ(mt::streamOf(p, "video")["codec_name"].asString(), "vp9");
    EXPECT_EQ(mt::streamOf(p, "audio")["codec_name"].asString(), "aac");
    // The AAC encoder goes no higher than 96000 Hz, so the 192000 Hz input is resampled to half
    // its rate.
    EXPECT_EQ(mt::streamOf(p, "audio")["sample_rate"].asString(), "96000");
    // The video's own opus audio is not taken; all of the longer audio file is.
    EXPECT_EQ(p["streams"].size(), 2u);
    EXPECT_EQ(countOf(v, "video"), videoPackets);
    EXPECT_NEAR(mt::decodedSeconds(v), 3.0, 2 * 1024.0 / 96000);
}

TEST(CombineVideo, FilesWithoutTheirStreamFailCleanly) {
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string v = dir / "v.mp4", a = dir / "a.mp3", junk = dir / "junk.bin";
    ASSERT_TRUE(makeVideoOnly(v, 1));
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=sample_rate=44100 -t 1 -c:a libmp3lame " + mt::q(a)));
    ftest::writeFile(junk, std::string(10000, 'z'));
    const std::string vMd5 = mt::fileMd5(v), aMd5 = mt::fileMd5(a);
    // (video, audio): audio given as video, video given as audio, garbage, missing.
    const std::pair<std::string, std::string> cases[] = {
        {a, a}, {v, v}, {junk, a}, {v, junk}, {dir / "none.mp4", a}};
    int id = 300;
    // The same v and a serve several cases, so a case that damaged an input would also upset those
    // after it; the checksums after the loop cover them all. Ids run from 301 to 305, which keeps
    // the callback counts of the cases apart.
    for (auto& c : cases) {
        auto job = boost::make_shared<CombineVideo>(c.first, c.second, ++id);
        job->run();
        EXPECT_FALSE(job->succeeded()) << c.first << " + " << c.second;
        EXPECT_FALSE(mt::exists(c.first + ".mp4"));
        EXPECT_EQ(mt::rec().count(ftest::CallbackEvent::Done, id), 0);
        EXPECT_EQ(mt::converts(id, FT_CONVERT_MERGE), 0);
    }
    EXPECT_EQ(mt::fileMd5(v), vMd5);
    EXPECT_EQ(mt::fileMd5(a), aMd5);
}

TEST(CombineVideo, CancelLeavesBothInputs) {
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string v = dir / "v.mp4", a = dir / "a.mp3";
    // A minute of material gives the cancel time to land while the merge is still running. The mp3
    // is copied without an AAC step, so the progress to wait for is the merge's.
    ASSERT_TRUE(makeVideoOnly(v, 60));
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=sample_rate=44100 -t 60 -c:a libmp3lame " + mt::q(a)));
    const std::string vMd5 = mt::fileMd5(v), aMd5 = mt::fileMd5(a);
    auto job = boost::make_shared<CombineVideo>(v, a, 77);
    std::thread t([&] { job->run(); });
    mt::rec().waitForCount(ftest::CallbackEvent::Convert, 77, 1, 20000, mt::ofConvertKind(FT_CONVERT_MERGE));
    job->setCancel(true);
    t.join();
    EXPECT_FALSE(job->succeeded());
    EXPECT_EQ(mt::stateCount(77, FT_STATE_PAUSED), 1);
    EXPECT_EQ(mt::rec().count(ftest::CallbackEvent::Done, 77), 0);
    EXPECT_EQ(mt::fileMd5(v), vMd5);
    EXPECT_EQ(mt::fileMd5(a), aMd5);
}

TEST(CombineVideo, HostMergeAlwaysCarriesTheCombineId) {
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string v = dir / "v.mp4", a = dir / "a.mp3";
    ASSERT_TRUE(makeVideoOnly(v, 1));
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=sample_rate=44100 -t 1 -c:a libmp3lame " + mt::q(a)));
    EXPECT_EQ(MediaManage::instance()->combineVideo(v, a), FT_COMBINE_ID);
    // The merge may still be going when combineVideo returns its id, so the files are looked at
    // only after the whole-task done has arrived.
    EXPECT_TRUE(mt::rec().waitForCount(ftest::CallbackEvent::Done, FT_COMBINE_ID, 1, 30000, ftest::CallbackRecorder::isWholeTask));
    EXPECT_EQ(mt::rec().wholeDones(FT_COMBINE_ID), 1);
    EXPECT_FALSE(mt::exists(a));
    EXPECT_EQ(mt::streamOf(mt::probe(v), "audio")["codec_name"].asString(), "mp3");
}

TEST(CombineVideo, MatroskaVideoWithReorderedFramesKeepsItsTimeLine) {
    // Matroska stores no decoding times: the first packets of a stream with B-frames come
    // without one, and the merge must still place every frame where it was.
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string v = dir / "v.mkv", a = dir / "a.m4a";
    // Up to three B-frames in a row make the decoding order differ from the display order.
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -t 3 -c:v libx264 -preset medium -bf 3 " + mt::q(v)));
    ASSERT_TRUE(makeAdtsAndM4a(dir / "a.aac", a, 3));
    const std::vector<double> before = mt::ptsTimes(v, "v:0");
    const std::string videoMd5 = mt::streamMd5(v, "0:v:0");
    auto job = boost::make_shared<CombineVideo>(v, a, 66);
    job->run();
    ASSERT_TRUE(job->succeeded());
    EXPECT_EQ(mt::rec().wholeDones(66), 1);
    const std::vector<double> after = mt::ptsTimes(v, "v:0");
    ASSERT_EQ(after.size(), before.size());
    // Times are compared as distances from the first packet, so a shift of the whole stream
    // passes. Frames lie 0.04 s apart: one 0.120 s after the first must stay between 0.119 and
    // 0.121.
    for (size_t i = 1; i < after.size(); ++i)
        ASSERT_NEAR(after[i] - after[0], before[i] - before[0], 0.001) << "packet " << i;
    for (auto& s : mt::packets(v)) EXPECT_TRUE(mt::strictlyIncreasingDts(s.second));
    EXPECT_EQ(mt::streamMd5(v, "0:v:0"), videoMd5);
}
