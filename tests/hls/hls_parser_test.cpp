// The playlist parser over a table of playlist texts, and its four text helpers.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "download/hls/HlsParser.h"

using namespace mediakit;

namespace {

// One parsed map entry, flattened so that expected lists can be written as literals. Rows and
// Recorder fill it by position, so the field order must match both. In a media playlist the key is
// the segment's position counted from 0; in a master playlist it is the bandwidth.
struct Entry {
    int key;
    std::string url;
    float duration;
    bool variant;
};

// Copies what the hook receives into plain members, so a test can check it after parse() has
// returned.
class Recorder : public HlsParser {
public:
    // The entries are read in map order, which is why the master row expects 200000 before 800000
    // although the text lists them the other way round. The list is replaced on each call while
    // the call count adds up, so after several parses only the last result remains.
    void onParsed(int64_t seq, SegmentMap& entries) override {
        ++calls;
        lastSeq = seq;
        got.clear();
        for (auto& e : entries) got.push_back({e.first, e.second->url, e.second->duration, e.second->isVariant});
        // Keeps the whole segment, because Entry has no room for width, height, program id or uri.
        // An empty map leaves the previous segment in place.
        if (!entries.empty()) first = *entries.begin()->second;
    }
    int calls = 0;
    int64_t lastSeq = 0;
    std::vector<Entry> got;
    TsSegment first;
};

// The port, the two directories and the query each show up in the expected URLs: "s0.ts" lands in
// /a/b/ without the query, and "/lo/i.m3u8" replaces the whole path but keeps :8080.
const char kBase[] = "http://h.test:8080/a/b/index.m3u8?x=1";

struct Case {
    const char* name;
    std::string text;
    // When false, the sequence and the entries of the row are not compared.
    bool ok;             // parse() result (and hook called)
    // Stays true unless the text has an end-list tag, and so also for text that is rejected.
    bool live;
    int64_t seq;        // a fresh parser starts at 0; a master sets -1
    std::vector<Entry> entries;
    // The tag name expected in unsupportedTag, or empty for none. Such a tag does not fail the
    // parse: the rows that name one still expect true and their segments.
    std::string unsupported;
    // Negative means unchecked, so rows can leave it out, and a sum of 0 could still be asked for.
    float total = -1;   // totalDuration, when not negative
};

// Each row runs on a fresh parser. In the row of hostile durations, inf, 1e308 and 1e999 are each
// held at kMaxSegmentSeconds and the other five read as 0, so the total is three times the
// maximum. In the CRLF row the line "x" yields no segment, so "ab.ts" takes key 0. In the row with
// a note after the stream tag, the variant is dropped, yet the parse succeeds and the hook gets an
// empty map.
std::vector<Case> cases() {
    return {
        {"vod", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:9.5,\ns0.ts\n"
                "#EXTINF:10,\ns1.ts\n#EXTINF:2.25,\ns2.ts\n#EXT-X-ENDLIST\n",
         true, false, 5,
         {{0, "http://h.test:8080/a/b/s0.ts", 9.5f, false},
          {1, "http://h.test:8080/a/b/s1.ts", 10.f, false},
          {2, "http://h.test:8080/a/b/s2.ts", 2.25f, false}}, ""},
        {"live without endlist", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2,\ns7.ts\n", true, true, 7,
         {{0, "http://h.test:8080/a/b/s7.ts", 2.f, false}}, ""},
        {"master keyed by bandwidth",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=1280x720\nhi/i.m3u8\n"
         "#EXT-X-STREAM-INF:PROGRAM-ID=1,bandwidth=200000\n/lo/i.m3u8\n",
         true, true, -1,
         {{200000, "http://h.test:8080/lo/i.m3u8", 0.f, true},
          {800000, "http://h.test:8080/a/b/hi/i.m3u8", 0.f, true}}, ""},
        {"equal bandwidth keeps the first",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=5\nb.m3u8\n",
         true, true, -1, {{5, "http://h.test:8080/a/b/a.m3u8", 0.f, true}}, ""},
        {"zero and unreadable durations keep the segment",
         "#EXTM3U\n#EXTINF:0,\nz.ts\n#EXTINF:abc,\ny.ts\n#EXTINF:3,\nx.ts\n#EXT-X-ENDLIST",
         true, false, 0,
         {{0, "http://h.test:8080/a/b/z.ts", 0.f, false},
          {1, "http://h.test:8080/a/b/y.ts", 0.f, false},
          {2, "http://h.test:8080/a/b/x.ts", 3.f, false}}, "", 3.f},
        {"hostile durations are read into range and keep every segment",
         "#EXTM3U\n#EXTINF:nan,\na.ts\n#EXTINF:inf,\nb.ts\n#EXTINF:-5,\nc.ts\n#EXTINF:1e308,\nd.ts\n"
         "#EXTINF:1e999,\ne.ts\n#EXTINF:-1e999,\nf.ts\n#EXTINF:1e-999,\ng.ts\n#EXTINF:-inf,\nh.ts\n"
         "#EXT-X-ENDLIST\n",
         true, false, 0,
         {{0, "http://h.test:8080/a/b/a.ts", 0.f, false},
          {1, "http://h.test:8080/a/b/b.ts", HlsParser::kMaxSegmentSeconds, false},
          {2, "http://h.test:8080/a/b/c.ts", 0.f, false},
          {3, "http://h.test:8080/a/b/d.ts", HlsParser::kMaxSegmentSeconds, false},
          {4, "http://h.test:8080/a/b/e.ts", HlsParser::kMaxSegmentSeconds, false},
          {5, "http://h.test:8080/a/b/f.ts", 0.f, false},
          {6, "http://h.test:8080/a/b/g.ts", 0.f, false},
          {7, "http://h.test:8080/a/b/h.ts", 0.f, false}}, "", 3 * HlsParser::kMaxSegmentSeconds},
        {"a comment between stream-inf and its uri",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9\n# note\nv.m3u8\n", true, true, -1, {}, ""},
        {"another tag keeps the pending duration",
         "#EXTM3U\n#EXTINF:4,\n#EXT-X-PROGRAM-DATE-TIME:2020-01-01T00:00:00Z\nhttps://cdn.test/s.ts\n",
         true, true, 0, {{0, "https://cdn.test/s.ts", 4.f, false}}, ""},
        {"crlf lines and one-character lines",
         "#EXTM3U\r\n#EXTINF:1.5,\r\nx\r\n#EXTINF:1.5,\r\nab.ts\r\n#EXT-X-ENDLIST\r\n",
         true, false, 0, {{0, "http://h.test:8080/a/b/ab.ts", 1.5f, false}}, ""},
        {"no extm3u", "#EXTINF:2,\na.ts\n", false, true, 0, {}, ""},
        {"empty text", "", false, true, 0, {}, ""},
        {"encrypted", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n",
         true, false, 0, {{0, "http://h.test:8080/a/b/a.ts", 2.f, false}}, "#EXT-X-KEY"},
        {"key method none is fine", "#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\na.ts\n", true, true, 0,
         {{0, "http://h.test:8080/a/b/a.ts", 2.f, false}}, ""},
        {"fmp4 map", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2,\na.m4s\n", true, true, 0,
         {{0, "http://h.test:8080/a/b/a.m4s", 2.f, false}}, "#EXT-X-MAP"},
        {"byte range in a live playlist", "#EXTM3U\n#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\nall.ts\n", true, true, 0,
         {{0, "http://h.test:8080/a/b/all.ts", 2.f, false}}, "#EXT-X-BYTERANGE"},
    };
}

// A parser that followed the locale would stop at the dot and read 9.5 as 9, so the fractional
// durations in the table are what this setting puts to the test.
TEST(HlsParser, PlaylistTable) {
    // A decimal comma locale must not change how durations read.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Recorder p;
        EXPECT_EQ(p.parse(kBase, c.text), c.ok);
        EXPECT_EQ(p.calls, c.ok ? 1 : 0);
        EXPECT_EQ(bool(p.isLive), c.live);
        EXPECT_EQ(p.unsupportedTag, c.unsupported);
        if (c.total >= 0) {
            EXPECT_FLOAT_EQ(p.totalDuration, c.total);
        }
        // The hook has not run for a rejected text, so the recorder holds only its initial values.
        if (!c.ok) continue;
        EXPECT_EQ(p.lastSeq, c.seq);
        // Must be fatal, since the loop below indexes both lists by the expected size.
        ASSERT_EQ(p.got.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(p.got[i].key, c.entries[i].key) << i;
            EXPECT_EQ(p.got[i].url, c.entries[i].url) << i;
            EXPECT_FLOAT_EQ(p.got[i].duration, c.entries[i].duration) << i;
            EXPECT_EQ(p.got[i].variant, c.entries[i].variant) << i;
        }
    }
}

// Byte ranges are taken where fetching each file once, whole, and joining the files in
// order gives exactly the listed bytes; the rest is refused.
TEST(HlsParser, ByteRangeTable) {
    // The expected rangeOffset and resourceLength of one entry. The second is the length of the
    // whole file, not of the range: 100, 50 and 25 bytes of all.ts give 175 on all three entries.
    // An entry without a range has -1 in both.
    struct Range {
        int64_t offset, resource;
    };
    // A range without an offset goes on where the previous one in the same file ended, so the 25
    // bytes start at 150. After 100@0 the next range has to start at exactly 100: 120 leaves a gap
    // and 90 overlaps. The overflow row starts at the largest int64_t value, so adding its 9 bytes
    // cannot be represented.
    struct Row {
        const char* name;
        std::string body;  // between the header and the end-list line
        bool accepted;
        std::vector<Range> ranges;  // per entry, when accepted
        // When true, the end-list line is left off; the same kind of range that passes in a
        // finished playlist is then refused.
        bool live = false;
    } rows[] = {
        {"one file covered in order (ffmpeg single_file)",
         "#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\nall.ts\n#EXTINF:2,\n#EXT-X-BYTERANGE:50@100\nall.ts\n"
         "#EXTINF:1,\n#EXT-X-BYTERANGE:25\nall.ts\n",
         true, {{0, 175}, {100, 175}, {150, 175}}},
        {"two files, each covered in order",
         "#EXTINF:2,\n#EXT-X-BYTERANGE:10@0\na.ts\n#EXTINF:2,\n#EXT-X-BYTERANGE:10@10\na.ts\n"
         "#EXTINF:2,\n#EXT-X-BYTERANGE:7@0\nb.ts\n#EXTINF:2,\nc.ts\n",
         true, {{0, 20}, {10, 20}, {0, 7}, {-1, -1}}},
        {"a gap between ranges", "#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\nall.ts\n#EXTINF:2,\n#EXT-X-BYTERANGE:50@120\nall.ts\n",
         false, {}},
        {"ranges that overlap", "#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\nall.ts\n#EXTINF:2,\n#EXT-X-BYTERANGE:50@90\nall.ts\n",
         false, {}},
        {"ranges in reverse order",
         "#EXTINF:2,\n#EXT-X-BYTERANGE:50@100\nall.ts\n#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\nall.ts\n", false, {}},
        {"a first range that skips the file's start", "#EXTINF:2,\n#EXT-X-BYTERANGE:100@500\nall.ts\n", false, {}},
        {"a first range without an offset", "#EXTINF:2,\n#EXT-X-BYTERANGE:100\nall.ts\n", false, {}},
        {"files interleaved",
         "#EXTINF:2,\n#EXT-X-BYTERANGE:10@0\na.ts\n#EXTINF:2,\n#EXT-X-BYTERANGE:10@0\nb.ts\n"
         "#EXTINF:2,\n#EXT-X-BYTERANGE:10@10\na.ts\n", false, {}},
        {"a file both with and without a range",
         "#EXTINF:2,\n#EXT-X-BYTERANGE:10@0\na.ts\n#EXTINF:2,\na.ts\n", false, {}},
        {"a range that does not read", "#EXTINF:2,\n#EXT-X-BYTERANGE:ten@0\na.ts\n", false, {}},
        {"a negative offset", "#EXTINF:2,\n#EXT-X-BYTERANGE:10@-1\na.ts\n", false, {}},
        {"a length that overflows", "#EXTINF:2,\n#EXT-X-BYTERANGE:9223372036854775807@0\na.ts\n#EXTINF:2,\n"
         "#EXT-X-BYTERANGE:9@9223372036854775807\na.ts\n", false, {}},
        {"in order, but live", "#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\nall.ts\n", false, {}, true},
    };
    // Keeps whole segments, because Entry lacks the range fields. It appends without clearing, so
    // an object serves one parse only.
    struct Keep : HlsParser {
        void onParsed(int64_t, SegmentMap& entries) override {
            for (auto& e : entries) kept.push_back(*e.second);
        }
        std::vector<TsSegment> kept;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Keep k;
        // The body must end in a newline, or the end-list tag would be glued to the last URI. The
        // verdict is read from unsupportedTag, not from the return value.
        k.parse(kBase, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + r.body + (r.live ? "" : "#EXT-X-ENDLIST\n"));
        EXPECT_EQ(k.unsupportedTag, r.accepted ? "" : "#EXT-X-BYTERANGE");
        if (!r.accepted) continue;
        ASSERT_EQ(k.kept.size(), r.ranges.size());
        for (size_t i = 0; i < r.ranges.size(); ++i) {
            EXPECT_EQ(k.kept[i].rangeOffset, r.ranges[i].offset) << i;
            EXPECT_EQ(k.kept[i].resourceLength, r.ranges[i].resource) << i;
        }
    }
}

// One parser takes four texts in turn, and each step relies on the ones before. The header seen
// and the sequence 42 survive into the second parse, while the total starts again (1, not 6) and
// isLive goes back to true.
TEST(HlsParser, FieldsCarryOverBetweenParses) {
    Recorder p;
    p.parse(kBase, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:42\n"
                   "#EXT-X-ALLOW-CACHE:YES\n#EXTINF:2.5,\na.ts\n#EXTINF:2.5,\nb.ts\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(p.playlistVersion, 3);
    EXPECT_EQ(p.targetDuration, 6);
    EXPECT_TRUE(p.allowCache);
    EXPECT_FLOAT_EQ(p.totalDuration, 5.f);
    EXPECT_FALSE(p.isLive);
    // No #EXTM3U, no sequence: the hook still runs (seen before) with the old sequence.
    EXPECT_TRUE(p.parse(kBase, "#EXTINF:1,\nc.ts\n"));
    EXPECT_EQ(p.calls, 2);
    EXPECT_EQ(p.lastSeq, 42);
    EXPECT_TRUE(p.isLive);
    EXPECT_FLOAT_EQ(p.totalDuration, 1.f);
    // A fresh parser rejects the empty text in the table above; this one accepts it, because an
    // earlier parse saw the header, and hands the hook an empty map.
    EXPECT_TRUE(p.parse(kBase, ""));
    EXPECT_EQ(p.calls, 3);
    EXPECT_TRUE(p.got.empty());
    p.parse(kBase, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360,PROGRAM-ID=2\nv.m3u8\n");
    EXPECT_EQ(p.first.width, 640);
    EXPECT_EQ(p.first.height, 360);
    EXPECT_EQ(p.first.programId, 2);
    EXPECT_EQ(p.first.uri, "v.m3u8");
}

// Resolution works on the text alone. A rooted line keeps scheme and host, while a relative one is
// appended after the last slash of the base, with the query counted in and ".." left as it is. A
// base without a slash contributes nothing.
TEST(HlsParser, UrlResolution) {
    struct R {
        const char* base;
        const char* line;
        const char* want;
    } rows[] = {
        {"https://h.test/p/q/list.m3u8", "/root.ts", "https://h.test/root.ts"},
        {"https://h.test/p/q/list.m3u8", "rel.ts", "https://h.test/p/q/rel.ts"},
        {"https://h.test/p/q/list.m3u8", "../up.ts", "https://h.test/p/q/../up.ts"},
        {"https://h.test/p/list.m3u8", "http://o.test/x.ts", "http://o.test/x.ts"},
        {"https://h.test", "/r.ts", "https://h.test/r.ts"},
        {"http://h.test/l.m3u8?a=b/c", "s.ts", "http://h.test/l.m3u8?a=b/s.ts"},
        {"nolash", "s.ts", "s.ts"},
        {"http://h.test/l.m3u8", "HTTP://X/y.ts", "http://h.test/HTTP://X/y.ts"},
    };
    for (auto& r : rows) EXPECT_EQ(resolveUrl(r.base, r.line), r.want) << r.base << " + " << r.line;
}

TEST(HlsParser, TextHelpersAndAttributes) {
    // Empty pieces are dropped, but an empty input still gives one empty piece.
    EXPECT_EQ(splitString("a,,b,", ","), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitString("", ","), (std::vector<std::string>{""}));
    EXPECT_EQ(splitString("abc", ","), (std::vector<std::string>{"abc"}));
    std::string t = " \r\tx y\n ";
    trimChars(t, " \r\n\t");
    EXPECT_EQ(t, "x y");
    // A null delimiter leaves that side open, and the first match counts, so "k=v=w" splits into
    // "k" and "v=w". A delimiter that is given but not found yields an empty string, not the whole
    // text.
    EXPECT_EQ(substringBetween("k=v=w", nullptr, "="), "k");
    EXPECT_EQ(substringBetween("k=v=w", "=", nullptr), "v=w");
    EXPECT_EQ(substringBetween("abc", "x", nullptr), "");
    EXPECT_EQ(substringBetween("abc", nullptr, "x"), "");
    EXPECT_EQ(substringBetween("[in]", "[", "]"), "in");

    AttributeMap m;
    // The list is cut at every comma, even inside quotes, so the CODECS value ends at "avc1.4d"
    // with its opening quote, and the rest becomes a key of its own. Spaces around "5" are
    // trimmed, but a piece with only a space before its equals sign is kept whole as a key.
    parseAttributeList("bandwidth=5 , CODECS=\"avc1.4d,mp4a\",BANDWIDTH=9,plain, =x", m);
    EXPECT_EQ(m["BANDWIDTH"], "5");  // the first value wins, whatever the case
    EXPECT_EQ(m["codecs"], "\"avc1.4d");
    // Has to come before the lookup: operator[] inserts a missing key with an empty value, and the
    // next check would then pass without it.
    ASSERT_TRUE(m.count("mp4a\""));
    EXPECT_EQ(m["mp4a\""], "");
    EXPECT_TRUE(m.count("plain"));
    EXPECT_TRUE(m.count(" =x"));
    AttributeKeyLess less;
    EXPECT_TRUE(less("ab", "abc"));
    // Keys that differ only in case must compare as not less in either direction; that is what
    // makes the map treat them as one key.
    EXPECT_FALSE(less("ABC", "abc"));
    // 0xc3 is 195 as an unsigned byte and sorts after "Z" (90); as a signed char it would be
    // negative and sort before it.
    EXPECT_TRUE(less("Z", "\xc3"));  // bytes compare unsigned; only A-Z fold
}

}  // namespace
