/*
 * Turns the host's request text into an ExtractionRequest and writes a task's settings out as JSON
 * text. The request is cut at double quotes into fields and each field at asterisks: one piece is
 * the URL, two are a key and its value. For example, URL"type*music"quality*high gives filetype 1
 * and quality 320. The quality text becomes a number only after the last field, because its
 * meaning depends on the type, which may follow it.
 */
#include "interface/ExtractionRequest.h"

#include <json/json.h>

#include <boost/algorithm/string/split.hpp>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "global/common/helper/debug_log.h"
#include "global/common/helper/text_helpers.h"

namespace {

// Empty pieces are kept: a text without the separator comes back as one piece, and two separators
// in a row have an empty piece between them.
std::vector<std::string> splitAt(const std::string& text, char sep) {
    std::vector<std::string> parts;
    boost::split(parts, text, [sep](char c) { return c == sep; });
    return parts;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The whole text reads as a real number: [sign] digits[.digits] | .digits, optional
// exponent; or infinity / not-a-number in their usual spellings.
bool isRealNumber(const std::string& text) {
    size_t i = 0, n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::string rest = text.substr(i);
    if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
    size_t digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "+" do not.
    if (digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        size_t expDigits = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    // Anything left over refuses the text: "720p" stops at the p and is not a number.
    return i == n;
}

}  // namespace

int qualityFromText(const std::string& text, bool music) {
    // atoi keeps only the leading whole number, so "720.9" gives 720.
    if (isRealNumber(text)) return std::atoi(text.c_str());
    if (!text.empty()) {
        char last = text.back();
        // "720p" gives 720 and "320k" gives 320, whatever the type. The named levels below end in
        // other letters, so this test does not catch them.
        if (last == 'p' || last == 'k') return std::atoi(text.substr(0, text.size() - 1).c_str());
        if (text == "low") return music ? 128 : 480;
        if (text == "high" || text == "height") return music ? 320 : 1080;
    }
    // Empty and unknown texts end here.
    return music ? 192 : 720;
}

ExtractionRequest parseExtractionRequest(const std::string& request) {
    ExtractionRequest r;
    for (const std::string& field : splitAt(request, '"')) {
        std::vector<std::string> pieces = splitAt(field, '*');
        if (pieces.size() == 1) {
            // The URL is taken untrimmed, unlike keys and values, and a later field without an
            // asterisk replaces an earlier one.
            r.url = pieces[0];
        } else if (pieces.size() == 2) {
            // A field with three or more pieces reaches neither branch and is dropped, so a value
            // cannot contain an asterisk.
            std::string key = trim(pieces[0]);
            std::string value = trim(pieces[1]);
            // The host's param text is opaque and may carry its own secrets.
            debugLog(key + ":" + (key == "param" ? std::string("<redacted>") : value));
            if (key == "quality") {
                r.qualityText = value;
            } else if (key == "type") {
                // Other type values leave filetype at its default.
                if (value == "music") r.filetype = 1;
            } else if (key == "param") {
                r.param = value;
            } else if (key == "subtitleLan") {
                r.subtitleLan = value;
            }
        }
    }
    r.quality = qualityFromText(r.qualityText, r.filetype == 1);
    return r;
}

std::string buildTaskJson(int filetype, const std::string& sourceUrl, int quality,
                          const std::string& subtitleFormat, const std::string& subtitleLan,
                          const std::string& savelocation, const std::string& cookiesfile,
                          bool usehightquality, const std::string& param) {
    Json::Value task(Json::objectValue);
    // Readers find members by these exact names, so a name changed here must change there too.
    task["filetpye"] = filetype;
    task["sourceUrl"] = sourceUrl;
    task["quality"] = quality;
    task["subtitleFormat"] = subtitleFormat;
    task["subtitleLan"] = subtitleLan;
    task["savelocation"] = savelocation;
    task["cookiesfile"] = cookiesfile;
    task["usehightquality"] = usehightquality;
    task["param"] = param;
    Json::StyledWriter writer;
    return writer.write(task);
}
