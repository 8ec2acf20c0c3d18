// Error text, assertion report, debug sink, MD5 names, case-insensitive compare, file test,
// list split, code-page conversion.
#include <gtest/gtest.h>

#include <boost/assert.hpp>

#include <iostream>
#include <sstream>

#include "global/common/helper/code_conv.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/text_helpers.h"
#include "global/common/helper/trackerr.h"
#include "platform/platform.h"
#include "support/ScratchDir.h"

// Checks the helpers by their exact results: whole strings, bytes and part lists, so a change in
// spacing, line ends or separators fails. Output that goes to a sink is caught by swapping the
// buffer of std::cout or by setting the platform's debug hook. Both are shared by the whole
// process and point at locals of the test, so each test puts them back before it compares. Helpers
// that only map input to a result run over tables of cases, with the input printed on failure.
TEST(Trackerr, TextHoldsEveryFieldInPlainDecimal) {
    global::trackerr e("ns::f", "file", 7, "a == b", 5);
    EXPECT_STREQ(e.what(), "ns::f file@[7]: a == b; error_code=5");
    EXPECT_EQ(e.error_code(), 5);
    // A 32-bit system code with its top bit set is zero-extended, so it prints positive.
    global::trackerr big("f", "x", 1, "m", int64_t(uint32_t(0x80000005u)));
    // 0x80000005 is 2147483653 unsigned; widened as a signed 32-bit value it would print as
    // -2147483643.
    EXPECT_STREQ(big.what(), "f x@[1]: m; error_code=2147483653");
    // Exceptions get copied on their way to a handler, so a copy must carry the same text and
    // fields.
    global::trackerr copy = big;
    EXPECT_STREQ(copy.what(), big.what());
    EXPECT_EQ(copy.line(), 1);
}

TEST(AssertionReport, WritesTheFiveGbkLabelsToStdoutAndReturns) {
    std::ostringstream captured;
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    // Calls Boost's assertion handler directly. It has to return: if it aborted or threw, the next
    // line would not put the buffer of std::cout back.
    boost::assertion_failed("p != 0", "void f()", "a.cpp", 12);
    std::cout.rdbuf(old);
    // The labels are spelled as byte escapes, so the comparison does not depend on the encoding of
    // this source. A hex escape runs on over any hex digits that follow; the colon after each
    // label ends it.
    const std::string expected =
        "\xb6\xcf\xd1\xd4\xca\xa7\xb0\xdc\n"
        "\xb1\xed\xb4\xef\xca\xbd:p != 0\n"
        "\xb5\xf7\xd3\xc3\xba\xaf\xca\xfd:void f()\n"
        "\xca\xa7\xb0\xdc\xce\xc4\xbc\xfe:a.cpp\n"
        "\xce\xc4\xbc\xfe\xd0\xd0\xca\xfd:12\n";
    EXPECT_EQ(captured.str(), expected);
}

TEST(DebugLog, EachMessageIsOneWriteWithCrLf) {
    std::vector<std::string> seen;
    platform::setDebugHook([&](const std::string& s) { seen.push_back(s); });
    // An empty message is still one write, holding just the line end.
    debugLog("");
    // debugLog takes finished text, so a percent sign passes through untouched.
    debugLog("hello %d");
    platform::setDebugHook(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "\r\n");
    EXPECT_EQ(seen[1], "hello %d\r\n");
}

namespace {
// Counts how often it is formatted, to show that a silent sink formats nothing.
struct Counted {
    // A pointer, so that copies made while the arguments are passed along all count into the same
    // integer.
    int* formats;
};
std::ostream& operator<<(std::ostream& os, const Counted& c) {
    ++*c.formats;
    return os << "counted";
}
}  // namespace

TEST(DebugLog, FormattedMessagesAreBuiltOnlyForASinkAndNeverThrow) {
    int formats = 0;
    // With the log file enabled a sink exists even without a hook, and the message would be
    // formatted. Skipping the block leaves the count at 0 either way, which the later check for
    // exactly 1 relies on.
    if (!debugLogEnabled()) {  // FERROTUNE_DEBUG_LOG unset: with no hook nothing is built
        debugLogf("off %s", Counted{&formats});
        EXPECT_EQ(formats, 0);
    }

    std::vector<std::string> seen;
    platform::setDebugHook([&](const std::string& s) { seen.push_back(s); });
    debugLogf("id %d, %s: %s", 7, std::string("name"), Counted{&formats});
    debugLogf("no arguments");
    // Too few or too many arguments must not throw out of a log call. The raw format text is
    // logged behind a note instead, and the arguments are left out.
    debugLogf("one too few %d %d", 1);
    debugLogf("one too many %d", 1, 2);
    platform::setDebugHook(nullptr);
    EXPECT_EQ(formats, 1);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "id 7, name: counted\r\n");
    EXPECT_EQ(seen[1], "no arguments\r\n");
    EXPECT_EQ(seen[2], "(arguments do not fit the format) one too few %d %d\r\n");
    EXPECT_EQ(seen[3], "(arguments do not fit the format) one too many %d\r\n");
}

TEST(Md5hex, KnownVectorsWithSuffix) {
    struct Case { const char* text; const char* suffix; const char* expected; };
    const Case cases[] = {
        {"", ".ts", "d41d8cd98f00b204e9800998ecf8427e.ts"},
        {"", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", ".rec", "900150983cd24fb0d6963f7d28e17f72.rec"},
        {"message digest", ".mp4", "f96b697d7cb7938d525a2f31aaf161d0.mp4"},
        {"http://127.0.0.1/seg1.ts", "", nullptr},
    };
    // A row without an expected digest checks only the shape: 32 lowercase hex digits, with
    // nothing added because its suffix is empty.
    for (const Case& c : cases) {
        std::string got = md5hex(c.text, c.suffix);
        if (c.expected) {
            EXPECT_EQ(got, c.expected) << c.text;
        } else {
            EXPECT_EQ(got.size(), 32u);
            EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos);
        }
    }
}

// Folding case by setting bit 0x20 on every byte would wrongly make 0x5b equal 0x7b, so a byte
// must be known to be a letter before it is folded.
TEST(Iequals, AsciiLettersOnly) {
    struct Case { std::string a, b; bool eq; };
    const Case cases[] = {
        {".MP4", ".mp4", true},
        {".m4a", ".M4A", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"abc", "abd", false},
        {"\xe0", "\xc0", false},  // differ by 0x20 above 0x7f: not letters here
        {"[", "{", false},        // 0x5b vs 0x7b: not letters either
    };
    for (const Case& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.eq) << c.a << " / " << c.b;
}

TEST(FileExists, FilesYesFoldersAndMissingNo) {
    ftest::ScratchDir dir;
    // Size plays no part: a file of zero bytes exists.
    ftest::writeFile(dir / "empty", "");
    EXPECT_TRUE(fileExists(dir / "empty"));
    EXPECT_FALSE(fileExists(dir.path()));
    EXPECT_FALSE(fileExists(dir / "missing"));
    EXPECT_FALSE(fileExists(""));
}

// Keep gives one part more than there are separators: ";;a;;;b;;" has 7, so 8 parts. CollapseRuns
// treats each run as one separator, so its 3 runs give 4 parts, with an empty one at each end.
// Drop leaves only "a" and "b". Empty text is one empty part for the first two and no part at all
// for Drop.
TEST(SplitList, EachRuleForEmptyParts) {
    using Parts = std::vector<std::string>;
    struct Case { std::string text; Parts keep, collapse, drop; };
    const Case cases[] = {
        {"a;;b", {"a", "", "b"}, {"a", "b"}, {"a", "b"}},
        {";", {"", ""}, {"", ""}, {}},
        {"", {""}, {""}, {}},
        {"a", {"a"}, {"a"}, {"a"}},
        {";a", {"", "a"}, {"", "a"}, {"a"}},
        {"a;", {"a", ""}, {"a", ""}, {"a"}},
        {";;a;;;b;;", {"", "", "a", "", "", "b", "", ""}, {"", "a", "b", ""}, {"a", "b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitList(c.text, ';', EmptyParts::Keep), c.keep) << '"' << c.text << '"';
        EXPECT_EQ(splitList(c.text, ';', EmptyParts::CollapseRuns), c.collapse) << '"' << c.text << '"';
        EXPECT_EQ(splitList(c.text, ';', EmptyParts::Drop), c.drop) << '"' << c.text << '"';
    }
}

TEST(CodeConv, ConvertsBetweenGbkAndUtf8AndHandlesEmptyText) {
    using common::helper::code_conv;
    const std::string utf8 = "\xe4\xb8\xad\xe6\x96\x87 ok";  // 中文 ok
    const std::string gbk = "\xd6\xd0\xce\xc4 ok";
    EXPECT_EQ(code_conv::convert(utf8, platform::kCodePageUtf8, platform::kCodePageGbk), gbk);
    EXPECT_EQ(code_conv::convert(gbk, platform::kCodePageGbk, platform::kCodePageUtf8), utf8);
    // Text in the ANSI code page is taken as UTF-8 here, so these bytes come back unchanged.
    EXPECT_EQ(code_conv::convert(utf8, platform::kCodePageAnsi, platform::kCodePageUtf8), utf8);
    EXPECT_EQ(code_conv::convert("", 0, 65001), "");
    // An unknown code page is an error that throws, not an empty result.
    EXPECT_THROW(code_conv::convert("x", 12345, 65001), global::trackerr);

    auto wide = code_conv::utf8_to_wide(utf8);
    // Building the wstring from a bare pointer relies on the zero terminator that the conversion
    // adds.
    EXPECT_EQ(std::wstring(wide.get()), std::wstring(L"\u4e2d\u6587 ok"));
    // Empty text still yields an array with room for the terminator, so callers can read the first
    // element.
    EXPECT_EQ(code_conv::utf8_to_wide("")[0], L'\0');
}
