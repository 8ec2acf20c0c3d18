// Site-list entries and their matching. Plain values: built by the manager's site-list
// loader on extractor worker A and read under the manager's site-list lock.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>
#include <utility>
#include <vector>

// Words that must all occur in a URL (plain, case-sensitive substrings, any order).
// A stored item holds at least one word and no empty word.
class SearchlistUrlItem : public std::vector<std::string> {};

// (site text, tag text) pairs of the sites that need login cookies.
class PairItems {
public:
    virtual ~PairItems() = default;
    std::vector<std::pair<std::string, std::string>> items;
};

// True when some item has every word in url; false for an empty list.
bool matchSearchlistItems(const std::string& url,
                          const std::vector<boost::shared_ptr<SearchlistUrlItem>>& items);
