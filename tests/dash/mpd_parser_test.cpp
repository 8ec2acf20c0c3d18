// The manifest model and its reading: element matching by local name, the memory entry with
// and without a terminating NUL, refusals (not well-formed, not a manifest, too large), safe
// reading (no entity file read, no network, nothing printed), and RFC 3986 resolution.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "download/dash/DASHManager.h"
#include "download/dash/DOMParser.h"
#include "download/dash/MpdDownloadTask.h"
#include "download/dash/ResolveUrl.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"

namespace {

using dash::mpd::IMPD;

// Returns a model the caller owns. The manager is a local that is gone by then, so each test also
// relies on the model outliving the manager that made it. `extra` is added to the length passed
// on: 1 takes in the NUL that c_str() puts after the text, and a larger value would reach past the
// buffer.
std::unique_ptr<IMPD> open(const std::string& text, int extra = 0) {
    dash::DASHManager m;
    return std::unique_ptr<IMPD>(m.OpenFromMemory(text.c_str(), int(text.size()) + extra));
}

// A raw string, so the quotes and `$Number$` reach the parser as written. The next test depends on
// its details: blanks around the first BaseURL, a second period without an id, and representations
// with no segment element, a list, a template and a base.
const char kManifest[] = R"(<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic" minimumUpdatePeriod="PT2S">
  <BaseURL> http://cdn.example/a/ </BaseURL>
  <Period id="p0">
    <AdaptationSet contentType="video">
      <BaseURL>v/</BaseURL>
      <Representation id="1" height="360" bandwidth="1000"/>
      <Representation id="2" height="720" mimeType="video/mp4">
        <SegmentList duration="2">
          <Initialization sourceURL="init.mp4"/>
          <SegmentURL media="s1.m4s"/><SegmentURL media="s2.m4s" mediaRange="0-9"/>
        </SegmentList>
      </Representation>
      <Representation id="3"><SegmentTemplate media="c$Number$.m4s"/></Representation>
    </AdaptationSet>
    <AdaptationSet mimeType="audio/mp4"><Representation audioSamplingRate="44100"><SegmentBase/></Representation></AdaptationSet>
  </Period>
  <Period/>
</MPD>)";

TEST(MpdParser, BuildsTheModelWithNamespacesAndTheTerminatingNul) {
    // Both lengths must give the same model, so the whole set of checks runs for each.
    for (int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        std::unique_ptr<IMPD> m = open(kManifest, extra);
        ASSERT_TRUE(m);
        EXPECT_EQ("dynamic", m->GetType());
        EXPECT_EQ("PT2S", m->GetMinimumUpdatePeriod());
        ASSERT_EQ(1u, m->GetBaseUrls().size());
        // The manifest has a blank on either side of this URL; the model returns it trimmed.
        EXPECT_EQ("http://cdn.example/a/", m->GetBaseUrls()[0].GetUrl());
        EXPECT_GT(m->GetFetchTime(), 0);
        ASSERT_EQ(2u, m->GetPeriods().size());
        const auto& p = m->GetPeriods()[0];
        EXPECT_EQ("p0", p.GetId());
        // A missing attribute reads as an empty string, and the empty period still counts as one
        // of the two.
        EXPECT_TRUE(m->GetPeriods()[1].GetId().empty());
        ASSERT_EQ(2u, p.GetAdaptationSets().size());
        const auto& v = p.GetAdaptationSets()[0];
        EXPECT_EQ("video", v.GetContentType());
        // at() throws on an empty list, which fails the test instead of reading out of bounds.
        EXPECT_EQ("v/", v.GetBaseURLs().at(0).GetUrl());
        ASSERT_EQ(3u, v.GetRepresentation().size());
        EXPECT_EQ(360u, v.GetRepresentation()[0].GetHeight());
        EXPECT_EQ(1000u, v.GetRepresentation()[0].GetBandwidth());
        // A missing child element gives a null pointer, so callers have to test it before use.
        EXPECT_FALSE(v.GetRepresentation()[0].GetSegmentList());
        const auto* list = v.GetRepresentation()[1].GetSegmentList();
        ASSERT_TRUE(list);
        EXPECT_EQ(2u, list->GetDuration());
        ASSERT_TRUE(list->GetInitialization());
        EXPECT_EQ("init.mp4", list->GetInitialization()->GetSourceURL());
        ASSERT_EQ(2u, list->GetSegmentURLs().size());
        EXPECT_EQ("s2.m4s", list->GetSegmentURLs()[1].GetMediaURI());
        EXPECT_EQ("0-9", list->GetSegmentURLs()[1].GetMediaRange());
        ASSERT_TRUE(v.GetRepresentation()[2].GetSegmentTemplate());
        EXPECT_EQ("c$Number$.m4s", v.GetRepresentation()[2].GetSegmentTemplate()->GetMedia());
        const auto& a = p.GetAdaptationSets()[1];
        EXPECT_EQ("audio/mp4", a.GetMimeType());
        // The sampling rate stays text, while height, bandwidth and duration are compared as
        // numbers.
        EXPECT_EQ("44100", a.GetRepresentation().at(0).GetAudioSamplingRate());
        EXPECT_TRUE(a.GetRepresentation().at(0).GetSegmentBase());
    }
}

// The prefix `d:` is bound to the same namespace that the other manifest uses as its default, so
// element lookup must not compare the raw tag name.
TEST(MpdParser, PrefixedElementsMatchByLocalName) {
    std::unique_ptr<IMPD> m = open(
        "<d:MPD xmlns:d='urn:mpeg:dash:schema:mpd:2011'><d:Period id='x'><d:AdaptationSet contentType='audio'/>"
        "</d:Period></d:MPD>");
    ASSERT_TRUE(m);
    // The manifest has no type attribute here, so this is the default and not a value read from
    // the text.
    EXPECT_EQ("static", m->GetType());
    EXPECT_EQ("x", m->GetPeriods().at(0).GetId());
    EXPECT_EQ(1u, m->GetPeriods()[0].GetAdaptationSets().size());
}

TEST(MpdParser, RefusesWhatIsNotAWellFormedManifestAndPrintsNothing) {
    // In order: no input, no markup, crossed tags, two roots, a well-formed document with another
    // root, an unclosed element, and a declaration with no root.
    const std::string cases[] = {
        "", "not xml at all", "<MPD><Period></MPD>", "<MPD/><MPD/>", "<html><body/></html>",
        "<MPD><Period id='a'>", "<?xml version='1.0'?>",
    };
    // Both streams are captured across all the refusals. A failing expectation in between prints
    // to stdout too, so its message would turn up in the comparison at the end.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(open(text));
        // Counting the NUL makes even the empty text one byte long, so this takes another route
        // than a length of zero.
        EXPECT_FALSE(open(text, 1));
    }
    dash::DASHManager m;
    EXPECT_EQ(nullptr, m.OpenFromMemory("", 0));
    // A null pointer with a non-zero length has to be refused before a byte is read.
    EXPECT_EQ(nullptr, m.OpenFromMemory(nullptr, 10));
    EXPECT_EQ(nullptr, m.Open("/nonexistent/manifest.mpd"));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(MpdParser, RefusesADocumentAboveTheSizeCap) {
    std::string big = "<MPD><!--";
    // The comment makes the document exceed the cap by the 18 bytes of markup around it. It is
    // well-formed and has the right root, so size is the one ground left for refusing it.
    big.append(size_t(dash::xml::DOMParser::kMaxDocumentBytes), 'x');
    big += "--></MPD>";
    EXPECT_FALSE(open(big));
    // The same shape with 1000 filler bytes opens, which shows that the long comment itself is not
    // the reason for the refusal above.
    EXPECT_TRUE(open("<MPD><!--" + std::string(1000, 'x') + "--></MPD>"));
}

TEST(MpdParser, NeverReadsAnEntityFileOrTheNetwork) {
    ftest::ScratchDir dir;
    ftest::writeFile(dir / "secret.txt", "SECRET-CONTENT");
    ftest::TestServer server;
    // If the parser fetched this DTD, the request would be on the server's list, which must be
    // empty at the end.
    server.route("/dtd", ftest::Reply().body("<!ENTITY net 'NETWORK-CONTENT'>"));
    // Three external entities: a local file, a remote one, and a parameter entity that `%ext;`
    // uses inside the DTD itself. The first two are referenced from the body, the file also from
    // an attribute, where XML does not allow external entities.
    const std::string doc = "<?xml version='1.0'?>\n<!DOCTYPE MPD [\n"
                            "<!ENTITY file SYSTEM 'file://" + dir.path() + "/secret.txt'>\n"
                            "<!ENTITY remote SYSTEM '" + server.httpUrl("/ent") + "'>\n"
                            "<!ENTITY % ext SYSTEM '" + server.httpUrl("/dtd") + "'> %ext;\n"
                            "]>\n<MPD><BaseURL>&file;&remote;</BaseURL><Period id='&file;'/></MPD>";
    testing::internal::CaptureStderr();
    std::unique_ptr<IMPD> m = open(doc, 1);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", printed);
    // Refusing the document and opening it without the file's text are both accepted; a model is
    // searched in the two places where the entity was used.
    if (m) {
        for (const auto& b : m->GetBaseUrls()) EXPECT_EQ(std::string::npos, b.GetUrl().find("SECRET"));
        for (const auto& p : m->GetPeriods()) EXPECT_EQ(std::string::npos, p.GetId().find("SECRET"));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(ResolveUrl, Rfc3986Examples) {
    // The base has the path /b/c/d;p and the query q. A relative path replaces what follows the
    // last slash, so "g" gives /b/c/g.
    const std::string base = "http://a/b/c/d;p?q";
    // Cases that are easy to get wrong: "?y" keeps d;p and replaces the query, "#s" keeps both,
    // surplus ".." steps stop at the root, and in "g;x=1/../y" the whole segment "g;x=1" is
    // removed.
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
        {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"}, {"/./g", "http://a/g"}, {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"}, {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"}, {"g;x=1/../y", "http://a/b/c/y"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, dash::resolveUrl(base, c.first)) << c.first;
    // A chain as a manifest builds it: manifest URL, MPD BaseURL, set BaseURL, segment.
    std::string u = dash::resolveUrl("https://h:8/m/list.mpd?tok=1", "media/");
    u = dash::resolveUrl(u, "v720/");
    EXPECT_EQ("https://h:8/m/media/v720/seg-1.m4s", dash::resolveUrl(u, "seg-1.m4s"));
    // An absolute reference ignores the whole chain.
    EXPECT_EQ("https://cdn/x/s.m4s", dash::resolveUrl(u, "https://cdn/x/s.m4s"));
}

TEST(MpdDuration, WholeHoursMinutesAndSeconds) {
    // 1 hour, 2 minutes and 3 seconds are 3600 + 120 + 3 = 3723. Fractions are cut, not rounded,
    // so 2.5 gives 2 and 0.5 gives 0. Blanks around the text are accepted, and a text without
    // hours, minutes or seconds gives 0.
    const std::pair<const char*, int> cases[] = {
        {"PT1H2M3S", 3723}, {"PT30M", 1800}, {"PT2.5S", 2}, {" PT2S ", 2}, {"PT", 0}, {"", 0}, {"P1Y", 0},
        {"PT0.5S", 0}, {"PT1H", 3600},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, MpdDownloadTask::parseIsoDuration(c.first)) << c.first;
}

}  // namespace
