// Lyrics subcommand: lyrics PATH turns a WebVTT file into LRC lyrics beside it (a PATH ending
// in ".lrc" holds the subtitle text and is replaced by the lyrics) and prints the lyrics.
#include <fstream>
#include <iostream>
#include <iterator>

#include "host/Host.h"

namespace {

HOST_COMMAND("lyrics", "PATH", [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: lyrics PATH");
        return host::kExitUsage;
    }
    const int id = FT_EXPORT(convertSubtitleToLyrics)(a[0].c_str());
    std::string out;
    const bool ok = host::waiter().waitFor([&] {
        std::lock_guard<std::mutex> g(host::events().m);
        if (!host::events().texts.count(id)) return false;
        out = host::events().texts[id];
        return true;
    }, 60000);
    if (!ok) {
        host::reportError("no answer for lyrics " + std::to_string(id));
        return host::kExitFailed;
    }
    std::ifstream in(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!host::jsonMode()) std::cout << text;
    // Only the header lines: the subtitle could not be read.
    return text.size() > std::string("[re:Lavf58.64.100]\n[ve:58.64.100]\n\n").size() ? host::kExitDone : host::kExitFailed;
});

}  // namespace
