// Metadata subcommands, both on the calling thread: tags PATH JSON rewrites the file's
// container metadata with the JSON object's string members (exit 0 when rewritten);
// duration PATH prints the length in whole seconds (exit 1 when it is 0: unreadable).
#include <iostream>

#include "host/Host.h"

namespace {

HOST_COMMAND("tags", "PATH JSON", [](const std::vector<std::string>& a) {
    if (a.size() < 2) {
        host::reportError("usage: tags PATH JSON");
        return host::kExitUsage;
    }
    const bool ok = FT_EXPORT(setMediaMetadatas)(a[0].c_str(), a[1].c_str());
    host::printEvent(ok ? "tagsWritten" : "tagsFailed", {{"path", host::str(a[0].c_str())}});
    return ok ? host::kExitDone : host::kExitFailed;
});

HOST_COMMAND("duration", "PATH", [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: duration PATH");
        return host::kExitUsage;
    }
    const int seconds = FT_EXPORT(getMediaDuration)(a[0].c_str());
    host::printEvent("duration", {{"path", host::str(a[0].c_str())}, {"seconds", host::num(seconds)}});
    return seconds > 0 ? host::kExitDone : host::kExitFailed;
});

}  // namespace
