// mediakit::HlsParser: turns the text of one M3U8 playlist (media or master) into its
// playlist fields and an ordered map of entries, then hands the map to onParsed(), which a
// derived class overrides to do the work. It downloads nothing.
// mediakit::TsSegment: one playlist entry (a segment, or a variant of a master playlist).
//
// Ownership: entries are shared pointers in a map that lives only during parse().
// Threads: one thread at a time per parser object; onParsed runs on the caller's thread and
// may call parse() again on the same object (variant playlists).
// Numbers are read independently of the process's locale.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mediakit {

struct TsSegment {
    std::string url;        // absolute URL of the entry
    float duration = 0;     // seconds (0 for a variant)
    int programId = 0;
    int bandwidth = 0;
    int width = 0;
    int height = 0;
    std::string uri;        // the entry's line as written (trimmed)
    std::string localName;  // segment file name, filled by the playlist worker
    bool isVariant = false;
    // EXT-X-BYTERANGE of a segment: its sub-range of the resource, and the length that all
    // sub-ranges of that resource cover from byte 0 (-1 for a segment without a range).
    int64_t rangeOffset = -1;
    int64_t rangeLength = -1;
    int64_t resourceLength = -1;
};

// Keys ordered with 'A'-'Z' folded onto 'a'-'z' only, bytes unsigned, NUL-terminated.
struct AttributeKeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using AttributeMap = std::map<std::string, std::string, AttributeKeyLess>;
using SegmentMap = std::map<int, boost::shared_ptr<TsSegment>>;

// Pieces between delimiters, empty pieces dropped; a text without the delimiter is one
// piece (one empty piece for an empty text).
std::vector<std::string> splitString(const std::string& text, const char* delimiter);
// Removes leading and trailing characters that are in `set`.
void trimChars(std::string& text, const char* set);
// Text after the first `first` (from the start when null) up to the first `second` after
// that (to the end when null); "" when a given marker does not occur.
std::string substringBetween(const std::string& text, const char* first, const char* second);
void parseAttributeList(const std::string& text, AttributeMap& out);
// An entry's line resolved against the playlist URL.
std::string resolveUrl(const std::string& playlistUrl, const std::string& line);

class HlsParser {
public:
    // #EXTINF durations are read into [0, kMaxSegmentSeconds]: NaN and negative values give 0,
    // infinite and larger ones the maximum, so sums and estimates stay finite.
    static constexpr float kMaxSegmentSeconds = 86400.f;

    HlsParser() = default;
    virtual ~HlsParser() = default;

    // Calls onParsed when "#EXTM3U" has been seen (by this or an earlier parse); returns that.
    bool parse(const std::string& playlistUrl, const std::string& text);

    virtual void onParsed(int64_t mediaSequence, SegmentMap& entries) {}

    bool sawExtM3u = false;
    bool allowCache = false;
    std::atomic<bool> isLive{false};
    int playlistVersion = 0;
    int targetDuration = 0;
    float totalDuration = 0;
    int64_t mediaSequence = 0;
    bool variantPending = false;
    // The first tag of the last parsed text that this build cannot turn into a playable
    // file (encryption other than METHOD=NONE, EXT-X-MAP, or byte ranges that a single
    // whole fetch of each file does not reproduce: ranges that skip or reorder its bytes,
    // interleave files, or stand in a live playlist); "" when none.
    std::string unsupportedTag;
};

}  // namespace mediakit
