// MergeVideos: segment joins through appendFile/finish, the queue-driven join and testMerge.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "media/MergeVideos.h"
#include "media_test_util.h"

namespace {

// HLS segments from ffmpeg's hls muxer: one continuous encode cut into 2-second pieces.
std::vector<std::string> makeHls(const ftest::ScratchDir& dir, int seconds, const std::string& source) {
    std::vector<std::string> segs;
    if (!mt::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                    std::to_string(seconds) + " -c:v libx264 -preset veryfast -g 50 -sc_threshold 0 -pix_fmt yuv420p "
                    "-c:a aac -shortest " + mt::q(source)))
        return segs;
    if (!mt::ffmpeg("-i " + mt::q(source) + " -c copy -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename " +
                    mt::q(dir / "seg%03d.ts") + " " + mt::q(dir / "idx.m3u8")))
        return segs;
    for (int i = 0; mt::exists(dir / ("seg" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + ".ts")); ++i)
        segs.push_back(dir / ("seg" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + ".ts"));
    return segs;
}

// Separately encoded mpegts files, each with its own time stamps from the start.
std::vector<std::string> makeSeparateTs(const ftest::ScratchDir& dir, int count) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        const std::string f = dir / ("part" + std::to_string(i) + ".ts");
        if (!mt::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=" +
                        std::to_string(300 + 100 * i) + ":sample_rate=44100 -t 2 -c:v libx264 -preset ultrafast "
                        "-g 25 -pix_fmt yuv420p -c:a aac -shortest " + mt::q(f)))
            return {};
        files.push_back(f);
    }
    return files;
}

size_t total(const std::vector<std::string>& files, int streamIndex) {
    size_t n = 0;
    for (auto& f : files) n += mt::packets(f)[streamIndex].size();
    return n;
}

double mediaSeconds(const std::string& path) {
    Json::Value v = mt::streamOf(mt::probe(path), "video");
    return mt::num(v["duration"]);
}

}  // namespace

TEST(MergeVideos, HlsSegmentsJoinIntoOneMp4WithEveryPacketInOrder) {
    ftest::ScratchDir dir;
    auto segs = makeHls(dir, 7, dir / "src.mp4");
    ASSERT_GE(segs.size(), 3u);
    MergeVideos join(-1, dir / "out.ts", 0);
    EXPECT_FALSE(join.hasMerged());
    for (auto& s : segs) EXPECT_TRUE(join.appendFile(s));
    EXPECT_TRUE(join.hasMerged());
    join.finish();
    EXPECT_FALSE(join.hasMerged());
    EXPECT_TRUE(join.succeeded());
    const std::string out = dir / "out.mp4";
    ASSERT_TRUE(mt::exists(out));
    EXPECT_FALSE(mt::exists(dir / "out.ts"));
    Json::Value p = mt::probe(out);
    EXPECT_EQ(mt::streamOf(p, "video")["codec_name"].asString(), "h264");
    EXPECT_EQ(mt::streamOf(p, "audio")["codec_name"].asString(), "aac");
    auto pk = mt::packets(out);
    auto src = mt::packets(dir / "src.mp4");
    ASSERT_EQ(pk.size(), 2u);
    EXPECT_EQ(pk[0].size(), total(segs, 0));
    EXPECT_EQ(pk[1].size(), total(segs, 1));
    EXPECT_EQ(pk[0].size(), src[0].size());  // no packet dropped
    for (auto& s : pk) EXPECT_TRUE(mt::strictlyIncreasingDts(s.second)) << "stream " << s.first;
    EXPECT_NEAR(mediaSeconds(out), mediaSeconds(dir / "src.mp4"), 0.04);
    // Continuous segments keep their own time line: every packet where the stream had it.
    for (const char* stream : {"v:0", "a:0"}) {
        std::vector<double> expected;
        for (auto& s : segs) {
            auto t = mt::ptsTimes(s, stream);
            expected.insert(expected.end(), t.begin(), t.end());
        }
        auto got = mt::ptsTimes(out, stream);
        ASSERT_EQ(got.size(), expected.size()) << stream;
        for (size_t i = 1; i < got.size(); ++i)
            ASSERT_NEAR(got[i] - got[0], expected[i] - expected[0], 0.0002) << stream << " packet " << i;
    }
    double segAudio = 0;
    for (auto& s : segs) segAudio += mt::decodedSeconds(s);
    EXPECT_NEAR(mt::decodedSeconds(out), segAudio, 1024.0 / 44100);
}

TEST(MergeVideos, SeparatelyEncodedFilesFollowOneAnother) {
    ftest::ScratchDir dir;
    auto files = makeSeparateTs(dir, 3);
    ASSERT_EQ(files.size(), 3u);
    MergeVideos join(-1, dir / "joined.ts", 2);  // bit 1: keep the given name
    for (auto& f : files) EXPECT_TRUE(join.appendFile(f));
    join.finish();
    const std::string out = dir / "joined.ts";
    ASSERT_TRUE(mt::exists(out));
    EXPECT_FALSE(mt::exists(dir / "joined.mp4"));
    EXPECT_EQ(mt::probe(out)["format"]["format_name"].asString(), "mpegts");
    auto pk = mt::packets(out);
    EXPECT_EQ(pk[0].size() + pk[1].size(), total(files, 0) + total(files, 1));
    for (auto& s : pk) EXPECT_TRUE(mt::strictlyIncreasingDts(s.second)) << "stream " << s.first;
    // Each file follows the packets of the one before: the whole spans what they span.
    double sum = 0;
    for (auto& f : files) sum += mt::packetSpan(f);
    EXPECT_NEAR(mt::packetSpan(out), sum, 0.04);
}

TEST(MergeVideos, AudioOnlyAacGetsAacNameAndFinishMovesItWithBit0) {
    ftest::ScratchDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) {
        files.push_back(dir / ("a" + std::to_string(i) + ".ts"));
        ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=sample_rate=44100 -t 2 -c:a aac " + mt::q(files.back())));
    }
    const std::string target = dir / "x.y/a.m4a";
    boost::filesystem::create_directories(dir / "x.y");
    MergeVideos join(-1, target, 1);
    for (auto& f : files) EXPECT_TRUE(join.appendFile(f));
    EXPECT_EQ(join.getActualOutput(), target + ".aac");
    join.finish();
    EXPECT_TRUE(mt::exists(target));
    EXPECT_FALSE(mt::exists(target + ".aac"));
    EXPECT_EQ(mt::streamOf(mt::probe(target), "audio")["codec_name"].asString(), "aac");
    EXPECT_EQ(mt::packets(target)[0].size(), total(files, 0));
    EXPECT_NEAR(mt::decodedSeconds(target), 4.0, 4 * 1024.0 / 44100);
}

TEST(MergeVideos, UnreadableFilesAreRefusedAndCounted) {
    ftest::ScratchDir dir;
    auto files = makeSeparateTs(dir, 1);
    ASSERT_EQ(files.size(), 1u);
    ftest::writeFile(dir / "junk.ts", std::string(4000, 'q'));
    MergeVideos join(-1, dir / "o.mp4", 0);
    EXPECT_FALSE(join.appendFile(dir / "junk.ts"));
    EXPECT_FALSE(join.appendFile(dir / "missing.ts"));
    EXPECT_EQ(join.getOpenFailures(), 2);
    EXPECT_FALSE(join.hasMerged());
    EXPECT_TRUE(join.appendFile(files[0]));
    EXPECT_EQ(join.getOpenFailures(), 0);
    EXPECT_TRUE(join.hasMerged());
    EXPECT_GT(join.getMaxBitRate(), 0);
    join.finish();
    EXPECT_TRUE(mt::exists(dir / "o.mp4"));
}

TEST(MergeVideos, StreamsTheOutputCannotCarryAreLeftOut) {
    ftest::ScratchDir dir;
    const std::string srt = dir / "s.srt";
    ftest::writeFile(srt, "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n");
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) {
        files.push_back(dir / ("p" + std::to_string(i) + ".mkv"));
        ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -i " +
                               mt::q(srt) + " -t 2 -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a aac "
                               "-c:s srt " + mt::q(files.back())));
    }
    MergeVideos join(-1, dir / "j.mkv", 0);
    for (auto& f : files) EXPECT_TRUE(join.appendFile(f));
    join.finish();
    Json::Value p = mt::probe(dir / "j.mp4");
    ASSERT_EQ(p["streams"].size(), 2u);
    EXPECT_EQ(mt::streamOf(p, "subtitle").isNull(), true);
    auto pk = mt::packets(dir / "j.mp4");
    EXPECT_EQ(pk[0].size(), total(files, 0));
    EXPECT_EQ(pk[1].size(), total(files, 1));
}

TEST(MergeVideos, QueueDrivenJoinAndPopAfterStop) {
    ftest::ScratchDir dir;
    auto files = makeSeparateTs(dir, 2);
    ASSERT_EQ(files.size(), 2u);
    auto join = boost::make_shared<MergeVideos>(-1, dir / "q.ts", 0);
    int called = 0;
    join->setCallback([&] { ++called; });
    for (auto& f : files) join->addFile(f);
    join->stop();
    join->run();  // takes what was queued before the stop, then ends
    EXPECT_EQ(called, 1);
    EXPECT_TRUE(join->succeeded());
    auto pk = mt::packets(dir / "q.mp4");
    EXPECT_EQ(pk[0].size(), total(files, 0));
    for (auto& s : pk) EXPECT_TRUE(mt::strictlyIncreasingDts(s.second));

    MergeVideos q(-1, dir / "z.mp4", 0);
    q.addFile("a");
    q.addFile("b");
    q.stop();
    std::string name;
    EXPECT_TRUE(q.popFile(name));
    EXPECT_EQ(name, "a");
    EXPECT_TRUE(q.popFile(name));
    EXPECT_EQ(name, "b");
    EXPECT_FALSE(q.popFile(name));
    q.setCancel(false);  // opens the queue again
    std::thread producer([&] { q.addFile("c"); });
    EXPECT_TRUE(q.popFile(name));
    EXPECT_EQ(name, "c");
    producer.join();

    // A cancelled queue-driven join does not call its completion.
    auto cancelled = boost::make_shared<MergeVideos>(-1, dir / "c.ts", 0);
    int calls = 0;
    cancelled->setCallback([&] { ++calls; });
    cancelled->addFile(files[0]);
    cancelled->stop();
    cancelled->setCancel(true);
    cancelled->run();
    EXPECT_EQ(calls, 0);
}

TEST(MergeVideos, TestVideoMergesJoinsOnlyDotTsFilesOfTheFolder) {
    ftest::ScratchDir dir;
    auto files = makeSeparateTs(dir, 2);
    ASSERT_EQ(files.size(), 2u);
    boost::filesystem::create_directories(dir / "sub");
    boost::filesystem::rename(files[1], dir / "sub/b.ts");
    mt::copyFile(files[0], dir / "c.TS");
    mt::copyFile(files[0], dir / "d.mp4");
    void* lib = dlopen(FT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    auto testVideoMerges = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "testVideoMerges"));
    ASSERT_NE(testVideoMerges, nullptr);
    testVideoMerges(dir.path().c_str());
    const std::string out = dir / "result.mp4";
    ASSERT_TRUE(mt::exists(out));
    auto pk = mt::packets(out);
    EXPECT_EQ(pk[0].size() + pk[1].size(),
              total({files[0], dir / "sub/b.ts"}, 0) + total({files[0], dir / "sub/b.ts"}, 1));
    for (auto& s : pk) EXPECT_TRUE(mt::strictlyIncreasingDts(s.second));

    // An empty folder joins nothing; a folder that cannot be written stops at the output.
    ftest::ScratchDir empty;
    testVideoMerges(empty.path().c_str());
    EXPECT_FALSE(mt::exists(empty / "result.mp4"));
    testVideoMerges((dir / "no-such-folder").c_str());
    SUCCEED();
}

TEST(MergeVideos, TestVideoMergesDoesNotFollowLinksToFolders) {
    ftest::ScratchDir dir;
    auto files = makeSeparateTs(dir, 1);
    ASSERT_EQ(files.size(), 1u);
    // Followed, this link alone queued the segment once per level until paths grew too long.
    boost::filesystem::create_directory_symlink(".", dir / "loop");
    void* lib = dlopen(FT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    auto testVideoMerges = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "testVideoMerges"));
    ASSERT_NE(testVideoMerges, nullptr);
    testVideoMerges(dir.path().c_str());
    auto pk = mt::packets(dir / "result.mp4");
    EXPECT_EQ(pk[0].size(), total(files, 0));  // the one segment, once
    EXPECT_EQ(pk[1].size(), total(files, 1));
}

TEST(MergeVideos, TestMergeStopsAtAnOutputThatCannotBeOpened) {
    ftest::ScratchDir dir;
    auto files = makeSeparateTs(dir, 1);
    ASSERT_EQ(files.size(), 1u);
    MergeVideos join(-1, dir / "missing-dir/result.mp4", 0);
    join.addFile(files[0]);
    join.stop();
    join.testMerge();
    EXPECT_FALSE(join.succeeded());
    EXPECT_FALSE(mt::exists(dir / "missing-dir/result.mp4"));
}

TEST(MergeVideos, MatroskaFilesWithReorderedFramesKeepEachFramesTime) {
    // The first packets of a Matroska stream with B-frames carry no decoding time.
    ftest::ScratchDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) {
        files.push_back(dir / ("p" + std::to_string(i) + ".mkv"));
        ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 2 "
                               "-c:v libx264 -preset medium -bf 3 -c:a aac -shortest " + mt::q(files.back())));
    }
    MergeVideos join(-1, dir / "j.mkv", 0);
    for (auto& f : files) EXPECT_TRUE(join.appendFile(f));
    join.finish();
    ASSERT_TRUE(join.succeeded());
    const std::string out = dir / "j.mp4";
    for (auto& s : mt::packets(out)) EXPECT_TRUE(mt::strictlyIncreasingDts(s.second)) << "stream " << s.first;
    // Within each file every frame keeps its place relative to the file's first frame.
    const std::vector<double> got = mt::ptsTimes(out, "v:0");
    size_t first = 0;
    for (auto& f : files) {
        const std::vector<double> t = mt::ptsTimes(f, "v:0");
        ASSERT_LE(first + t.size(), got.size());
        for (size_t i = 1; i < t.size(); ++i)
            ASSERT_NEAR(got[first + i] - got[first], t[i] - t[0], 0.001) << f << " packet " << i;
        first += t.size();
    }
    EXPECT_EQ(first, got.size());
}

// A later file is mapped by media type, whatever order its streams come in and whatever
// other streams it carries: every audio and video packet reaches the output.
TEST(MergeVideos, LaterFilesAreMappedByMediaTypeNotStreamIndex) {
    struct Case {
        const char* name;
        const char* second;  // ffmpeg arguments after the two lavfi inputs (0: video, 1: audio)
        bool secondHasVideo;
    };
    const Case cases[] = {
        {"audio then video", "-map 1:a -map 0:v -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac", true},
        {"audio only", "-map 1:a -c:a aac", false},
        {"data stream first", nullptr, true},
    };
    const std::string sources = "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 3 ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ftest::ScratchDir dir;
        const std::string first = dir / "first.mp4";
        ASSERT_TRUE(mt::ffmpeg(sources + "-map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                               "-c:a aac " + mt::q(first)));
        std::string second = dir / "second.mp4";
        if (c.second) {
            ASSERT_TRUE(mt::ffmpeg(sources + c.second + " " + mt::q(second)));
        } else {
            // A timecode track is a data stream; put it in front of video and audio.
            const std::string tc = dir / "tc.mov";
            second = dir / "second.mov";
            ASSERT_TRUE(mt::ffmpeg(sources + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "
                                   "-timecode 00:00:00:00 " + mt::q(tc)));
            ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(tc) + " -map 0:2 -map 0:0 -map 0:1 -c copy " + mt::q(second)));
            ASSERT_EQ(mt::probe(second)["streams"][0]["codec_type"].asString(), "data");
        }
        MergeVideos join(-1, dir / "out.ts", 0);
        ASSERT_TRUE(join.appendFile(first));
        ASSERT_TRUE(join.appendFile(second));
        join.finish();
        ASSERT_TRUE(join.succeeded());
        const std::string out = dir / "out.mp4";
        Json::Value p = mt::probe(out);
        ASSERT_EQ(p["streams"].size(), 2u);
        auto count = [](const std::string& file, const char* sel) {
            return mt::ptsTimes(file, sel).size();
        };
        const size_t secondVideo = c.secondHasVideo ? count(second, "v:0") : 0;
        EXPECT_EQ(count(out, "v:0"), count(first, "v:0") + secondVideo);
        EXPECT_EQ(count(out, "a:0"), count(first, "a:0") + count(second, "a:0"));
        for (auto& s : mt::packets(out)) EXPECT_TRUE(mt::strictlyIncreasingDts(s.second)) << "stream " << s.first;
        EXPECT_NEAR(mt::decodedSeconds(out), 6.0, 0.1);
        if (c.secondHasVideo) {
            EXPECT_NEAR(mediaSeconds(out), 6.0, 0.1);
        }
    }
}

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Joined {
    std::string bytes;           // the output's ("" when a file was refused or nothing came out)
    std::vector<int64_t> rates;  // each file's bit rate, as the join took it
    int unprobed = 0;            // files opened without the stream probe
};

// Joins files with the given output name (the output is removed afterwards).
Joined joined(const std::vector<std::string>& files, const std::string& output, int flags, bool fullProbe) {
    Joined j;
    MergeVideos join(-1, output, flags);
    join.setFullProbeForEveryFile(fullProbe);
    for (auto& f : files) {
        if (!join.appendFile(f)) return j;
        j.rates.push_back(join.getLastBitRate());
    }
    j.unprobed = join.getUnprobedCount();
    join.finish();
    const std::string actual = join.getActualOutput();
    j.bytes = fileBytes(actual);
    boost::filesystem::remove(actual);
    return j;
}

std::string joinedBytes(const std::vector<std::string>& files, const std::string& output, int flags, bool fullProbe) {
    return joined(files, output, flags, fullProbe).bytes;
}

// The files a segment muxer wrote under a printf pattern (s%03d.ts), in order.
std::vector<std::string> numberedFiles(const ftest::ScratchDir& dir, const char* pattern) {
    std::vector<std::string> files;
    for (int i = 0;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, pattern, i);
        if (!mt::exists(dir / name)) break;
        files.push_back(dir / name);
    }
    return files;
}

// The lean join of files gives the full probe's output byte for byte, and every file the same
// bit rate; unprobed: how many later files it should have opened without the probe.
void expectJoinedAsFullyProbed(const std::vector<std::string>& files, const std::string& output, int unprobed) {
    const Joined lean = joined(files, output, 2, false);
    const Joined full = joined(files, output, 2, true);
    ASSERT_FALSE(full.bytes.empty());
    EXPECT_TRUE(lean.bytes == full.bytes) << "the outputs differ (" << lean.bytes.size() << " and "
                                          << full.bytes.size() << " bytes)";
    EXPECT_EQ(lean.rates, full.rates);
    EXPECT_EQ(lean.unprobed, unprobed);
    EXPECT_EQ(full.unprobed, 0);
}

}  // namespace

// Later files are opened for their packets only (no video decoding): the output is the very
// file the full probe of every file gives, packet for packet and time stamp for time stamp.
TEST(MergeVideos, LaterFilesOpenedForTheirPacketsOnlyJoinExactlyAsFullyProbedOnes) {
    struct Case {
        const char* name;
        const char* encode;  // ffmpeg arguments after the two lavfi inputs (0: video, 1: audio)
        const char* segment; // the segment muxer's file name pattern and format
        const char* output;
        bool unprobed;       // later files opened without the stream probe at all
    };
    const Case cases[] = {
        {"ts h264 with b-frames and aac", "-c:v libx264 -preset veryfast -bf 3 -g 25 -c:a aac", "s%03d.ts", "o.mp4", true},
        {"ts h264 into ts", "-c:v libx264 -preset veryfast -g 25 -c:a aac", "s%03d.ts", "o.ts", true},
        {"ts mpeg2 and mp2", "-c:v mpeg2video -bf 2 -g 25 -c:a mp2", "s%03d.ts", "o.ts", true},
        {"ts audio only", "-vn -c:a aac", "s%03d.ts", "o.m4a", true},
        {"mp4 h264 and aac", "-c:v libx264 -preset veryfast -g 25 -c:a aac", "s%03d.mp4", "o.mp4", true},
        {"matroska (fully probed)", "-c:v libx264 -preset veryfast -bf 3 -g 25 -c:a aac", "s%03d.mkv", "o.mp4", false},
        // Segments of more than the 250,000 bytes whose packets alone give a TS file's length.
        {"ts larger than its length's tail", "-c:v libx264 -preset ultrafast -b:v 4M -g 25 -c:a aac", "s%03d.ts", "o.mp4",
         true},
        {"ts interlaced h264 (fields at twice the frame rate)",
         "-c:v libx264 -preset veryfast -flags +ildct+ilme -x264-params tff=1 -g 25 -c:a aac", "s%03d.ts", "o.mp4", true},
        {"ts mpeg2 and ac3", "-c:v mpeg2video -bf 2 -g 25 -c:a ac3", "s%03d.ts", "o.ts", true},
        // Fragmented MP4, as DASH and fMP4 HLS serve it (each file its own header and fragments):
        // no stream's start is known before its fragments are read, so each gets the full probe.
        {"fragmented mp4 h264 and aac",
         "-c:v libx264 -preset veryfast -bf 3 -g 25 -c:a aac -segment_format_options movflags=+frag_keyframe+empty_moov+default_base_moof",
         "s%03d.mp4", "o.mp4", false},
        {"fragmented mp4 audio only", "-vn -c:a aac -segment_format_options movflags=+frag_keyframe+empty_moov+default_base_moof",
         "s%03d.mp4", "o.m4a", false},
        {"mp4 video only", "-an -c:v libx264 -preset veryfast -bf 3 -g 25", "s%03d.mp4", "o.mp4", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ftest::ScratchDir dir;
        ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=" + std::string(std::strstr(c.encode, "4M") ? "640x360" : "160x120") +
                               ":rate=25 -f lavfi -i sine=sample_rate=44100 -t 6 -pix_fmt yuv420p " + c.encode +
                               " -f segment -segment_time 1.5 " + mt::q(dir / c.segment)));
        const std::vector<std::string> files = numberedFiles(dir, c.segment);
        ASSERT_GE(files.size(), 3u);
        expectJoinedAsFullyProbed(files, dir / c.output, c.unprobed ? int(files.size()) - 1 : 0);
    }
}

// Later files that differ from the first in their times, their start, their bytes or their
// streams: each joins as the full probe would join it, unprobed where the read-ahead can tell.
TEST(MergeVideos, LaterFilesThatDifferFromTheFirstJoinAsFullyProbedOnes) {
    struct Case {
        const char* name;
        std::vector<const char*> later;  // per later file: ffmpeg arguments, {} for the usual ones
        const char* damage;              // what is done to the second file's bytes ("" nothing)
        int unprobed;
    };
    const std::string video = "-f lavfi -i testsrc2=size=160x120:rate=25 ";
    const std::string audio = "-f lavfi -i sine=frequency=300:sample_rate=44100 ";
    const std::string codecs = "-pix_fmt yuv420p -c:v libx264 -preset veryfast -g 25 -c:a aac ";
    const Case cases[] = {
        {"separately encoded, times that jump back and forth", {"-output_ts_offset 40", "-output_ts_offset 5"}, "", 2},
        {"audio half a second before the video", {"-itsoffset 0.5 V", "-itsoffset 0.5 V"}, "", 2},
        {"video a second and a half after the audio (past the read-ahead)", {"-itsoffset 1.5 V", ""}, "", 1},
        {"a file cut in the middle of a picture at its start", {"", ""}, "head", 1},
        {"a file cut short", {"", ""}, "tail", 2},
        {"a file with zeros in its middle", {"", ""}, "zeros", 2},
        // No audio in the last 250,000 bytes (the muxer's last audio packet cut off with the
        // end): the probe reads further back for the file's length.
        {"a file whose audio ends long before its video", {"-s 320x240 -qp 0 -af atrim=end=1", ""}, "tail", 2},
        {"a file with a second audio stream", {"-map 0:v -map 1:a -map 1:a", ""}, "", 1},
        {"a file whose audio is mp2", {"-map 0:v -map 1:a -c:a mp2", ""}, "", 1},
        {"a file whose video is mpeg2", {"-map 0:v -map 1:a -c:v mpeg2video", ""}, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ftest::ScratchDir dir;
        std::vector<std::string> files{dir / "f0.ts"};
        ASSERT_TRUE(mt::ffmpeg(video + audio + "-t 3 " + codecs + mt::q(files[0])));
        for (const char* args : c.later) {
            files.push_back(dir / ("f" + std::to_string(files.size()) + ".ts"));
            std::string a = args;
            // "... V": the arguments go before the video input.
            const bool beforeVideo = a.size() >= 2 && a.compare(a.size() - 2, 2, " V") == 0;
            const std::string inputs = beforeVideo ? a.substr(0, a.size() - 2) + " " + video + audio : video + audio;
            ASSERT_TRUE(mt::ffmpeg(inputs + "-t 3 " + codecs + (beforeVideo ? "" : a + " ") + mt::q(files.back())));
        }
        const std::string damage = c.damage;
        if (!damage.empty()) {
            std::string bytes = fileBytes(files[1]);
            ASSERT_GT(bytes.size(), 100000u);
            if (damage == "head") bytes.erase(0, 188 * 200);  // whole TS packets, into the first GOP
            if (damage == "tail") bytes.resize(bytes.size() * 2 / 3 + 77);
            if (damage == "zeros") std::fill(bytes.begin() + bytes.size() / 2, bytes.begin() + bytes.size() / 2 + 3000, 0);
            ftest::writeFile(files[1], bytes);
        }
        expectJoinedAsFullyProbed(files, dir / "o.mp4", c.unprobed);
    }
}

// A later file of another container, or with other streams, gets the full probe.
TEST(MergeVideos, LaterFilesOfAnotherKindAreProbedInFull) {
    ftest::ScratchDir dir;
    const std::string src = "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 2 "
                            "-pix_fmt yuv420p -c:v libx264 -preset veryfast -c:a aac ";
    const std::vector<std::string> files = {dir / "a.ts", dir / "b.mp4", dir / "c.ts", dir / "d.ts"};
    ASSERT_TRUE(mt::ffmpeg(src + mt::q(files[0])));
    ASSERT_TRUE(mt::ffmpeg(src + mt::q(files[1])));
    ASSERT_TRUE(mt::ffmpeg(src + "-an " + mt::q(files[2])));
    ASSERT_TRUE(mt::ffmpeg(src + mt::q(files[3])));
    const std::string lean = joinedBytes(files, dir / "o.mp4", 0, false);
    const std::string full = joinedBytes(files, dir / "o.mp4", 0, true);
    ASSERT_FALSE(full.empty());
    EXPECT_TRUE(lean == full) << "the outputs differ (" << lean.size() << " and " << full.size() << " bytes)";
}

// An Initialization segment and its media segments are read one after another as one input,
// where they lie: names may hold '|' (no protocol syntax) and the folder may be read-only.
TEST(MergeVideos, ConcatenatedPartsJoinInPlaceAsTheirConcatenation) {
    ftest::ScratchDir dir;
    const std::string seg = dir / "in|side";
    boost::filesystem::create_directories(seg);
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 4 "
                           "-pix_fmt yuv420p -c:v libx264 -preset veryfast -g 25 -c:a aac -seg_duration 1 "
                           "-use_template 0 -use_timeline 0 -init_seg_name 'i|$RepresentationID$.m4s' "
                           "-media_seg_name 'c|$RepresentationID$-$Number%03d$.m4s' -f dash " + mt::q(seg + "/m.mpd")));
    for (const std::string rep : {"0", "1"}) {
        SCOPED_TRACE("representation " + rep);
        std::vector<std::string> parts{seg + "/i|" + rep + ".m4s"};
        for (int i = 1; mt::exists(seg + "/c|" + rep + "-" + (i < 10 ? "00" : "0") + std::to_string(i) + ".m4s"); ++i)
            parts.push_back(seg + "/c|" + rep + "-" + (i < 10 ? "00" : "0") + std::to_string(i) + ".m4s");
        ASSERT_GE(parts.size(), 4u);
        // The reference: the parts copied into one file.
        const std::string whole = dir / ("whole" + rep + ".mp4");
        {
            std::ofstream out(whole, std::ios::binary);
            for (auto& p : parts) out << fileBytes(p);
        }
        const std::string expected = joinedBytes({whole}, dir / ("ref" + rep + ".mp4"), 2, false);
        ASSERT_FALSE(expected.empty());

        boost::filesystem::permissions(seg, boost::filesystem::owner_read | boost::filesystem::owner_exe);
        const std::vector<std::string> before = [&] {
            std::vector<std::string> names;
            for (auto& e : boost::filesystem::directory_iterator(seg)) names.push_back(e.path().string());
            std::sort(names.begin(), names.end());
            return names;
        }();
        MergeVideos join(-1, dir / ("got" + rep + ".mp4"), 2);
        EXPECT_TRUE(join.appendFile(parts));
        join.finish();
        EXPECT_TRUE(join.succeeded());
        std::vector<std::string> after;
        for (auto& e : boost::filesystem::directory_iterator(seg)) after.push_back(e.path().string());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(before, after) << "the join wrote beside the segments";
        boost::filesystem::permissions(seg, boost::filesystem::owner_all);
        EXPECT_TRUE(fileBytes(join.getActualOutput()) == expected) << "the join differs from the copy's";
    }
    // A part that is missing refuses the whole input.
    MergeVideos join(-1, dir / "none.mp4", 2);
    EXPECT_FALSE(join.appendFile(std::vector<std::string>{seg + "/i|0.m4s", seg + "/c|0-999.m4s"}));
    EXPECT_EQ(join.getOpenFailures(), 1);
}
