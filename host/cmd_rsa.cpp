// RSA subcommands (keys from FERROTUNE_RSA_PUBLIC_KEY / FERROTUNE_RSA_PRIVATE_KEY):
// rsa-encrypt TEXT prints the result text in hex; rsa-decrypt HEX decrypts those bytes and
// prints the text. Exit 1 when the library answers "" (the failure answer).
#include <cstdio>
#include <string>
#include <vector>

#include "host/Host.h"

namespace {

// Room for the result of a key of up to 32768 bits and its zero.
const size_t kOut = 4098;

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string o;
    for (unsigned char c : bytes) {
        o += digits[c >> 4];
        o += digits[c & 15];
    }
    return o;
}

bool fromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &v) != 1) return false;
        if (v == 0) return false;  // the library takes a zero-terminated text
        out += char(v);
    }
    return true;
}

std::string call(decltype(&rsaEncrypt) fn, const std::string& in) {
    std::vector<char> out(kOut, '\0');
    fn(in.c_str(), out.data());
    return std::string(out.data());
}

HOST_COMMAND("rsa-encrypt", "TEXT",
             "Encrypts a text with the RSA public key.\n"
             "Encrypts TEXT with the public key FERROTUNE_RSA_PUBLIC_KEY names (rsaEncrypt) and prints\n"
             "the result in hex; the result is cut at its first zero byte (the library's C string).",
             [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: rsa-encrypt TEXT");
        return host::kExitUsage;
    }
    const std::string result = call(FT_EXPORT(rsaEncrypt), a[0]);
    host::printEvent("rsaEncrypt", {{"hex", host::str(toHex(result).c_str())}, {"bytes", host::num(result.size())}});
    return result.empty() ? host::kExitFailed : host::kExitDone;
});

HOST_COMMAND("rsa-decrypt", "HEX",
             "Decrypts hex bytes with the RSA private key.\n"
             "Decrypts the bytes HEX gives with the private key FERROTUNE_RSA_PRIVATE_KEY names\n"
             "(rsaDecrypt) and prints the text.",
             [](const std::vector<std::string>& a) {
    std::string bytes;
    if (a.empty() || !fromHex(a[0], bytes)) {
        host::reportError("usage: rsa-decrypt HEX (an even number of hex digits, no 00 byte)");
        return host::kExitUsage;
    }
    const std::string result = call(FT_EXPORT(rsaDecrypt), bytes);
    host::printEvent("rsaDecrypt", {{"text", host::str(result.c_str())}});
    return result.empty() ? host::kExitFailed : host::kExitDone;
});

}  // namespace
