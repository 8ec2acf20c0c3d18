// Suggestion subcommands: suggest KEYWORD, history, history-save KEYWORD, history-erase
// KEYWORD. The history lives in the results folder of the data root named by
// FERROTUNE_DATA_ROOT (when set), else in "results/" under the current directory.
// history-save and history-erase end with a history report: it runs after the file write on
// the library's one suggestion worker, so the program never exits before the write is done.
#include <cstdlib>
#include <iostream>

#include "host/Host.h"

namespace {

const int kSuggestTimeoutMs = 140000;  // one HTTPS request may take 130 s
const int kHistoryTimeoutMs = 30000;

void useDataRoot() {
    const char* env = std::getenv("FERROTUNE_DATA_ROOT");
    if (env && *env) FT_EXPORT(checkUpdateYoutbueDl)(env);
}

// Waits for the text callback of id and prints its text; 0 when it came.
int printAnswer(int id, int timeoutMs) {
    bool ok = host::waiter().waitFor([&] {
        std::lock_guard<std::mutex> g(host::events().m);
        return host::events().texts.count(id) > 0;
    }, timeoutMs);
    if (!ok) {
        host::reportError("no answer for request " + std::to_string(id));
        return host::kExitFailed;
    }
    if (!host::jsonMode()) {
        std::lock_guard<std::mutex> g(host::events().m);
        const std::string& text = host::events().texts[id];
        std::cout << text << (text.empty() || text.back() == '\n' ? "" : "\n");
    }
    return host::kExitDone;
}

int report() { return printAnswer(FT_EXPORT(associateHistory)(), kHistoryTimeoutMs); }

HOST_COMMAND("suggest", "KEYWORD", [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: suggest KEYWORD (service host in FERROTUNE_SUGGEST_HOST)");
        return host::kExitUsage;
    }
    const char* hostSetting = std::getenv("FERROTUNE_SUGGEST_HOST");
    if (!hostSetting || !*hostSetting) {
        host::reportError("no suggestion service: set FERROTUNE_SUGGEST_HOST");
        return host::kExitUsage;
    }
    return printAnswer(FT_EXPORT(associate)(a[0].c_str()), kSuggestTimeoutMs);
});

HOST_COMMAND("history", "", [](const std::vector<std::string>&) {
    useDataRoot();
    return report();
});

// history-save and history-erase: one keyword handed to the export, then the list.
int changeHistory(const std::vector<std::string>& a, const char* usage, void (*change)(const char*)) {
    if (a.empty()) {
        host::reportError(std::string("usage: ") + usage);
        return host::kExitUsage;
    }
    useDataRoot();
    change(a[0].c_str());
    return report();
}

HOST_COMMAND("history-save", "KEYWORD", [](const std::vector<std::string>& a) {
    return changeHistory(a, "history-save KEYWORD", FT_EXPORT(saveAssociateHistory));
});

HOST_COMMAND("history-erase", "KEYWORD", [](const std::vector<std::string>& a) {
    return changeHistory(a, "history-erase KEYWORD", FT_EXPORT(eraseAssociateHistory));
});

}  // namespace
