// PCM to mp3 through the three coder exports: PCM made here (sine, mono and stereo, chunks
// from 64 bytes up), checked with ffprobe; progress and FT_MP3_FINISHED; the hidden temporary file; a
// coder that cannot be set up, write or place its mp3 (it still ends once); an id reused while open.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "interface/ferrotune.h"
#include "media/lame/LameObject.h"
#include "support/CallbackRecorder.h"
#include "support/ScratchDir.h"
#include "support/SmallDisk.h"
#include "support/Wait.h"
#include "../media/media_test_util.h"

namespace {

// The mp3 progress values reported for id, in order.
std::vector<int> progress(int id) {
    std::vector<int> out;
    for (const auto& e : ftest::CallbackRecorder::install().events(ftest::CallbackEvent::Mp3Progress, id))
        out.push_back(e.value);
    return out;
}

bool finished(int id) {
    const std::vector<int> v = progress(id);
    return !v.empty() && v.back() == FT_MP3_FINISHED;
}

// 16-bit interleaved sine PCM.
std::string sine(int rate, int channels, double seconds) {
    const int frames = int(rate * seconds);
    std::string pcm(size_t(frames) * channels * 2, '\0');
    int16_t* s = reinterpret_cast<int16_t*>(&pcm[0]);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) s[i * channels + c] = int16_t(12000 * std::sin(2 * M_PI * (440 + 110 * c) * i / rate));
    return pcm;
}

// Feeds pcm in chunks of the given sizes (cycled); timestamps from stamp(offset).
void feed(int id, const std::string& pcm, const std::vector<int>& sizes) {
    size_t at = 0;
    for (size_t i = 0; at < pcm.size(); ++i) {
        const int n = int(std::min<size_t>(size_t(sizes[i % sizes.size()]), pcm.size() - at));
        ASSERT_EQ(encodeMp3FromPcmdata(id, pcm.data() + at, n, 0), 0);
        at += size_t(n);
    }
}

class Lame : public ::testing::Test {
protected:
    void SetUp() override { ftest::CallbackRecorder::install(); }
    ftest::ScratchDir dir;
};

TEST(LameNames, HiddenTemporaryAndBufferSize) {
    EXPECT_EQ(LameObject::hiddenTempPath("/music/song.mp3"), "/music/.song.mp3");
    EXPECT_EQ(LameObject::hiddenTempPath("song.mp3"), ".song.mp3");
    EXPECT_GE(LameObject::outputBufferSize(1152), int(1.25 * 1152 + 7200));
    EXPECT_GE(LameObject::outputBufferSize(0), 7200);
}

TEST_F(Lame, StereoAndMonoFromSmallAndLargeChunks) {
    const struct {
        int channels;
        int rate;
        std::vector<int> sizes;
    } cases[] = {
        {2, 44100, {64, 100, 4099, 8192, 256, 65536}},
        {1, 22050, {64, 2, 4096, 1000}},
        {2, 48000, {64}},
    };
    int id = 100;
    for (const auto& c : cases) {
        const std::string out = dir / ("out" + std::to_string(id) + ".mp3");
        ASSERT_EQ(beginLameMp3Coder(id, out.c_str(), c.rate, c.channels, 0, 0), id);
        feed(id, sine(c.rate, c.channels, 2.0), c.sizes);
        closeLameMp3Coder(id);
        ASSERT_TRUE(ftest::waitUntil([&] { return finished(id); }, 60000)) << id;
        const Json::Value p = mt::probe(out);
        const Json::Value a = mt::streamOf(p, "audio");
        EXPECT_EQ(a["codec_name"].asString(), "mp3") << id;
        EXPECT_EQ(a["channels"].asInt(), c.channels) << id;
        EXPECT_EQ(a["sample_rate"].asString(), std::to_string(c.rate)) << id;
        // Every chunk encoded, the smallest ones too.
        EXPECT_NEAR(mt::decodedSeconds(out), 2.0, 0.08) << id;
        EXPECT_FALSE(ftest::exists(LameObject::hiddenTempPath(out)));
        ++id;
    }
}

TEST_F(Lame, ProgressAgainstTheReplacedFileThenMinusOne) {
    const std::string out = dir / "song.mp3";
    ftest::writeFile(out, std::string(1000, 'x'));
    const int id = 7;
    beginLameMp3Coder(id, out.c_str(), 44100, 2, 0, 0);
    const std::string pcm = sine(44100, 2, 0.5);
    const size_t quarter = pcm.size() / 4 / 4 * 4;
    const int stamps[] = {0, 100, 150, 150, 120, 260};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(encodeMp3FromPcmdata(id, pcm.data() + (i % 4) * quarter, int(quarter), stamps[i]), 0);
    // While the coder is open the old file stands and the data grows in the hidden file.
    EXPECT_EQ(ftest::readFile(out), std::string(1000, 'x'));
    closeLameMp3Coder(id);
    EXPECT_EQ(encodeMp3FromPcmdata(id, pcm.data(), 64, 300), -1);
    ASSERT_TRUE(ftest::waitUntil([&] { return finished(id); }, 30000));
    EXPECT_EQ(progress(id), (std::vector<int>{0, 10, 15, 26, FT_MP3_FINISHED}));
    EXPECT_EQ(mt::streamOf(mt::probe(out), "audio")["codec_name"].asString(), "mp3");
    EXPECT_EQ(ftest::entryNames(dir.path()).size(), 1u);
}

TEST_F(Lame, NoFileAtTheTargetSendsOnlyMinusOne) {
    const std::string out = dir / "new.mp3";
    EXPECT_EQ(encodeMp3FromPcmdata(55, "abcd", 4, 0), -1);  // not open
    beginLameMp3Coder(55, out.c_str(), 44100, 2, 0, 0);
    feed(55, sine(44100, 2, 0.3), {4096});
    encodeMp3FromPcmdata(55, "abcd", 4, 5000);
    closeLameMp3Coder(55);
    closeLameMp3Coder(55);  // nothing more happens
    ASSERT_TRUE(ftest::waitUntil([&] { return finished(55); }, 30000));
    EXPECT_EQ(progress(55), std::vector<int>{FT_MP3_FINISHED});
    EXPECT_TRUE(ftest::exists(out));
}

int finishes(int id) {
    const std::vector<int> v = progress(id);
    return int(std::count(v.begin(), v.end(), FT_MP3_FINISHED));
}

// A coder that cannot even start still ends, with the one FT_MP3_FINISHED, and leaves the target.
TEST_F(Lame, SetUpFailureLeavesTheTargetUntouched) {
    const std::string out = dir / "keep.mp3";
    ftest::writeFile(out, "old content");
    const struct {
        std::string path;
        int rate, channels;
    } cases[] = {
        {out, 44100, 3},               // LAME takes one or two channels
        {out, 0, 2},                   // no sample rate
        {dir / "missing/x.mp3", 44100, 2},  // no folder for the temporary file
        {"", 44100, 2},                // no path at all
    };
    int id = 300;
    for (const auto& c : cases) {
        beginLameMp3Coder(id, c.path.c_str(), c.rate, c.channels, 0, 0);
        EXPECT_EQ(encodeMp3FromPcmdata(id, sine(44100, 2, 0.1).data(), 4096, 1), 0);
        closeLameMp3Coder(id);
        ++id;
    }
    for (int i = 300; i < id; ++i) {
        EXPECT_TRUE(ftest::waitUntil([&] { return finished(i); }, 30000)) << i;
        EXPECT_EQ(progress(i), std::vector<int>{FT_MP3_FINISHED}) << i;
    }
    EXPECT_EQ(ftest::readFile(out), "old content");
    EXPECT_FALSE(ftest::exists(dir / "missing"));
    EXPECT_EQ(ftest::entryNames(dir.path()), (std::vector<std::string>{"keep.mp3"}));
}

// The rename into place fails (a folder stands at the target): the folder stays, the hidden
// file goes, and the coder ends once.
TEST_F(Lame, TargetThatCannotBeReplacedStaysAndTheTemporaryGoes) {
    const std::string out = dir / "taken.mp3";
    boost::filesystem::create_directory(out);
    ftest::writeFile(out + "/inside", "mine");
    beginLameMp3Coder(21, out.c_str(), 44100, 2, 0, 0);
    feed(21, sine(44100, 2, 0.5), {8192});
    closeLameMp3Coder(21);
    ASSERT_TRUE(ftest::waitUntil([&] { return finished(21); }, 30000));
    EXPECT_EQ(finishes(21), 1);
    EXPECT_EQ(ftest::readFile(out + "/inside"), "mine");
    EXPECT_EQ(ftest::entryNames(dir.path()), std::vector<std::string>{"taken.mp3"});
}

// A file of the user's that has the hidden temporary name is neither truncated nor removed.
TEST_F(Lame, AFileAtTheHiddenNameIsKept) {
    const std::string out = dir / "song.mp3";
    const std::string hidden = LameObject::hiddenTempPath(out);
    ftest::writeFile(hidden, "the user's own");
    beginLameMp3Coder(22, out.c_str(), 44100, 2, 0, 0);
    feed(22, sine(44100, 2, 1.0), {8192});
    closeLameMp3Coder(22);
    ASSERT_TRUE(ftest::waitUntil([&] { return finished(22); }, 30000));
    EXPECT_EQ(finishes(22), 1);
    EXPECT_EQ(ftest::readFile(hidden), "the user's own");
    EXPECT_NEAR(mt::decodedSeconds(out), 1.0, 0.08);
    EXPECT_EQ(ftest::entryNames(dir.path()), (std::vector<std::string>{".song.mp3", "song.mp3"}));
}

TEST_F(Lame, FullDiskLeavesTheTargetUntouched) {
    ftest::SmallDisk disk(24);
    if (!disk.ok()) GTEST_SKIP() << "no tmpfs mount here";
    const std::string out = disk / "song.mp3";
    ftest::writeFile(out, "old content");
    beginLameMp3Coder(12, out.c_str(), 44100, 2, 0, 0);
    feed(12, sine(44100, 2, 3.0), {16384});  // about 48 KiB of mp3
    closeLameMp3Coder(12);
    ASSERT_TRUE(ftest::waitUntil([&] { return finished(12); }, 30000));
    EXPECT_EQ(finishes(12), 1);  // the end, though no mp3 was placed
    EXPECT_EQ(ftest::readFile(out), "old content");
    EXPECT_EQ(ftest::entryNames(disk.path()), std::vector<std::string>{"song.mp3"});
}

TEST_F(Lame, ReusedIdClosesTheOpenCoderFirst) {
    const std::string first = dir / "first.mp3";
    const std::string second = dir / "second.mp3";
    beginLameMp3Coder(9, first.c_str(), 44100, 2, 0, 0);
    feed(9, sine(44100, 2, 1.0), {8192});
    beginLameMp3Coder(9, second.c_str(), 44100, 1, 0, 0);
    feed(9, sine(44100, 1, 0.5), {8192});
    closeLameMp3Coder(9);
    ASSERT_TRUE(ftest::waitUntil([&] {
        auto v = progress(9);
        return std::count(v.begin(), v.end(), FT_MP3_FINISHED) == 2;
    }, 30000));
    EXPECT_NEAR(mt::decodedSeconds(first), 1.0, 0.08);
    EXPECT_NEAR(mt::decodedSeconds(second), 0.5, 0.08);
    EXPECT_EQ(mt::streamOf(mt::probe(second), "audio")["channels"].asInt(), 1);
}

}  // namespace
