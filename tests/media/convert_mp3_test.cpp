// ConvertMp3: the three modes over real media made by ffmpeg, checked with ffprobe.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "media/ConvertMp3.h"
#include "media/MediaManage.h"
#include "media/media_helpers.h"
#include "media_test_util.h"
#include "support/Wait.h"

namespace {

// Only sets the conversion up; the caller chooses the thread that runs it. In the tests below,
// mode 3 writes beside the source and reports the mp3's path, mode 2 puts the mp3 under the
// source's own name and reports done, and mode 1 with setToMp3(false) writes an .aac beside the
// source.
boost::shared_ptr<ConvertMp3> job(const std::string& path, int id, int kbps, int mode) {
    auto j = boost::make_shared<ConvertMp3>(path, id, kbps);
    j->setMode(mode);
    return j;
}


}  // namespace

TEST(ConvertMp3, HostModeWritesMp3BesideTheSourceAndReportsItsPath) {
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string src = dir / "a.b/clip.mp4";  // a '.' in the folder name
    boost::filesystem::create_directories(dir / "a.b");
    ASSERT_TRUE(mt::makeAvMp4(src));
    const std::string before = mt::fileMd5(src);

    auto j = job(src, 7, 128, 3);
    j->run();
    // The ending is added to the whole name, not swapped for the old one: clip.mp4 becomes
    // clip.mp4.mp3.
    const std::string out = src + ".mp3";
    ASSERT_TRUE(mt::exists(out));
    EXPECT_TRUE(j->succeeded());
    EXPECT_TRUE(j->isFinished());
    EXPECT_EQ(mt::fileMd5(src), before);  // the source is untouched in mode 3

    Json::Value a = mt::streamOf(mt::probe(out), "audio");
    EXPECT_EQ(a["codec_name"].asString(), "mp3");
    EXPECT_EQ(a["channels"].asInt(), 2);
    EXPECT_EQ(mt::num(a["bit_rate"]), 128000);
    EXPECT_EQ(a["sample_rate"].asString(), "44100");
    // Within one mp3 frame of the source's audio.
    EXPECT_NEAR(mt::decodedSeconds(out), mt::decodedSeconds(src), 1152.0 / 44100);

    auto pk = mt::packets(out);
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_TRUE(mt::strictlyIncreasingDts(pk[0]));

    EXPECT_EQ(mt::rec().count(ftest::CallbackEvent::Mp3, 7), 1);
    for (auto& e : mt::rec().events()) {
        if (e.kind == ftest::CallbackEvent::Mp3) {
            EXPECT_EQ(e.text, out);
        }
        if (e.kind == ftest::CallbackEvent::Convert) {
            EXPECT_EQ(e.convertKind, FT_CONVERT_MP3);
            EXPECT_LE(e.percent, 100);
        }
    }
    EXPECT_EQ(mt::rec().count(ftest::CallbackEvent::Done, 7), 0);
}

TEST(ConvertMp3, BitRateFollowsKbps) {
    ftest::ScratchDir dir;
    const std::string src = dir / "tone.wav";
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=frequency=300:sample_rate=44100 -t 1 " + mt::q(src)));
    // Of these values only 192 and 320 are kept; the rest, 256 included, fall back to 128000.
    const struct {
        int kbps;
        int expected;
    } table[] = {{192, 192000}, {320, 320000}, {0, 128000}, {256, 128000}, {-1, 128000}};
    for (auto& row : table) {
        EXPECT_EQ(ConvertMp3::bitRateFor(row.kbps), row.expected);
        // Mode 3 leaves the source in place, so each row can convert it again, over the src.mp3 of
        // the row before. A leftover from the 192 row would fail the 320 row.
        auto j = job(src, 1, row.kbps, 3);
        j->run();
        Json::Value a = mt::streamOf(mt::probe(src + ".mp3"), "audio");
        EXPECT_EQ(mt::num(a["bit_rate"]), row.expected) << "kbps " << row.kbps;
    }
}

TEST(ConvertMp3, DownloadModeReplacesTheSourceUnderItsNameAndReportsDone) {
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string src = dir / "song.webm";
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=500:sample_rate=48000 -t 3 "
                           "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus -shortest " + mt::q(src)));
    // Measured first, because the run replaces src with the mp3.
    const double srcAudio = mt::decodedSeconds(src);
    auto j = job(src, 21, 320, 2);
    j->run();
    EXPECT_TRUE(j->succeeded());
    EXPECT_FALSE(mt::exists(src + ".mp3"));
    Json::Value p = mt::probe(src);
    ASSERT_EQ(p["streams"].size(), 1u);
    EXPECT_EQ(p["streams"][0]["codec_name"].asString(), "mp3");
    EXPECT_EQ(p["streams"][0]["sample_rate"].asString(), "48000");
    EXPECT_EQ(mt::num(p["streams"][0]["bit_rate"]), 320000);
    EXPECT_NEAR(mt::decodedSeconds(src), srcAudio, 1152.0 / 48000);
    EXPECT_EQ(mt::rec().wholeDones(21), 1);
    int last = 0;
    // Each report is at least 2 points above the one before, counting from 0: 2, 4, 7 passes and
    // 2, 3 does not. That limits a conversion to 50 reports.
    for (auto& e : mt::rec().events(ftest::CallbackEvent::Convert, 21)) {
        EXPECT_GE(e.percent - last, 2);
        EXPECT_LE(e.percent, 100);
        last = e.percent;
    }
}

TEST(ConvertMp3, RatesTheEncoderRefusesAreResampledToTheNearestItTakes) {
    ftest::ScratchDir dir;
    const std::string hi = dir / "hi.wav";
    const std::string vhi = dir / "vhi.wav";
    // MP3 has no sample rate above 48000 Hz and the AAC encoder takes none above 96000, so each
    // source has twice the highest rate of its target. This one is mono to show that the output is
    // stereo all the same.
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=96000 -t 2 -ac 1 " + mt::q(hi)));
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=192000 -t 2 " + mt::q(vhi)));

    auto mp3 = job(hi, 1, 128, 3);
    mp3->run();
    Json::Value a = mt::streamOf(mt::probe(hi + ".mp3"), "audio");
    EXPECT_EQ(a["sample_rate"].asString(), "48000");
    EXPECT_EQ(a["channels"].asInt(), 2);
    EXPECT_NEAR(mt::decodedSeconds(hi + ".mp3"), 2.0, 1152.0 / 48000);

    auto aac = boost::make_shared<ConvertMp3>(vhi, 1, 128);
    aac->setToMp3(false);
    aac->setMode(1);
    aac->run();
    EXPECT_TRUE(aac->succeeded());
    Json::Value b = mt::streamOf(mt::probe(vhi + ".aac"), "audio");
    EXPECT_EQ(b["codec_name"].asString(), "aac");
    EXPECT_EQ(b["sample_rate"].asString(), "96000");
    // ADTS cannot say how many priming samples to skip: allow the encoder's one frame of them.
    EXPECT_NEAR(mt::decodedSeconds(vhi + ".aac"), 2.0, 2 * 1024.0 / 96000);
}

TEST(ConvertMp3, SourcesWithoutUsableAudioWriteNothingAndReportNothing) {
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string video = dir / "v.mp4";
    const std::string junk = dir / "junk.bin";
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -t 1 -c:v libx264 -preset ultrafast " + mt::q(video)));
    ftest::writeFile(junk, std::string(50000, 'x'));
    const std::string junkMd5 = mt::fileMd5(junk);
    int id = 100;
    // Three sources in three modes give nine jobs, with ids 101 to 109, so each count below
    // belongs to one job.
    for (const std::string& src : {video, junk, dir / "missing.mp4"}) {
        for (int mode : {1, 2, 3}) {
            auto j = job(src, ++id, 128, mode);
            // Mode 1 asks for AAC and the others for mp3, which is why both output names are
            // checked.
            j->setToMp3(mode != 1);
            j->run();
            EXPECT_FALSE(j->succeeded());
            EXPECT_FALSE(mt::exists(src + ".mp3"));
            EXPECT_FALSE(mt::exists(src + ".aac"));
            EXPECT_EQ(mt::rec().count(ftest::CallbackEvent::Done, id) + mt::rec().count(ftest::CallbackEvent::Mp3, id) +
                          mt::converts(id),
                      0);
        }
    }
    EXPECT_EQ(mt::fileMd5(junk), junkMd5);
    EXPECT_TRUE(mt::exists(video));
}

TEST(ConvertMp3, AlreadyCompressedAudioIsRefusedWhenNotAlwaysConverting) {
    ftest::ScratchDir dir;
    const std::string mp3 = dir / "x.mp3";
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=sample_rate=44100 -t 1 -c:a libmp3lame " + mt::q(mp3)));
    auto j = boost::make_shared<ConvertMp3>(mp3, 1, 128);
    j->setToMp3(false);
    // With this off, an mp3 source ends the run without success or output, although the target is
    // AAC.
    j->setAlwaysConvert(false);
    j->setMode(1);
    j->run();
    EXPECT_FALSE(j->succeeded());
    EXPECT_FALSE(mt::exists(mp3 + ".aac"));
}

TEST(ConvertMp3, CancelFromAnotherThreadLeavesTheSourceIntact) {
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string src = dir / "long.wav";
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 120 " + mt::q(src)));
    const std::string before = mt::fileMd5(src);
    // Mode 2 is the one that overwrites its source, which gives the checksum at the end its
    // meaning. Two minutes of audio leave work to interrupt after the first progress report.
    auto j = job(src, 31, 128, 2);
    std::thread t([&] { j->run(); });
    // Cancel as soon as the conversion is under way.
    mt::rec().waitForCount(ftest::CallbackEvent::Convert, 31, 1, 20000);
    EXPECT_TRUE(j->setCancel(true));
    t.join();
    EXPECT_TRUE(j->isCancel());
    EXPECT_FALSE(j->succeeded());
    EXPECT_EQ(mt::stateCount(31, FT_STATE_PAUSED), 1);
    EXPECT_EQ(mt::rec().count(ftest::CallbackEvent::Done, 31), 0);
    EXPECT_EQ(mt::fileMd5(src), before);
}

TEST(ConvertMp3, StoppedDownloadConversionKeepsTheSource) {
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string src = dir / "long.wav";
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 120 " + mt::q(src)));
    const std::string before = mt::fileMd5(src);
    auto j = job(src, 41, 128, 2);
    std::thread t([&] { j->run(); });
    mt::rec().waitForCount(ftest::CallbackEvent::Convert, 41, 1, 20000);
    // As with setCancel, the run ends early without success or a done report, and the source keeps
    // its content.
    j->stop();
    t.join();
    EXPECT_FALSE(j->succeeded());
    EXPECT_FALSE(j->isFinished());
    EXPECT_EQ(mt::rec().count(ftest::CallbackEvent::Done, 41), 0);
    EXPECT_EQ(mt::fileMd5(src), before);
    EXPECT_FALSE(mt::exists(src + ".mp3"));
}

TEST(ConvertMp3, CancelDuringTheLastDrainNeitherReplacesTheSourceNorReportsDone) {
    // The source is a pipe: the conversion takes all the audio, then waits for the end of
    // input; the cancel comes while it waits, so the end of input starts the last drain.
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string wav = dir / "tone.wav";
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 " + mt::q(wav)));
    const std::string src = dir / "src.wav";
    ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
    auto j = job(src, 51, 128, 2);
    std::atomic<long> tid{0};
    std::thread t([&] {
        tid = ::syscall(SYS_gettid);
        j->run();
    });
    // Opening a pipe for writing blocks until a reader opens it. The thread stores its id before
    // run() opens the input, so tid is set by the time this returns and the /proc path below names
    // the right thread.
    const int fd = ::open(src.c_str(), O_WRONLY);  // once the conversion opens its input
    ASSERT_GE(fd, 0);
    const std::string data = ftest::readFile(wav);
    // A write may take only part of the data, and it blocks while the pipe is full. Three seconds
    // of mono 16-bit sound are 264600 bytes, more than the usual 64 KiB of a Linux pipe, so the
    // loop advances as the conversion reads.
    for (size_t off = 0; off < data.size();) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
    }
    // Blocked in read(2) on the emptied pipe: everything before the end has been encoded.
    const std::string sys = "/proc/self/task/" + std::to_string(tid.load()) + "/syscall";
    // True when the thread sits in read and the pipe holds no unread bytes. The /proc file starts
    // with the number of the system call, 0 for read on x86-64, and rfind from position 0 matches
    // only at the start.
    auto waiting = [&] {
        int unread = -1;
        const std::string s = ftest::readFile(sys);
        return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0 && s.rfind("0 ", 0) == 0;
    };
    // One look is not enough: the thread may be seen in read while data is left, take it before
    // the pipe is measured, and be encoding again. The second look starts with the pipe already
    // empty, so a read seen then is a real wait for the end of input.
    EXPECT_TRUE(ftest::waitUntil([&] { return waiting() && waiting(); }, 20000));
    // The cancel must be set before the close, since closing the only writer ends the read and
    // starts the drain.
    j->setCancel(true);
    ::close(fd);
    t.join();
    EXPECT_FALSE(j->isFinished());
    EXPECT_FALSE(j->succeeded());
    EXPECT_EQ(mt::stateCount(51, FT_STATE_PAUSED), 1);
    EXPECT_EQ(mt::rec().count(ftest::CallbackEvent::Done, 51), 0);
    struct stat st {};
    // A replacement would leave a regular file under this name, so finding the pipe shows that
    // nothing was moved over it.
    ASSERT_EQ(::lstat(src.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the source was replaced";
}

TEST(MediaHelpers, PercentNamesAndRates) {
    EXPECT_EQ(media::percentOf(50, 0), 0);
    EXPECT_EQ(media::percentOf(50, -1), 0);
    EXPECT_EQ(media::percentOf(200, 100), 100);
    // Both numbers lie beyond 32 bits, so the calculation has to be done in 64.
    EXPECT_EQ(media::percentOf(int64_t(3) << 32, int64_t(4) << 32), 75);
    EXPECT_EQ(media::replaceFileExtension("/x/seg.ts", ".mp4"), "/x/seg.mp4");
    // A dot in the folder is no file extension, and a name without one comes back unchanged
    // instead of gaining .mp4.
    EXPECT_EQ(media::replaceFileExtension("/x.y/seg", ".mp4"), "/x.y/seg");
    EXPECT_EQ(media::replaceFileExtension("seg", ".mp4"), "seg");
    EXPECT_EQ(media::replaceFileExtension("a.b.c", ".mp4"), "a.b.mp4");
}
