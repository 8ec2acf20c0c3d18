// Status codes in words: the library's own, HTTP's, libcurl's and the extractor's.
#include <curl/curl.h>

#include "host/Host.h"

namespace host {

// Puts result numbers into words, keeping the number in front so that an unknown code can still be
// looked up. describeStatus gets codes from several numbering schemes in one int and tells them
// apart by the order of its tests: the library's named codes, those above the live offset, HTTP's
// range, then libcurl's. describeExtractorCode has its own table and never tries the HTTP or
// libcurl meanings.
std::string describeStatus(int code) {
    const std::string n = std::to_string(code);
    switch (code) {
        case FT_BEGIN_CANNOT_OPEN: return n + " (the save file cannot be opened)";
        case FT_BEGIN_HLS_NOTHING_JOINED: return n + " (the HLS stream ended with nothing joined)";
        case FT_BEGIN_HLS_JOIN_FAILED: return n + " (the HLS stream could not join its segments)";
        case FT_BEGIN_HLS_REFUSED: return n + " (HLS media this build cannot make playable)";
        case FT_BEGIN_HLS_STREAM_COUNT: return n + " (no HLS playlist URL, or more streams than one download holds)";
        case FT_BEGIN_END_STEP_FAILED: return n + " (the mp3 conversion or merge at the end failed)";
        case FT_BEGIN_HLS_PLAYLIST_LOOP: return n + " (the HLS master playlist loops or nests too deep; the debug log names the URL)";
        case FT_BEGIN_DASH_FAILED: return n + " (the DASH manifest cannot be parsed or downloaded)";
        case FT_EXTRACT_REQUEST_FAILED: return n + " (the download-format request failed)";
        default: break;
    }
    // The offset is taken off and the rest described as usual, so the number shown is the one
    // without the offset.
    if (code > FT_BEGIN_LIVE_OFFSET) return describeStatus(code - FT_BEGIN_LIVE_OFFSET) + " (live)";
    static const std::map<int, const char*> http = {
        {200, "OK"}, {201, "Created"}, {204, "No Content"}, {206, "Partial Content"},
        {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"},
        {416, "Range Not Satisfiable"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
        {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}};
    // A code in the range but not in the table still reads as HTTP: 418 gives "418 (HTTP status)".
    if (code >= 100 && code <= 599) {
        auto it = http.find(code);
        return n + " " + (it != http.end() ? it->second : "(HTTP status)");
    }
    // CURL_LAST is one past libcurl's last error code, so the cast stays within the enum. Numbers
    // from 100 to 599 have already been answered as HTTP.
    if (code > 0 && code < CURL_LAST)
        return n + " (transfer error: " + curl_easy_strerror(static_cast<CURLcode>(code)) + ")";
    // What matched nothing above, such as a 0 that is no named code, comes back as bare digits.
    return n;
}

std::string describeExtractorCode(int code) {
    const std::string n = std::to_string(code);
    switch (code) {
        case FT_EXTRACT_OK: return n + " (an error answer)";
        case FT_EXTRACT_FAILED: return n + " (the page could not be parsed)";
        case FT_EXTRACT_TOO_MANY: return n + " (the site answered HTTP Error 429: too many requests)";
        case FT_EXTRACT_REQUEST_FAILED: return n + " (the download-format request failed)";
        default: return n;
    }
}

}  // namespace host
