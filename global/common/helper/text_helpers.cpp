/*
 * Byte-wise string helpers and one file test, each usable without the others. Comparison folds
 * ASCII letters only, the hash name is built from OpenSSL's one-shot MD5 digest, and the list
 * split first cuts at every separator and then filters the parts by the chosen rule.
 */
#include "global/common/helper/text_helpers.h"

#include <openssl/evp.h>

#include <boost/filesystem.hpp>

#include <cctype>

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Bytes from 0x80 up never reach islower, so UTF-8 sequences must match exactly in any
        // locale; 'a' (0x61) becomes 0x41.
        if (x < 0x80 && std::islower(x)) x = static_cast<unsigned char>(x - 0x20);
        if (y < 0x80 && std::islower(y)) y = static_cast<unsigned char>(y - 0x20);
        if (x != y) return false;
    }
    return true;
}

std::string md5hex(const std::string& text, const std::string& suffix) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2 + suffix.size());
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    out += suffix;
    return out;
}

bool fileExists(const std::string& path) {
    boost::system::error_code ec;
    boost::filesystem::file_status st = boost::filesystem::status(path, ec);
    if (ec) return false;
    return boost::filesystem::exists(st) && !boost::filesystem::is_directory(st);
}

std::vector<std::string> splitList(const std::string& text, char separator, EmptyParts rule) {
    std::vector<std::string> all;
    // Stops at the first failed find, so there is one part more than separators: "a;" gives a and
    // "", the last substr starting at text.size(), which is allowed.
    for (size_t from = 0;;) {
        const size_t at = text.find(separator, from);
        all.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    if (rule == EmptyParts::Keep) return all;
    std::vector<std::string> parts;
    for (size_t i = 0; i < all.size(); ++i) {
        // Collapsed runs still leave the empty part before a leading and after a trailing run.
        const bool edge = i == 0 || i + 1 == all.size();
        // ";;a" is cut into "", "", a; CollapseRuns keeps "", a and Drop keeps a.
        if (!all[i].empty() || (rule == EmptyParts::CollapseRuns && edge)) parts.push_back(all[i]);
    }
    return parts;
}
