// Remote request subcommand: request URL [--post DATA].
#include "host/Host.h"

namespace {

// Starts one request with performRemoteUrl, then blocks until the status for the returned id turns
// up in events().codes or the wait runs out. Bad arguments end with a usage error before anything
// is sent.
HOST_COMMAND("request", "URL [--post DATA]",
             "Sends an HTTP GET or POST and prints the answer.\n"
             "Sends an HTTP request (performRemoteUrl) and prints the answer's status and body.\n"
             "A GET, or with --post a POST of DATA (Content-type: application/json). Exit 0 when the\n"
             "answer is status 200, else 1 with the status's meaning.",
             [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: request URL [--post DATA]");
        return host::kExitUsage;
    }
    std::string data;
    bool post = false;
    for (size_t i = 1; i < a.size(); ++i) {
        // A "--post" with nothing after it fails the bounds test and becomes a usage error; if the
        // option is repeated, the last DATA is sent.
        if (a[i] == "--post" && i + 1 < a.size()) {
            post = true;
            data = a[++i];
        } else {
            host::reportError("usage: request URL [--post DATA]");
            return host::kExitUsage;
        }
    }
    int id = FT_EXPORT(performRemoteUrl)(a[0].c_str(), data.c_str(), post);
    host::printEvent("id", {{"id", host::num(id)}});
    // A request ends within its 60 s connect and 130 s transfer time-outs.
    int status = -1;
    // The condition locks events().m itself, so the caller must not hold it here.
    bool answered = host::waiter().waitFor([&] {
        std::lock_guard<std::mutex> g(host::events().m);
        auto it = host::events().codes.find(id);
        if (it == host::events().codes.end()) return false;
        status = it->second;
        return true;
    }, 200000);
    // The 200 s exceed the 60 + 130 = 190 s named above.
    if (!answered) {
        host::reportError("request: no answer within 200 s");
        return host::kExitFailed;
    }
    if (status != 200) {
        host::reportError("request failed: " + host::describeStatus(status));
        return host::kExitFailed;
    }
    return host::kExitDone;
});

}  // namespace
