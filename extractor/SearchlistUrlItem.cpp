/*
 * Tests a URL against a list of word sets, returning at the first set whose words all occur and
 * leaving a set at its first missing word.
 */
#include "extractor/SearchlistUrlItem.h"

bool matchSearchlistItems(const std::string& url,
                          const std::vector<boost::shared_ptr<SearchlistUrlItem>>& items) {
    for (const auto& item : items) {
        // An item without words would otherwise match every URL, because all starts out true.
        if (!item || item->empty()) continue;
        bool all = true;
        for (const auto& word : *item) {
            if (url.find(word) == std::string::npos) {
                all = false;
                break;
            }
        }
        if (all) return true;
    }
    return false;
}
