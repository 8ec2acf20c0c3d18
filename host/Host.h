// The host program: loads libferrotune.so like a desktop host, registers all 16 callbacks,
// prints each as it fires (one line; --json for machine-readable lines) and runs one
// subcommand. Subcommands live in cmd_*.cpp and register themselves with HOST_COMMAND.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace host {

// Resolves an export of the loaded library; exits the program when it is missing.
void* symbol(const char* name);
template <class F>
F fn(const char* name) {
    return reinterpret_cast<F>(symbol(name));
}

// One printed line per callback; the text fields are JSON-escaped with --json.
void printEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields);
std::string num(long long v);
std::string str(const char* s);

// Progress bar on a terminal, plain lines otherwise.
void progress(const std::string& label, double percent);
bool jsonMode();

// True when something (file or folder) is at path.
bool exists(const std::string& path);

// Callbacks wake the main thread through this: the command waits until done() says so.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    void notify() { cv.notify_all(); }
    // Waits until pred() or timeout; returns pred().
    bool waitFor(const std::function<bool()>& pred, int timeoutMs);
};
Waiter& waiter();

// Events recorded for the commands (id -> last values).
struct Events {
    std::mutex m;
    std::map<int, int> doneWhole;      // download done with index -1 (count)
    std::map<int, int> beginStatus;    // last begin status
    std::map<int, int> lastState;      // last operate state
    std::map<int, std::string> texts;  // last text callback per id
    std::map<int, int> codes;          // last code per id
    std::map<int, long long> written;  // last whole-task written bytes of a download
    bool ownProgress = false;          // the command draws the progress line itself
};
Events& events();

using Command = std::function<int(const std::vector<std::string>& args)>;
struct CommandInfo {
    std::string usage;
    Command run;
};
std::map<std::string, CommandInfo>& commands();

struct Registrar {
    Registrar(const std::string& name, const std::string& usage, Command c) {
        commands()[name] = CommandInfo{usage, std::move(c)};
    }
};

}  // namespace host

#define HOST_CAT2(a, b) a##b
#define HOST_CAT(a, b) HOST_CAT2(a, b)
#define HOST_COMMAND(name, usage, fn) static host::Registrar HOST_CAT(hostCmd_, __LINE__)(name, usage, fn)
