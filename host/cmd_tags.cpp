// Metadata subcommands, both on the calling thread: tags PATH JSON rewrites the file's
// container metadata with the JSON object's string members (exit 0 when rewritten);
// duration PATH prints the length in whole seconds (exit 1 when it is 0: unreadable).
#include <iostream>

#include "host/Host.h"

namespace {

HOST_COMMAND("tags", "PATH JSON", [](const std::vector<std::string>& a) {
    if (a.size() < 2) {
        std::cerr << "usage: tags PATH JSON\n";
        return 2;
    }
    const bool ok = host::fn<bool (*)(const char*, const char*)>("setMediaMetadatas")(a[0].c_str(), a[1].c_str());
    host::printEvent(ok ? "tagsWritten" : "tagsFailed", {{"path", host::str(a[0].c_str())}});
    return ok ? 0 : 1;
});

HOST_COMMAND("duration", "PATH", [](const std::vector<std::string>& a) {
    if (a.empty()) {
        std::cerr << "usage: duration PATH\n";
        return 2;
    }
    const int seconds = host::fn<int (*)(const char*)>("getMediaDuration")(a[0].c_str());
    host::printEvent("duration", {{"path", host::str(a[0].c_str())}, {"seconds", host::num(seconds)}});
    return seconds > 0 ? 0 : 1;
});

}  // namespace
