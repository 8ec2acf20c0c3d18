// Lyrics subcommand: lyrics PATH turns a WebVTT file into LRC lyrics beside it (a PATH ending
// in ".lrc" holds the subtitle text and is replaced by the lyrics) and prints the lyrics.
#include <fstream>
#include <iterator>

#include "host/Host.h"

namespace {

HOST_COMMAND("lyrics", "PATH",
             "Turns a WebVTT subtitle into LRC lyrics.\n"
             "Turns a WebVTT subtitle into LRC lyrics beside it (convertSubtitleToLyrics) and prints\n"
             "them; a PATH ending in \".lrc\" holds the subtitle and is replaced by its lyrics.",
             [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: lyrics PATH");
        return host::kExitUsage;
    }
    const size_t mark = host::libraryMark();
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
    // Only the header lines: the subtitle could not be read.
    if (text.size() <= std::string("[re:Lavf58.64.100]\n[ve:58.64.100]\n\n").size()) {
        std::string msg = "lyrics failed: no lyrics from " + a[0];
        for (const std::string& l : host::failureLines(mark, {a[0]})) msg += "\n  " + l;
        host::reportError(msg);
        return host::kExitFailed;
    }
    if (!host::jsonMode()) host::say(text);
    return host::kExitDone;
});

}  // namespace
