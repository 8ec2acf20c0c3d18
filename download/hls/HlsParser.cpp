#include "download/hls/HlsParser.h"

#include <boost/make_shared.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>

namespace mediakit {

namespace {

const char kBlanks[] = " \r\n\t";

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The start of a number as scanf would take it: leading white space skipped, one '+'
// allowed (from_chars takes only '-').
const char* numberStart(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == '\v')) ++p;
    if (p < end && *p == '+' && p + 1 < end && *(p + 1) != '-') ++p;
    return p;
}

template <class T>
bool readInt(const char* p, const char* end, T& out, const char** stop = nullptr) {
    p = numberStart(p, end);
    T v = 0;
    auto r = std::from_chars(p, end, v, 10);
    if (r.ec != std::errc()) return false;
    out = v;
    if (stop) *stop = r.ptr;
    return true;
}

// A #EXTINF duration in [0, HlsParser::kMaxSegmentSeconds]; false when no number can be read.
bool readDuration(const char* p, const char* end, float& out) {
    p = numberStart(p, end);
    double v = 0;
    auto r = std::from_chars(p, end, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double (v is left as it was): which one decides.
        bool tiny = *p == '-';
        for (const char* q = p; q + 1 < r.ptr; ++q)
            if ((*q == 'e' || *q == 'E') && q[1] == '-') tiny = true;
        v = tiny ? 0.0 : double(HlsParser::kMaxSegmentSeconds);
    } else if (r.ec != std::errc()) {
        return false;
    }
    if (!(v > 0)) v = 0;  // NaN, negative and -0
    if (v > HlsParser::kMaxSegmentSeconds) v = HlsParser::kMaxSegmentSeconds;
    out = float(v);
    return true;
}

// "#EXT-X-BYTERANGE:<length>[@<offset>]"; offset -1 when absent. False for a tag that
// does not read or holds a negative number.
bool readByteRange(const std::string& line, int64_t& length, int64_t& offset) {
    const char* p = line.data() + 17;
    const char* end = line.data() + line.size();
    const char* stop = nullptr;
    if (!readInt(p, end, length, &stop) || length < 0) return false;
    offset = -1;
    if (stop < end && *stop == '@') {
        if (!readInt(stop + 1, end, offset) || offset < 0) return false;
    }
    return true;
}

// True when fetching each file of the segments once, whole, and joining the files in
// playlist order gives exactly the bytes the byte ranges list: every ranged file's entries
// stand together, start at byte 0 and follow on without a gap or an overlap; a file is
// never listed both with and without ranges. Resolves the offsets that follow on
// implicitly and gives every ranged entry its file's covered length.
bool byteRangesFollowOn(SegmentMap& entries) {
    std::vector<TsSegment*> segs;
    for (auto& e : entries)
        if (!e.second->isVariant) segs.push_back(e.second.get());
    std::map<std::string, int> runs;  // how many runs of entries each file has
    std::set<std::string> ranged;     // files listed with a range
    for (size_t i = 0; i < segs.size(); ++i) {
        if (i == 0 || segs[i]->url != segs[i - 1]->url) ++runs[segs[i]->url];
        if (segs[i]->rangeLength >= 0) ranged.insert(segs[i]->url);
    }
    for (size_t i = 0; i < segs.size();) {
        size_t j = i;
        while (j < segs.size() && segs[j]->url == segs[i]->url) ++j;
        if (ranged.count(segs[i]->url)) {
            if (runs[segs[i]->url] != 1) return false;  // the file comes back after another
            int64_t covered = 0;
            for (size_t k = i; k < j; ++k) {
                TsSegment* s = segs[k];
                if (s->rangeLength < 0) return false;
                // An offset left out follows the previous sub-range of the same file; the
                // first sub-range of a file has none to follow.
                if (s->rangeOffset < 0) {
                    if (k == i) return false;
                    s->rangeOffset = covered;
                }
                if (s->rangeOffset != covered) return false;  // a gap or an overlap
                if (s->rangeLength > INT64_MAX - covered) return false;
                covered += s->rangeLength;
            }
            for (size_t k = i; k < j; ++k) segs[k]->resourceLength = covered;
        }
        i = j;
    }
    return true;
}

template <class T>
void readTagInt(const std::string& line, size_t tagLen, T& field) {
    readInt(line.data() + tagLen, line.data() + line.size(), field);
}

int atoiLike(const std::string& s) {
    int v = 0;
    return readInt(s.data(), s.data() + s.size(), v) ? v : 0;
}

std::string attr(const AttributeMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

}  // namespace

bool AttributeKeyLess::operator()(const std::string& a, const std::string& b) const {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a.c_str());
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b.c_str());
    for (;; ++x, ++y) {
        unsigned cx = *x, cy = *y;
        if (cx >= 'A' && cx <= 'Z') cx += 'a' - 'A';
        if (cy >= 'A' && cy <= 'Z') cy += 'a' - 'A';
        if (cx != cy) return cx < cy;
        if (cx == 0) return false;
    }
}

std::vector<std::string> splitString(const std::string& text, const char* delimiter) {
    std::vector<std::string> out;
    const size_t dl = std::strlen(delimiter);
    if (dl == 0 || text.find(delimiter) == std::string::npos) {
        out.push_back(text);
        return out;
    }
    size_t pos = 0;
    for (;;) {
        const size_t at = text.find(delimiter, pos);
        const std::string piece = text.substr(pos, at == std::string::npos ? std::string::npos : at - pos);
        if (!piece.empty()) out.push_back(piece);
        if (at == std::string::npos) break;
        pos = at + dl;
    }
    return out;
}

void trimChars(std::string& text, const char* set) {
    const size_t b = text.find_first_not_of(set);
    if (b == std::string::npos) {
        text.clear();
        return;
    }
    const size_t e = text.find_last_not_of(set);
    text = text.substr(b, e - b + 1);
}

std::string substringBetween(const std::string& text, const char* first, const char* second) {
    size_t begin = 0;
    if (first) {
        const size_t at = text.find(first);
        if (at == std::string::npos) return std::string();
        begin = at + std::strlen(first);
    }
    if (!second) return text.substr(begin);
    const size_t at = text.find(second, begin);
    if (at == std::string::npos) return std::string();
    return text.substr(begin, at - begin);
}

void parseAttributeList(const std::string& text, AttributeMap& out) {
    for (const std::string& piece : splitString(text, ",")) {
        std::string key = substringBetween(piece, nullptr, "=");
        trimChars(key, kBlanks);
        if (key.empty()) {
            out.insert(std::make_pair(piece, std::string()));
            continue;
        }
        std::string value = substringBetween(piece, "=", nullptr);
        trimChars(value, kBlanks);
        out.insert(std::make_pair(key, value));
    }
}

std::string resolveUrl(const std::string& playlistUrl, const std::string& line) {
    if (startsWith(line, "http://") || startsWith(line, "https://")) return line;
    if (!line.empty() && line[0] == '/') {
        const size_t slash = playlistUrl.find('/', 8);
        return (slash == std::string::npos ? playlistUrl : playlistUrl.substr(0, slash)) + line;
    }
    const size_t last = playlistUrl.rfind('/');
    if (last == std::string::npos) return line;
    return playlistUrl.substr(0, last + 1) + line;
}

bool HlsParser::parse(const std::string& playlistUrl, const std::string& text) {
    totalDuration = 0;
    isLive = true;
    variantPending = false;
    unsupportedTag.clear();
    SegmentMap entries;
    int counter = 0;
    float pending = 0;
    // An #EXTINF line makes the next URI line a segment, whatever duration it gives.
    bool segmentPending = false;
    int64_t rangeLength = -1, rangeOffset = -1;  // EXT-X-BYTERANGE of the next segment
    bool anyRange = false, badRange = false;
    TsSegment variant;

    for (std::string line : splitString(text, "\n")) {
        trimChars(line, kBlanks);
        if (line.size() < 2) continue;
        if (line[0] != '#' && (variantPending || segmentPending)) {
            auto e = boost::make_shared<TsSegment>();
            e->url = resolveUrl(playlistUrl, line);
            e->uri = line;
            e->duration = pending;
            e->isVariant = variantPending;
            if (e->isVariant) {
                e->programId = variant.programId;
                e->bandwidth = variant.bandwidth;
                e->width = variant.width;
                e->height = variant.height;
                entries.insert(std::make_pair(e->bandwidth, e));
            } else {
                e->rangeLength = rangeLength;
                e->rangeOffset = rangeOffset;
                entries.insert(std::make_pair(counter++, e));
            }
            pending = 0;
            segmentPending = false;
            rangeLength = rangeOffset = -1;
            continue;
        }
        variantPending = false;
        const char* end = line.data() + line.size();
        if (startsWith(line, "#EXTINF:")) {
            segmentPending = true;
            float d = 0;
            if (readDuration(line.data() + 8, end, d)) {
                pending = d;
                totalDuration += d;
            }
        } else if (startsWith(line, "#EXT-X-STREAM-INF:")) {
            variantPending = true;
            mediaSequence = -1;
            AttributeMap attrs;
            parseAttributeList(line.substr(18), attrs);
            variant = TsSegment();
            variant.programId = atoiLike(attr(attrs, "PROGRAM-ID"));
            variant.bandwidth = atoiLike(attr(attrs, "BANDWIDTH"));
            const std::string res = attr(attrs, "RESOLUTION");
            int w = 0, h = 0;
            const char* p = nullptr;
            if (readInt(res.data(), res.data() + res.size(), w, &p) && p < res.data() + res.size() &&
                *p == 'x' && readInt(p + 1, res.data() + res.size(), h)) {
                variant.width = w;
                variant.height = h;
            }
        } else if (line == "#EXTM3U") {
            sawExtM3u = true;
        } else if (startsWith(line, "#EXT-X-ALLOW-CACHE:")) {
            allowCache = line.find(":YES") != std::string::npos;
        } else if (startsWith(line, "#EXT-X-VERSION:")) {
            readTagInt(line, 15, playlistVersion);
        } else if (startsWith(line, "#EXT-X-TARGETDURATION:")) {
            readTagInt(line, 22, targetDuration);
        } else if (startsWith(line, "#EXT-X-MEDIA-SEQUENCE:")) {
            readTagInt(line, 22, mediaSequence);
        } else if (startsWith(line, "#EXT-X-ENDLIST")) {
            isLive = false;
        } else if (startsWith(line, "#EXT-X-BYTERANGE:")) {
            anyRange = true;
            if (!readByteRange(line, rangeLength, rangeOffset)) {
                badRange = true;
                rangeLength = rangeOffset = -1;
            }
        } else if (unsupportedTag.empty()) {
            // Segments this build would join as garbage: refused by the worker.
            if (startsWith(line, "#EXT-X-MAP:")) {
                unsupportedTag = "#EXT-X-MAP";
            } else if (startsWith(line, "#EXT-X-KEY:")) {
                AttributeMap attrs;
                parseAttributeList(line.substr(11), attrs);
                if (attr(attrs, "METHOD") != "NONE") unsupportedTag = "#EXT-X-KEY";
            }
        }
    }
    // Each file is fetched once, whole: byte ranges are taken when that gives the listed
    // bytes. A live playlist's file grows or its window moves on, so one fetch cannot follow it.
    if (anyRange && unsupportedTag.empty() && (badRange || isLive || !byteRangesFollowOn(entries)))
        unsupportedTag = "#EXT-X-BYTERANGE";
    if (sawExtM3u) onParsed(mediaSequence, entries);
    return sawExtM3u;
}

}  // namespace mediakit
