// RunPythonManage's site lists: loaded from the extractor module's getDefaultParams text on
// worker A, read by the URL lookups on host threads; all under siteListMutex.
#include <json/json.h>

#include <boost/make_shared.hpp>

#include "extractor/RunPythonManage.h"
#include "interface/FunCallback.h"

namespace {

// A non-empty array, or nothing (missing, not an array, empty: the stored list stays).
const Json::Value* nonEmptyArray(const Json::Value& root, const char* key) {
    // A null root, which parseSiteLists lets through, ends here for every key. The returned
    // pointer refers into root and is valid only as long as root is.
    if (!root.isObject() || !root.isMember(key)) return nullptr;
    const Json::Value& v = root[key];
    if (!v.isArray() || v.empty()) return nullptr;
    return &v;
}

// Adds to what items already holds. The list [["abc","list="],[],"x"] adds one item with two
// words: the empty array yields no words, and "x" is no array.
void appendItems(const Json::Value& list,
                 std::vector<boost::shared_ptr<SearchlistUrlItem>>& items) {
    for (const auto& inner : list) {
        if (!inner.isArray()) continue;
        auto item = boost::make_shared<SearchlistUrlItem>();
        for (const auto& word : inner)
            if (word.isString() && !word.asString().empty()) item->push_back(word.asString());
        if (!item->empty()) items.push_back(item);
    }
}

}  // namespace

void RunPythonManage::parseSiteLists(const std::string& json) {
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(json, root)) return;
    // Parsing is finished before the lock is taken, so malformed text changes nothing and lookups
    // do not wait for the parser.
    if (!root.isObject() && !root.isNull()) return;

    common::helper::xlock_guard g(siteListMutex);
    // Playlist and mixed entries accumulate over calls, whereas the tags and supported sites below
    // are replaced as a whole.
    if (auto v = nonEmptyArray(root, "PlaylistUrls")) appendItems(*v, playlistItems);
    if (auto v = nonEmptyArray(root, "MixedUrls")) appendItems(*v, mixedItems);
    if (auto v = nonEmptyArray(root, "CookiesTags")) {
        // From [["abc","SID"],["","X"],["d"]] only the first entry becomes a pair. If none
        // qualifies, the stored list is empty and no tag matches.
        cookiesTags = boost::make_shared<PairItems>();
        // Empty members are skipped like every empty text, so such an entry is no pair: an
        // empty site would occur in every URL.
        for (const auto& pair : *v) {
            if (pair.isArray() && pair.size() == 2 && pair[0].isString() && pair[1].isString() &&
                !pair[0].asString().empty() && !pair[1].asString().empty())
                cookiesTags->items.emplace_back(pair[0].asString(), pair[1].asString());
        }
    }
    if (auto v = nonEmptyArray(root, "SupportSites")) {
        supportSites = boost::make_shared<std::vector<std::string>>();
        for (const auto& site : *v)
            if (site.isString() && !site.asString().empty()) supportSites->push_back(site.asString());
    }
    if (auto v = nonEmptyArray(root, "SitesLoginUrl")) {
        Json::StyledWriter writer;
        std::string text = writer.write(*v);
        // The text belongs to this scope, so the pointer is good only during the call. Lookups on
        // other threads wait until the callback returns.
        FunCallback::instance()->fireSitesLoginUrlInfo(text.c_str());
    }
}

bool RunPythonManage::isSearchlistUrl(const std::string& url) {
    common::helper::xlock_guard g(siteListMutex);
    return matchSearchlistItems(url, playlistItems);
}

bool RunPythonManage::isSearchMixedUlr(const std::string& url) {
    common::helper::xlock_guard g(siteListMutex);
    return matchSearchlistItems(url, mixedItems);
}

bool RunPythonManage::isUrlInSupportedSites(const std::string& url) {
    common::helper::xlock_guard g(siteListMutex);
    // No list has been loaded yet, which counts as unsupported.
    if (!supportSites) return false;
    for (const auto& site : *supportSites)
        if (url.find(site) != std::string::npos) return true;
    return false;
}

bool RunPythonManage::isLoginCookiesTagMatched(const std::string& url, const std::string& tag) {
    common::helper::xlock_guard g(siteListMutex);
    if (!cookiesTags) return false;
    // The search goes on past a site whose tag differs, so one site may have several tags: with
    // (abc, SID) and (abc, KEY), the tag KEY matches at the second pair.
    for (const auto& pair : cookiesTags->items)
        if (url.find(pair.first) != std::string::npos && pair.second == tag) return true;
    return false;
}
