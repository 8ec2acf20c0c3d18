// Subtitle to lyrics: WebVTT files written here (times, tags, multi-line cues, CRLF,
// out-of-order cues) through the export, the output names, the ".lrc" download road.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "media/ConvertLyrics.h"
#include "media/media_helpers.h"
#include "support/CallbackRecorder.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace fs = boost::filesystem;

namespace {

// The lines each expected lyrics file starts with, closed by a blank line. A subtitle without
// readable cues gives exactly this text and nothing more.
const char kHeader[] = "[re:Lavf58.64.100]\n[ve:58.64.100]\n\n";

// The callback's path for id, after waiting for it ("" when none came).
std::string waitLyrics(int id) {
    // The event starts with an empty text, so a wait that runs out after 20 seconds returns "" and
    // the caller's comparison fails, with no separate check of the wait's result.
    ftest::CallbackEvent e{ftest::CallbackEvent::Lyrics};
    ftest::CallbackRecorder::install().waitForEvent(ftest::CallbackEvent::Lyrics, id, 20000, &e);
    return e.text;
}

class Lyrics : public ::testing::Test {
protected:
    // The recorder has to be in place before a test calls the export, or the callback could come
    // before anyone listens.
    void SetUp() override { ftest::CallbackRecorder::install(); }
    // convertSubtitleToLyrics of a file holding vtt; the callback's path.
    std::string convert(const std::string& path, const std::string& vtt) {
        // Returning only after the callback matters: the tests read the lyrics file straight away,
        // while the export itself has handed back no more than an id.
        ftest::writeFile(path, vtt);
        const int id = convertSubtitleToLyrics(path.c_str());
        // An ASSERT macro cannot be used here, because it returns without a value and this method
        // returns a string.
        EXPECT_GT(id, 0);
        return waitLyrics(id);
    }
    // The test framework builds a new fixture for each test, so each starts with its own folder
    // and can check the full list of names in it.
    ftest::ScratchDir dir;
};

// The expected stamps follow from cutting the time to whole milliseconds and then rounding up to
// hundredths. 1234000 is 1234 ms and becomes 1.24, while 1230999 is cut to 1230 ms and stays 1.23.
// 59995000 rounds to 60.00 seconds and carries into the minute. Minutes are not split into hours,
// so 6000 seconds print as 100:00.00, and negative times print as zero.
TEST(LyricsTime, RoundsHundredthsUpWithCarry) {
    const struct {
        int64_t micros;
        const char* stamp;
    } cases[] = {
        {75500000, "[01:15.50]"}, {1995000, "[00:02.00]"},   {59995000, "[01:00.00]"},
        {1234000, "[00:01.24]"},  {1990000, "[00:01.99]"},   {1994999, "[00:02.00]"},
        {1230999, "[00:01.23]"},  {0, "[00:00.00]"},         {6000000000LL, "[100:00.00]"},
        {-40000, "[00:00.00]"},
        // The largest times print in full instead of overflowing.
        {INT64_MAX, "[153722867280:54.78]"}, {INT64_MAX - 4999, "[153722867280:54.77]"},
        {INT64_MIN, "[00:00.00]"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertLyrics::timeStamp(c.micros), c.stamp) << c.micros;
}

// The first value is in microseconds and the offset in milliseconds, so 250 adds 250000. At the
// top the sum stops at INT64_MAX: INT64_MAX - 1000 plus 1000 just fits, and INT64_MAX - 999 plus
// 1000 would be one too many. The offset is unsigned, so the sum cannot pass the lower end.
TEST(LyricsTime, CueTimeAddsTheDisplayOffsetWithoutOverflow) {
    const struct {
        int64_t pts;
        uint32_t startMs;
        int64_t micros;
    } cases[] = {
        {1000000, 0, 1000000},
        {1000000, 250, 1250000},
        {-5000, 1, -4000},
        {INT64_MAX - 1000, 1, INT64_MAX},
        {INT64_MAX - 999, 1, INT64_MAX},
        {INT64_MAX, UINT32_MAX, INT64_MAX},
        {INT64_MIN, UINT32_MAX, INT64_MIN + int64_t(UINT32_MAX) * 1000},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertLyrics::cueTime(c.pts, c.startMs), c.micros) << c.pts << " " << c.startMs;
}

// One rule finds a file name's extension and replaces it: '/' is the only separator, a '\' is
// part of the name.
TEST(LyricsNames, ExtensionAndItsReplacementAgree) {
    // The extension runs from the last '.' behind the last '/' to the end of the path. In "/d.x/"
    // the dot stands before the slash, so there is none. A path without an extension comes back
    // unchanged from the replacement; a lone final dot counts as an extension and is replaced.
    const struct {
        const char* path;
        const char* ext;
        const char* lrc;
    } cases[] = {
        {"C:\\my.folder\\subs", ".folder\\subs", "C:\\my.lrc"},
        {"/d/my.folder/subs", "", "/d/my.folder/subs"},
        {"/d/talk.en.vtt", ".vtt", "/d/talk.en.lrc"},
        {"/d/a.b\\c.LRC", ".LRC", "/d/a.b\\c.lrc"},
        {"/d/x.lrc\\sub", ".lrc\\sub", "/d/x.lrc"},
        {"/d/dot.", ".", "/d/dot.lrc"},
        {"noext", "", "noext"},
        {"/d.x/", "", "/d.x/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media::fileExtension(c.path), c.ext) << c.path;
        EXPECT_EQ(media::replaceFileExtension(c.path, ".lrc"), c.lrc) << c.path;
    }
}

// Only a '<' that is closed before another '<' opens is taken as a tag, so "a < b and <c>c</c>"
// keeps its first '<' and an unclosed one stays as text. Leading blanks and breaks go, and a run
// of breaks splits once. A final line feed leaves an empty last line, but a final carriage return
// does not.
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

// Each line of a cue is written with the cue's start time, so "Hello" and "second line" share
// 01:15.50. The end times, the cue name "intro" and the align setting leave no trace in the
// lyrics.
TEST_F(Lyrics, CuesBecomeTimedLines) {
    const std::string out = convert(dir / "talk.en.vtt",
                                    "WEBVTT\n\n"
                                    "00:00:01.995 --> 00:00:03.000\n<c.yellow>Hi</c> there\n\n"
                                    "intro\n00:01:15.500 --> 00:01:17.000 align:start\nHello\nsecond line\n\n"
                                    "01:40:00.004 --> 01:40:01.000\n<i>late</i>\n");
    // Only the last extension is replaced, so the ".en" part of the name survives.
    EXPECT_EQ(out, dir / "talk.en.lrc");
    EXPECT_EQ(ftest::readFile(out), std::string(kHeader) +
                                        "[00:02.00]Hi there\n"
                                        "[01:15.50]Hello\n[01:15.50]second line\n"
                                        "[100:00.01]late\n");  // 4 ms rounds up
    EXPECT_TRUE(ftest::exists(dir / "talk.en.vtt"));  // the subtitle stays
}

// Lines come out in order of start time, not file order, and the two lines of one cue keep their
// own order. The exact comparison would also catch a carriage return left in the text.
TEST_F(Lyrics, CrlfAndOutOfOrderCues) {
    const std::string out = convert(dir / "crlf.vtt",
                                    "WEBVTT\r\n\r\n"
                                    "00:00:05.000 --> 00:00:06.000\r\nlater\r\n\r\n"
                                    "00:00:02.250 --> 00:00:03.000\r\nearlier\r\ntwo\r\n");
    EXPECT_EQ(ftest::readFile(out), std::string(kHeader) + "[00:02.25]earlier\n[00:02.25]two\n[00:05.00]later\n");
}

TEST_F(Lyrics, OnlyTheFileNamesExtensionChanges) {
    fs::create_directory(dir / "my.folder");
    // The name "subs" has no extension, so the export adds ".lrc" to it. That differs from
    // replaceFileExtension, which returns such a name unchanged.
    EXPECT_EQ(convert(dir / "my.folder/subs", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nx\n"), dir / "my.folder/subs.lrc");
    EXPECT_EQ(ftest::readFile(dir / "my.folder/subs.lrc"), std::string(kHeader) + "[00:01.00]x\n");
    EXPECT_TRUE(ftest::exists(dir / "my.folder/subs"));
    EXPECT_FALSE(ftest::exists(dir / "my.lrc"));
}

// A '\\' is a file-name character here: a name that holds one, with a '.' before it, gives
// its lyrics a name of their own and the subtitle stays.
TEST_F(Lyrics, NamesWithBackslashesNeverLoseTheSubtitle) {
    const std::string vtt = "WEBVTT\n\n00:00:01.234 --> 00:00:02.000\nx\n";
    const std::string lines = std::string(kHeader) + "[00:01.24]x\n";
    const struct {
        const char* input;
        const char* output;  // the callback's path and the lyrics file
        bool inputStays;
    } cases[] = {
        {"C:\\my.folder\\subs", "C:\\my.lrc", true},
        {"x.lrc\\sub", "x.lrc", true},
        {"a.b\\c.vtt", "a.b\\c.lrc", true},
        {"q\\w.LRC", "q\\w.LRC", false},  // the subtitle stands under the lyrics name
    };
    for (const auto& c : cases) {
        // A folder for each case keeps earlier outputs out of the list of names checked at the end
        // of the loop.
        ftest::ScratchDir d;
        const std::string in = d / c.input;
        EXPECT_EQ(convert(in, vtt), d / c.output) << c.input;
        EXPECT_EQ(ftest::readFile(d / c.output), lines) << c.input;
        std::vector<std::string> names{c.output};
        if (c.inputStays) {
            EXPECT_EQ(ftest::readFile(in), vtt) << c.input;
            names.push_back(c.input);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(ftest::entryNames(d.path()), names) << c.input;
    }
    // However it is reached, an output that is the subtitle itself is never written.
    ftest::writeFile(dir / "same.vtt", vtt);
    // The job is used directly, without the export, so that its input path can also be handed in
    // as the output path.
    ConvertLyrics job(-1, dir / "same.vtt");
    EXPECT_FALSE(job.process(dir / "same.vtt"));
    EXPECT_EQ(ftest::readFile(dir / "same.vtt"), vtt);
}

TEST_F(Lyrics, LrcInputIsReadFromATemporaryNameThatCannotClobber) {
    // A real subtitle already stands at the name the swap would use.
    ftest::writeFile(dir / "song.vtt", "WEBVTT\n\nmine, not the download's\n");
    // The input already has the lyrics extension, in capitals, so input and output are the same
    // path and the result replaces the subtitle.
    const std::string out = convert(dir / "song.LRC", "WEBVTT\n\n00:00:03.100 --> 00:00:04.000\nla la\n");
    EXPECT_EQ(out, dir / "song.LRC");
    EXPECT_EQ(ftest::readFile(out), std::string(kHeader) + "[00:03.10]la la\n");
    EXPECT_EQ(ftest::readFile(dir / "song.vtt"), "WEBVTT\n\nmine, not the download's\n");
    // The list of names shows that the temporary name used for reading is gone afterwards.
    EXPECT_EQ(ftest::entryNames(dir.path()), (std::vector<std::string>{"song.LRC", "song.vtt"}));
}

TEST_F(Lyrics, UnreadableInputGivesTheHeaderAndStillReports) {
    // The length is given because the data begins with a zero byte; without it the string would
    // end there and be empty.
    const std::string out = convert(dir / "junk.vtt", std::string("\x00\x01\x02garbage", 10));
    EXPECT_EQ(out, dir / "junk.lrc");
    EXPECT_EQ(ftest::readFile(out), kHeader);
    // A missing subtitle is handled like an unreadable one: the callback comes and a lyrics file
    // is still written.
    const int missing = convertSubtitleToLyrics((dir / "none.vtt").c_str());
    EXPECT_EQ(waitLyrics(missing), dir / "none.lrc");
    // No path at all writes nothing, not even a ".lrc" in the current folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const int none = convertSubtitleToLyrics(nullptr);
    EXPECT_EQ(waitLyrics(none), "");
    // Here the missing input and the output share one path. The callback still names it, but no
    // file is made, which is why the list below has none.lrc and not gone.lrc.
    const int lrcMissing = convertSubtitleToLyrics((dir / "gone.lrc").c_str());
    EXPECT_EQ(waitLyrics(lrcMissing), dir / "gone.lrc");
    EXPECT_EQ(ftest::entryNames(dir.path()), (std::vector<std::string>{"junk.lrc", "junk.vtt", "none.lrc"}));
}

// The server sends plain WebVTT, and the ".lrc" ending of the save path is what leads to the
// conversion. The callback carries the download's own id, so the test can wait on the value
// downloadFile returned.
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
