// Suggestion subcommands: suggest KEYWORD, history, history-save KEYWORD, history-erase
// KEYWORD. The history lives in the results folder of the data root named by
// FERROTUNE_DATA_ROOT (when set), else in "results/" under the current directory.
// history-save and history-erase end with a history report: it runs after the file write on
// the library's one suggestion worker, so the program never exits before the write is done.
#include <cstdlib>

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
        std::string text;
        {
            std::lock_guard<std::mutex> g(host::events().m);
            text = host::events().texts[id];
        }
        host::say(text);
    }
    return host::kExitDone;
}

// The callbacks print nothing for the answers: printAnswer prints each once, whole.
void printAnswersHere() {
    std::lock_guard<std::mutex> g(host::events().m);
    host::events().answersPrinted = true;
}

int report() {
    printAnswersHere();
    return printAnswer(FT_EXPORT(associateHistory)(), kHistoryTimeoutMs);
}

HOST_COMMAND("suggest", "KEYWORD",
             "Prints search suggestions for a keyword.\n"
             "Prints the suggestion service's suggestions for KEYWORD (associate) as a JSON array.\n"
             "Needs FERROTUNE_SUGGEST_HOST.",
             [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: suggest KEYWORD (service host in FERROTUNE_SUGGEST_HOST)");
        return host::kExitUsage;
    }
    const char* hostSetting = std::getenv("FERROTUNE_SUGGEST_HOST");
    if (!hostSetting || !*hostSetting) {
        host::reportError("no suggestion service: set FERROTUNE_SUGGEST_HOST");
        return host::kExitUsage;
    }
    printAnswersHere();
    return printAnswer(FT_EXPORT(associate)(a[0].c_str()), kSuggestTimeoutMs);
});

HOST_COMMAND("history", "",
             "Prints the keyword history.\n"
             "Prints the keyword history (associateHistory), newest first.\n"
             "It lives in $FERROTUNE_DATA_ROOT/.quenby/results/history.txt when that is set, else in\n"
             "results/history.txt here.",
             [](const std::vector<std::string>&) {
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

HOST_COMMAND("history-save", "KEYWORD",
             "Adds a keyword to the history.\n"
             "Adds KEYWORD to the six-entry keyword history (saveAssociateHistory), then prints it.",
             [](const std::vector<std::string>& a) {
    return changeHistory(a, "history-save KEYWORD", FT_EXPORT(saveAssociateHistory));
});

HOST_COMMAND("history-erase", "KEYWORD",
             "Removes a keyword from the history.\n"
             "Removes KEYWORD from the keyword history (eraseAssociateHistory), then prints it.",
             [](const std::vector<std::string>& a) {
    return changeHistory(a, "history-erase KEYWORD", FT_EXPORT(eraseAssociateHistory));
});

}  // namespace
