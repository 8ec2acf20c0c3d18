// Subtitle to lyrics: WebVTT files written here (times, tags, multi-line cues, CRLF,
// out-of-order cues) through the export, the output names, the ".lrc" download road.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <string>
#include <vector>

#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "media/ConvertLyrics.h"
#include "support/CallbackRecorder.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace fs = boost::filesystem;

namespace {

const char kHeader[] = "[re:Lavf58.64.100]\n[ve:58.64.100]\n\n";

// The callback's path for id, after waiting for it ("" when none came).
std::string waitLyrics(int id) {
    ftest::CallbackEvent e{ftest::CallbackEvent::Lyrics};
    ftest::CallbackRecorder::install().waitForEvent(ftest::CallbackEvent::Lyrics, id, 20000, &e);
    return e.text;
}

class Lyrics : public ::testing::Test {
protected:
    void SetUp() override { ftest::CallbackRecorder::install(); }
    // convertSubtitleToLyrics of a file holding vtt; the callback's path.
    std::string convert(const std::string& path, const std::string& vtt) {
        ftest::writeFile(path, vtt);
        const int id = convertSubtitleToLyrics(path.c_str());
        EXPECT_GT(id, 0);
        return waitLyrics(id);
    }
    ftest::ScratchDir dir;
};

TEST(LyricsTime, RoundsToTheNearestHundredthWithCarry) {
    const struct {
        int64_t micros;
        const char* stamp;
    } cases[] = {
        {75500000, "[01:15.50]"}, {1995000, "[00:02.00]"},   {59995000, "[01:00.00]"},
        {1234000, "[00:01.23]"},  {1994999, "[00:01.99]"},   {0, "[00:00.00]"},
        {6000000000LL, "[100:00.00]"}, {-40000, "[00:00.00]"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertLyrics::timeStamp(c.micros), c.stamp) << c.micros;
}

TEST(LyricsText, TagsLeadingSpaceAndLineBreaks) {
    const struct {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"<c.yellow>Hi</c> there", {"Hi there"}},
        {"  \n one\n\n\ntwo", {"one", "two"}},
        {"crlf\r\nlines\r", {"crlf", "lines"}},
        {"end\n", {"end", ""}},
        {"<v Anna><i>so</i> <b>bold</b>", {"so bold"}},
        {"a < b and <c>c</c>", {"a < b and c"}},
        {"x <unclosed", {"x <unclosed"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertLyrics::cueLines(c.text), c.lines) << c.text;
}

TEST_F(Lyrics, CuesBecomeTimedLines) {
    const std::string out = convert(dir / "talk.en.vtt",
                                    "WEBVTT\n\n"
                                    "00:00:01.995 --> 00:00:03.000\n<c.yellow>Hi</c> there\n\n"
                                    "intro\n00:01:15.500 --> 00:01:17.000 align:start\nHello\nsecond line\n\n"
                                    "01:40:00.004 --> 01:40:01.000\n<i>late</i>\n");
    EXPECT_EQ(out, dir / "talk.en.lrc");
    EXPECT_EQ(ftest::readFile(out), std::string(kHeader) +
                                        "[00:02.00]Hi there\n"
                                        "[01:15.50]Hello\n[01:15.50]second line\n"
                                        "[100:00.00]late\n");
    EXPECT_TRUE(ftest::exists(dir / "talk.en.vtt"));  // the subtitle stays
}

TEST_F(Lyrics, CrlfAndOutOfOrderCues) {
    const std::string out = convert(dir / "crlf.vtt",
                                    "WEBVTT\r\n\r\n"
                                    "00:00:05.000 --> 00:00:06.000\r\nlater\r\n\r\n"
                                    "00:00:02.250 --> 00:00:03.000\r\nearlier\r\ntwo\r\n");
    EXPECT_EQ(ftest::readFile(out), std::string(kHeader) + "[00:02.25]earlier\n[00:02.25]two\n[00:05.00]later\n");
}

TEST_F(Lyrics, OnlyTheFileNamesExtensionChanges) {
    fs::create_directory(dir / "my.folder");
    EXPECT_EQ(convert(dir / "my.folder/subs", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nx\n"), dir / "my.folder/subs.lrc");
    EXPECT_EQ(ftest::readFile(dir / "my.folder/subs.lrc"), std::string(kHeader) + "[00:01.00]x\n");
    EXPECT_TRUE(ftest::exists(dir / "my.folder/subs"));
    EXPECT_FALSE(ftest::exists(dir / "my.lrc"));
}

TEST_F(Lyrics, LrcInputIsReadFromATemporaryNameThatCannotClobber) {
    // A real subtitle already stands at the name the swap would use.
    ftest::writeFile(dir / "song.vtt", "WEBVTT\n\nmine, not the download's\n");
    const std::string out = convert(dir / "song.LRC", "WEBVTT\n\n00:00:03.100 --> 00:00:04.000\nla la\n");
    EXPECT_EQ(out, dir / "song.LRC");
    EXPECT_EQ(ftest::readFile(out), std::string(kHeader) + "[00:03.10]la la\n");
    EXPECT_EQ(ftest::readFile(dir / "song.vtt"), "WEBVTT\n\nmine, not the download's\n");
    EXPECT_EQ(ftest::entryNames(dir.path()), (std::vector<std::string>{"song.LRC", "song.vtt"}));
}

TEST_F(Lyrics, UnreadableInputGivesTheHeaderAndStillReports) {
    const std::string out = convert(dir / "junk.vtt", std::string("\x00\x01\x02garbage", 10));
    EXPECT_EQ(out, dir / "junk.lrc");
    EXPECT_EQ(ftest::readFile(out), kHeader);
    const int missing = convertSubtitleToLyrics((dir / "none.vtt").c_str());
    EXPECT_EQ(waitLyrics(missing), dir / "none.lrc");
    // No path at all writes nothing, not even a ".lrc" in the current folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const int none = convertSubtitleToLyrics(nullptr);
    EXPECT_EQ(waitLyrics(none), "");
    const int lrcMissing = convertSubtitleToLyrics((dir / "gone.lrc").c_str());
    EXPECT_EQ(waitLyrics(lrcMissing), dir / "gone.lrc");
    EXPECT_EQ(ftest::entryNames(dir.path()), (std::vector<std::string>{"junk.lrc", "junk.vtt", "none.lrc"}));
}

TEST_F(Lyrics, SingleConnectionLrcDownloadIsConverted) {
    ftest::TestServer server;
    server.route("/sub.vtt", ftest::Reply().body("WEBVTT\n\n00:00:10.000 --> 00:00:11.000\nfrom the web\n"));
    const std::string save = dir / "web.lrc";
    const int id = downloadFile(server.httpUrl("/sub.vtt").c_str(), save.c_str(), false, FT_FLAG_SINGLE, 0, "");
    EXPECT_EQ(waitLyrics(id), save);
    EXPECT_EQ(ftest::readFile(save), std::string(kHeader) + "[00:10.00]from the web\n");
    EXPECT_EQ(ftest::entryNames(dir.path()), std::vector<std::string>{"web.lrc"});
}

}  // namespace
