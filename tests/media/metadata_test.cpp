// Metadata writing and the duration probe, on media made by ffmpeg and checked with ffprobe:
// exactly the JSON's string entries, the audio copied unchanged, the temporary name and its
// stranger, failures that leave the input as it was (a full disk among them).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "media/MuxingMetadata.h"
#include "media_test_util.h"
#include "support/SmallDisk.h"

namespace {

// The container's tags as name=value lines, sorted; the mp4 family's file-type box, which the
// demuxer also shows as tags, is left out.
std::vector<std::string> tags(const std::string& path) {
    // A container without tags gives a null JSON value, which has no member names, so the result
    // is an empty list and not an error. The cases below that expect {} rely on this.
    std::vector<std::string> r;
    const Json::Value t = mt::probe(path)["format"]["tags"];
    for (const std::string& n : t.getMemberNames())
        if (n != "major_brand" && n != "minor_version" && n != "compatible_brands") r.push_back(n + "=" + t[n].asString());
    std::sort(r.begin(), r.end());
    return r;
}

// Every input starts with title=orig and comment=old, so a tag that survives a rewrite shows up in
// tags(). codecArgs stands just before the output name, so it can also carry output options such
// as -f.
bool makeAudio(const std::string& out, const std::string& codecArgs, double seconds = 2) {
    return mt::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -t " + std::to_string(seconds) +
                      " -metadata title=orig -metadata comment=old " + codecArgs + " " + mt::q(out));
}

class Metadata : public ::testing::Test {
protected:
    ftest::ScratchDir dir;
};

TEST_F(Metadata, ExactlyTheJsonsStringEntriesAndTheAudioUnchanged) {
    const struct {
        const char* name;
        const char* codec;
        const char* json;
        std::vector<std::string> tags;
    } cases[] = {
        {"a.mp3", "-c:a libmp3lame", "{\"title\":\"New \\u00e9\",\"artist\":\"Me\"}", {"artist=Me", "title=New \xC3\xA9"}},
        {"b.m4a", "-c:a aac", "{\"title\":\"T\",\"track\":3,\"genre\":null,\"x\":{\"a\":\"b\"},\"album\":\"Al\"}",
         {"album=Al", "title=T"}},
        {"c.aac", "-c:a aac -f adts", "{\"title\":\"adts\"}", {}},  // ADTS holds no tags; still rewritten
        {"d.mp3", "-c:a libmp3lame", "{not json", {}},
        {"e.mp3", "-c:a libmp3lame", "[\"title\",\"x\"]", {}},
    };
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        ASSERT_TRUE(makeAudio(path, c.codec)) << c.name;
        // Taken before the call, because the rewritten file ends up under the same name and the
        // old audio can't be read afterwards.
        const std::string audio = mt::streamMd5(path, "0:a:0");
        EXPECT_TRUE(setMediaMetadatas(path.c_str(), c.json)) << c.name;
        std::vector<std::string> got = tags(path);
        // Equality, not containment: in row b the old comment=old must have vanished although the
        // JSON never names it.
        EXPECT_EQ(got, c.tags) << c.name;
        EXPECT_EQ(mt::streamMd5(path, "0:a:0"), audio) << c.name;
    }
    // All five cases share one folder, so a temporary or backup file left by any of them would
    // appear here as an extra name.
    EXPECT_EQ(ftest::entryNames(dir.path()), (std::vector<std::string>{"a.mp3", "b.m4a", "c.aac", "d.mp3", "e.mp3"}));
}

// The specifier 0:a:0 counts audio streams only, so it finds the same stream before and after the
// video is dropped, whatever its index in the file.
TEST_F(Metadata, VideoFileKeepsOnlyItsFirstAudioStream) {
    const std::string path = dir / "av.mp4";
    ASSERT_TRUE(mt::makeAvMp4(path, 2));
    const std::string audio = mt::streamMd5(path, "0:a:0");
    EXPECT_TRUE(setMediaMetadatas(path.c_str(), "{\"title\":\"only audio\"}"));
    const Json::Value p = mt::probe(path);
    // Fatal on a mismatch, since the next line reads stream 0.
    ASSERT_EQ(p["streams"].size(), 1u);
    EXPECT_EQ(p["streams"][0]["codec_type"].asString(), "audio");
    EXPECT_EQ(mt::streamMd5(path, "0:a:0"), audio);
    EXPECT_EQ(tags(path), (std::vector<std::string>{"title=only audio"}));
}

TEST_F(Metadata, AStrangerAtTheTemporaryNameIsPutBack) {
    const std::string path = dir / "a.mp3";
    ASSERT_TRUE(makeAudio(path, "-c:a libmp3lame"));
    // The temporary name is the input's name with its extension added once more: a.mp3 gives
    // a.mp3.mp3.
    ftest::writeFile(dir / "a.mp3.mp3", "stranger");
    EXPECT_TRUE(setMediaMetadatas(path.c_str(), "{\"title\":\"x\"}"));
    EXPECT_EQ(ftest::readFile(dir / "a.mp3.mp3"), "stranger");
    EXPECT_EQ(tags(path), (std::vector<std::string>{"title=x"}));
    // The stranger had to stand aside during the call; this shows that the name it was moved to is
    // gone again.
    EXPECT_EQ(ftest::entryNames(dir.path()), (std::vector<std::string>{"a.mp3", "a.mp3.mp3"}));
    // A file that only has the backup's name is none of this call's business.
    WorkImplement::deletefile(dir / "a.mp3.mp3");
    // The backup name is the temporary name plus bk. With nothing at the temporary name there is
    // nothing to back up, so this file must stay untouched.
    ftest::writeFile(dir / "a.mp3.mp3bk", "unrelated");
    EXPECT_TRUE(setMediaMetadatas(path.c_str(), "{\"title\":\"y\"}"));
    EXPECT_EQ(ftest::readFile(dir / "a.mp3.mp3bk"), "unrelated");
    EXPECT_EQ(ftest::entryNames(dir.path()), (std::vector<std::string>{"a.mp3", "a.mp3.mp3bk"}));
}

// Whatever stands at the temporary name and at the backup name beside it is moved only to a
// free name, and both are back as they were afterwards.
TEST_F(Metadata, StrangersAtTheTemporaryAndBackupNamesAllStay) {
    // Made once and copied for each case, which gets its own folder so that nothing left by one
    // case can affect the next.
    ASSERT_TRUE(makeAudio(dir / "src.mp3", "-c:a libmp3lame"));
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, content
        bool folderAtTemporary;
    } cases[] = {
        {"both", {{"a.mp3.mp3", "stranger"}, {"a.mp3.mp3bk", "its backup"}}, false},
        {"folder", {{"a.mp3.mp3/inside", "in a folder"}, {"a.mp3.mp3bk", "its backup"}}, true},
    };
    for (const auto& c : cases) {
        ftest::ScratchDir d;
        const std::string path = d / "a.mp3";
        boost::filesystem::copy_file(dir / "src.mp3", path);
        // The folder must exist before the loop below writes a.mp3.mp3/inside into it.
        if (c.folderAtTemporary) boost::filesystem::create_directory(d / "a.mp3.mp3");
        std::vector<std::string> names{"a.mp3"};
        for (const auto& f : c.files) {
            ftest::writeFile(d / f.first, f.second);
            // The folder listing is compared by top-level names: a.mp3.mp3/inside becomes
            // a.mp3.mp3. A name without a slash is kept whole, because find then gives npos.
            names.push_back(f.first.substr(0, f.first.find('/')));
        }
        std::sort(names.begin(), names.end());
        EXPECT_TRUE(setMediaMetadatas(path.c_str(), "{\"title\":\"x\"}")) << c.what;
        EXPECT_EQ(tags(path), (std::vector<std::string>{"title=x"})) << c.what;
        // For the folder case this reads the file inside, so the folder must come back with its
        // content and not merely as a name.
        for (const auto& f : c.files) EXPECT_EQ(ftest::readFile(d / f.first), f.second) << c.what << " " << f.first;
        EXPECT_EQ(ftest::entryNames(d.path()), names) << c.what;
    }
}

// Four ways to fail: a valid mp3 whose name has no extension, bytes that are no media, a video
// without an audio stream, and a file that does not exist. The first needs -f mp3, as ffmpeg can't
// tell the format from that name.
TEST_F(Metadata, FailuresLeaveTheInputAsItWas) {
    ASSERT_TRUE(makeAudio(dir / "noext", "-c:a libmp3lame -f mp3"));
    ftest::writeFile(dir / "junk.mp3", std::string(5000, 'j'));
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=5 -t 1 -c:v libx264 -pix_fmt yuv420p " + mt::q(dir / "silent.mp4")));
    for (const char* name : {"noext", "junk.mp3", "silent.mp4", "missing.mp3"}) {
        const std::string path = dir / name;
        const bool existed = ftest::exists(path);
        const std::string before = existed ? mt::fileMd5(path) : "";
        EXPECT_FALSE(setMediaMetadatas(path.c_str(), "{\"title\":\"x\"}")) << name;
        // For missing.mp3 this means that the failed call must not create the file.
        EXPECT_EQ(ftest::exists(path), existed) << name;
        if (existed) {
            EXPECT_EQ(mt::fileMd5(path), before) << name;
        }
    }
    EXPECT_EQ(ftest::entryNames(dir.path()), (std::vector<std::string>{"junk.mp3", "noext", "silent.mp4"}));
}

TEST(MetadataDisk, AFullDiskLeavesTheInputAsItWas) {
    // The disk must hold one such file but not two: 4 seconds at 128 kbit/s are about 64,000
    // bytes, so input and copy together need about 128,000.
    ftest::SmallDisk disk(96);
    if (!disk.ok()) GTEST_SKIP() << "no tmpfs mount here";
    // About 64 KiB of mp3: the copy cannot fit beside it.
    const std::string path = disk / "a.mp3";
    ASSERT_TRUE(makeAudio(path, "-c:a libmp3lame -b:a 128k", 4));
    const std::string before = mt::fileMd5(path);
    EXPECT_FALSE(setMediaMetadatas(path.c_str(), "{\"title\":\"x\"}"));
    EXPECT_EQ(mt::fileMd5(path), before);
    // The partly written copy must be removed too, or it would go on filling the disk.
    EXPECT_EQ(ftest::entryNames(disk.path()), std::vector<std::string>{"a.mp3"});
}

TEST(Duration, WholeSecondsOrZero) {
    ftest::ScratchDir dir;
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=sample_rate=8000 -t 59.9 -c:a pcm_s16le " + mt::q(dir / "a.wav")));
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=32x32 -frames:v 1 " + mt::q(dir / "still.png")));
    ASSERT_TRUE(mt::makeAvMp4(dir / "av.mp4", 3));
    ftest::writeFile(dir / "junk.bin", std::string(3000, '\x01'));
    // The fraction is cut off, not rounded: 59.9 seconds give 59, where rounding would give 60.
    EXPECT_EQ(getMediaDuration((dir / "a.wav").c_str()), 59);
    EXPECT_EQ(getMediaDuration((dir / "av.mp4").c_str()), 3);
    EXPECT_EQ(getMediaDuration((dir / "still.png").c_str()), 0);  // no length at all
    EXPECT_EQ(getMediaDuration((dir / "junk.bin").c_str()), 0);
    EXPECT_EQ(getMediaDuration((dir / "none.mp3").c_str()), 0);
    // A null path gets the same answer as an unreadable file.
    EXPECT_EQ(getMediaDuration(nullptr), 0);
}

}  // namespace
