// The request string of requestFromRemoteWwebServer and the task JSON of parseUrl.
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>
#include <vector>

#include "interface/ExtractionRequest.h"
#include "platform/platform.h"

namespace {

// A request string and the fields expected from it. In the rows, filetype is 1 when "type*music"
// is given and 2 otherwise.
struct RequestCase {
    const char* request;
    const char* url;
    int filetype;
    int quality;
    const char* param;
    const char* subtitleLan;
};

// A request is a URL followed by parts split at double quotes, each a key*value pair. A part
// without '*' replaces the URL, so first"second gives "second" and a trailing quote leaves it
// empty. Without a usable quality the result is 720, or 192 for music. Quality words depend on the
// type even when it comes later: low before type*music gives 128, not 480. Keys and values are
// case-sensitive. Of two params the last wins, while type*video does not undo an earlier
// type*music.
const RequestCase kRequests[] = {
    {"https://a/v\"quality*720p\"type*music", "https://a/v", 1, 720, "", ""},
    {"u\"quality*low", "u", 2, 480, "", ""},
    {"u\"quality*low\"type*music", "u", 1, 128, "", ""},
    {"u\"quality*height", "u", 2, 1080, "", ""},
    {"u\"quality*high\"type*music", "u", 1, 320, "", ""},
    {"u\"quality*HIGH", "u", 2, 720, "", ""},
    {"u\"quality*1080k", "u", 2, 1080, "", ""},
    {"u\"quality*7*2", "u", 2, 720, "", ""},
    {"u\" quality \t*  480 \r\n", "u", 2, 480, "", ""},
    {"first\"second", "second", 2, 720, "", ""},
    {"u\"quality*480\"", "", 2, 480, "", ""},
    {"u\"type*Music", "u", 2, 720, "", ""},
    {"u\"type*music", "u", 1, 192, "", ""},
    {"u\"type*music\"type*video", "u", 1, 192, "", ""},
    {"u\"quality*", "u", 2, 720, "", ""},
    {"u\"quality*12.5", "u", 2, 12, "", ""},
    {"u\"quality*1e3", "u", 2, 1, "", ""},
    {"u\"quality*nan", "u", 2, 0, "", ""},
    {"u\"quality*-inf\"type*music", "u", 1, 0, "", ""},
    {"u\"quality*abcp", "u", 2, 0, "", ""},
    {"u\"quality*best\"type*music", "u", 1, 192, "", ""},
    {"u\"param*p1\"param*p2\"subtitleLan*en,de\"other*x", "u", 2, 720, "p2", "en,de"},
    {"", "", 2, 720, "", ""},
    {"\"\"", "", 2, 720, "", ""},
    {"  spaced url  ", "  spaced url  ", 2, 720, "", ""},
    {"u\"Quality*480", "u", 2, 720, "", ""},
};

TEST(ExtractionRequest, ParsesRequestStrings) {
    for (const auto& c : kRequests) {
        SCOPED_TRACE(c.request);
        ExtractionRequest r = parseExtractionRequest(c.request);
        EXPECT_EQ(r.url, c.url);
        EXPECT_EQ(r.filetype, c.filetype);
        EXPECT_EQ(r.quality, c.quality);
        EXPECT_EQ(r.param, c.param);
        EXPECT_EQ(r.subtitleLan, c.subtitleLan);
    }
}

// The text must be a number as a whole, but only the digits before a '.' or exponent count: ".5"
// gives 0, while "1.5e" is no number and falls back to 720. One lower-case k or p at the end is
// dropped, so "320k" gives 320 but "480P" the default. A lone "p" gives 0, unlike the empty text.
TEST(ExtractionRequest, QualityWords) {
    struct Q {
        const char* text;
        bool music;
        int expected;
    } cases[] = {
        {"", false, 720}, {"", true, 192}, {"360", false, 360}, {"+360", false, 360},
        {"360.", false, 360}, {".5", false, 0}, {"1.5e", false, 720}, {"0x10", false, 720},
        {"320k", true, 320}, {"480P", false, 720}, {"low", true, 128}, {"height", true, 320},
        {"Infinity", false, 0}, {"inf", false, 0}, {"p", false, 0},
    };
    for (const auto& q : cases) {
        SCOPED_TRACE(q.text);
        EXPECT_EQ(qualityFromText(q.text, q.music), q.expected);
    }
}

TEST(ExtractionRequest, TaskJsonHasNineSortedMembers) {
    std::string text = buildTaskJson(1, "https://a/\xc3\xa9", 320, "vtt", "en", "/save", "/c.txt",
                                     true, "p\"q");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("{\n   \"cookiesfile\""), 0u) << text;
    // Byte order, in which capitals sort before small letters. The spellings filetpye and
    // usehightquality are the real key names; correcting them here or in the builder alone would
    // break the match.
    const char* order[] = {"cookiesfile", "filetpye", "param", "quality", "savelocation",
                           "sourceUrl", "subtitleFormat", "subtitleLan", "usehightquality"};
    // The first key's quote sits at index 5, after the brace, the newline and three spaces, so the
    // strict comparison with 0 holds for it too.
    size_t at = 0;
    for (const char* key : order) {
        size_t found = text.find(std::string("\"") + key + "\"");
        // Needed before the order check: npos is the largest size_t, so a missing key would pass
        // as coming later.
        ASSERT_NE(found, std::string::npos) << key;
        EXPECT_GT(found, at) << key;
        at = found;
    }
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(text, v));
    // Together with the nine keys found above, this rules out any extra member.
    EXPECT_EQ(v.size(), 9u);
    EXPECT_TRUE(v["filetpye"].isInt());
    EXPECT_EQ(v["filetpye"].asInt(), 1);
    EXPECT_EQ(v["quality"].asInt(), 320);
    EXPECT_TRUE(v["usehightquality"].isBool());
    EXPECT_EQ(v["sourceUrl"].asString(), "https://a/\xc3\xa9");
    EXPECT_EQ(v["param"].asString(), "p\"q");
}

TEST(ExtractionRequest, ParamValuesStayOutOfTheDebugLog) {
    std::vector<std::string> lines;
    platform::setDebugHook([&](const std::string& l) { lines.push_back(l); });
    ExtractionRequest r = parseExtractionRequest("u\"param*token=abc123secret\"quality*720");
    // The hook refers to the local vector, so it has to be removed before the test returns.
    platform::setDebugHook(nullptr);
    EXPECT_EQ(r.param, "token=abc123secret");  // handed on unchanged
    bool qualityLogged = false;
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("abc123secret"), std::string::npos) << l;
        if (l == "quality:720\r\n") qualityLogged = true;
    }
    // Also proves that the hook received lines at all; with an empty log the search for the secret
    // would pass without testing anything.
    EXPECT_TRUE(qualityLogged);  // other fields are still logged as they are
}

}  // namespace
