// Site lists from the extractor module's getDefaultParams text and the four URL lookups.
#include <gtest/gtest.h>

#include <json/json.h>

#include <boost/make_shared.hpp>

#include "ExtractorTestSupport.h"
#include "extractor/RunPythonManage.h"
#include "extractor/SearchlistUrlItem.h"

namespace {

// Touches the recorder before fetching the manager, so the recorder exists before parseSiteLists
// can raise an event. Tests using this expect a manager with no lists and no events yet: one wants
// false from all four lookups, another wants exactly one recorded event.
boost::shared_ptr<RunPythonManage> manager() {
    ftx::recorder();
    return RunPythonManage::instance();
}

// Counts Sites events only, so events of other kinds can not upset the tests that expect zero.
int sitesEvents() {
    int n = 0;
    for (auto& e : ftx::recorder().events())
        if (e.kind == ftest::CallbackEvent::Sites) ++n;
    return n;
}

TEST(SiteLists, MatchesWordsInAnyOrder) {
    auto item = boost::make_shared<SearchlistUrlItem>();
    item->push_back("site-a");
    item->push_back("list=");
    std::vector<boost::shared_ptr<SearchlistUrlItem>> items{item};
    struct C {
        const char* url;
        bool match;
    } cases[] = {
        {"https://site-a/x?list=1", true}, {"list=1&https://site-a/", true},
        {"https://site-a/x", false},       {"https://b/?list=1", false},
        {"https://site-a/?LIST=1", false}, {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(matchSearchlistItems(c.url, items), c.match) << c.url;
    // With no items there is nothing to match, so the answer is false rather than vacuously true.
    EXPECT_FALSE(matchSearchlistItems("anything", {}));
}

TEST(SiteLists, NothingLoadedAnswersFalse) {
    auto m = manager();
    EXPECT_FALSE(m->isSearchlistUrl("https://site-a/?list="));
    EXPECT_FALSE(m->isSearchMixedUlr("https://site-a/"));
    EXPECT_FALSE(m->isUrlInSupportedSites("https://site-a/"));
    EXPECT_FALSE(m->isLoginCookiesTagMatched("https://site-a/", "tagX"));
}

TEST(SiteLists, StoresOnlyUsableEntries) {
    auto m = manager();
    // Empty words are the dangerous entries here: an empty string occurs in every URL, and so
    // would an item left with no words. "xxaxx" must match through the "a" of ["a", ""], while
    // "xxbxx" must not match through [], [""] or the entries of the wrong type.
    m->parseSiteLists(R"({
        "PlaylistUrls": [[], [""], ["a", ""], [1, {}], "notarray"],
        "MixedUrls": [["mix", "list="]],
        "CookiesTags": [["site-a", "tagX"], ["one"], ["x", "y", "z"], ["n", 5]],
        "SupportSites": ["site-s", 7, {}, "", "other.org"],
        "SitesLoginUrl": [{"site": "site-a", "url": "https://site-a/login"}]
    })");
    EXPECT_TRUE(m->isSearchlistUrl("xxaxx"));
    EXPECT_FALSE(m->isSearchlistUrl("xxbxx"));
    // Both words of the mixed entry are needed, so the same host without "list=" is refused.
    EXPECT_TRUE(m->isSearchMixedUlr("https://mix/?list=3"));
    EXPECT_FALSE(m->isSearchMixedUlr("https://mix/"));
    EXPECT_TRUE(m->isUrlInSupportedSites("https://www.site-s/x"));
    EXPECT_TRUE(m->isUrlInSupportedSites("https://other.org/"));
    EXPECT_FALSE(m->isUrlInSupportedSites("https://third.net/"));
    struct C {
        const char* url;
        const char* tag;
        bool match;
    } cookie[] = {
        {"https://site-a/v", "tagX", true}, {"https://site-a/v", "tagx", false},
        {"https://site-a/v", "tagX1", false}, {"https://b/v", "tagX", false},
        {"https://x/", "y", false},
    };
    for (auto& c : cookie) EXPECT_EQ(m->isLoginCookiesTagMatched(c.url, c.tag), c.match) << c.url << c.tag;

    auto events = ftx::recorder().events();
    // One parse raises one event, whose text is the SitesLoginUrl array written as JSON again.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ftest::CallbackEvent::Sites);
    Json::Value login;
    ASSERT_TRUE(Json::Reader().parse(events[0].text, login));
    ASSERT_TRUE(login.isArray());
    EXPECT_EQ(login[0]["url"].asString(), "https://site-a/login");
}

TEST(SiteLists, ReplacesSitesAndTagsButAppendsItems) {
    auto m = manager();
    const char* lists = R"({"PlaylistUrls": [["p1"]], "CookiesTags": [["site-a", "tagX"]],
                            "SupportSites": ["site-s"]})";
    m->parseSiteLists(lists);
    m->parseSiteLists(lists);
    EXPECT_TRUE(m->isSearchlistUrl("p1"));
    // Entries of the wrong size replace the pairs with an empty list; an empty array keeps.
    m->parseSiteLists(R"({"CookiesTags": []})");
    EXPECT_TRUE(m->isLoginCookiesTagMatched("site-a", "tagX"));
    // A CookiesTags array that has members but no valid pair clears the earlier pairs, unlike the
    // empty array above. SupportSites is replaced as a whole, so "site-s" is gone once "new-site"
    // arrives.
    m->parseSiteLists(R"({"CookiesTags": [["one"], ["a", "b", "c"]], "SupportSites": ["new-site"]})");
    EXPECT_FALSE(m->isLoginCookiesTagMatched("site-a", "tagX"));
    EXPECT_FALSE(m->isUrlInSupportedSites("site-s"));
    EXPECT_TRUE(m->isUrlInSupportedSites("new-site"));
    // None of the texts parsed here has a SitesLoginUrl, so no event may have been raised.
    EXPECT_EQ(sitesEvents(), 0);
}

TEST(SiteLists, CookiePairsWithAnEmptyMemberAreNoPairs) {
    // An empty site text would occur in every URL: such an entry must not make every URL
    // with that tag look like a login site.
    auto m = manager();
    m->parseSiteLists(R"({"CookiesTags": [["", "tagX"], ["site-a", ""], ["site-b", "tagY"]]})");
    EXPECT_FALSE(m->isLoginCookiesTagMatched("https://other/v", "tagX"));
    // Tags are compared for equality, so a stored ["site-a", ""] would answer true to a lookup
    // with an empty tag.
    EXPECT_FALSE(m->isLoginCookiesTagMatched("https://site-a/v", ""));
    // A valid pair that follows two rejected ones is still stored.
    EXPECT_TRUE(m->isLoginCookiesTagMatched("https://site-b/v", "tagY"));
}

TEST(SiteLists, IgnoresTextsThatAreNoObject) {
    auto m = manager();
    // The last text hides a usable list inside an array; looking up "s" would succeed if the
    // parser searched the array's members. The two SitesLoginUrl texts are objects, but their
    // values are empty and must not raise an event.
    for (const char* text : {"", "not json", "[1,2]", "\"text\"", "null", "{\"SitesLoginUrl\": []}",
                             "{\"SitesLoginUrl\": {}}", "[{\"SupportSites\": [\"s\"]}]"}) {
        m->parseSiteLists(text);
        EXPECT_FALSE(m->isUrlInSupportedSites("s")) << text;
    }
    EXPECT_EQ(sitesEvents(), 0);
}

TEST(SiteLists, LookupFromInsideTheLoginCallbackGetsIn) {
    auto m = manager();
    bool inner = false;
    // The hook calls back into the manager while parseSiteLists is still on the stack. A plain
    // mutex held across the callback would deadlock here, and a true result also shows that the
    // sites are stored before the event goes out.
    ftx::recorder().setHook([&](const ftest::CallbackEvent& e) {
        if (e.kind == ftest::CallbackEvent::Sites) inner = m->isUrlInSupportedSites("https://site-s/");
    });
    m->parseSiteLists(R"({"SupportSites": ["site-s"], "SitesLoginUrl": [1]})");
    // The hook refers to locals of this test, so it is removed before they go out of scope.
    ftx::recorder().setHook(nullptr);
    EXPECT_TRUE(inner);
}

}  // namespace
