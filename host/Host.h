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

#include "interface/ferrotune.h"

namespace host {

// Exit codes of the program (documented in --help).
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoLibrary = 3;
constexpr int kExitNoDataFolder = 4;
constexpr int kExitInterrupted = 130;

// Resolves an export of the loaded library; exits the program when it is missing.
void* symbol(const char* name);
template <class F>
F fn(const char* name) {
    return reinterpret_cast<F>(symbol(name));
}
// An export typed from its declaration in ferrotune.h, so a signature drift fails the build.
#define FT_EXPORT(name) (::host::fn<decltype(&::name)>(#name))

// What a begin, request or perform code means: the library's own code name, else an HTTP
// reason phrase (100-599), else libcurl's text for a transfer code.
std::string describeStatus(int code);

// Prints "what: reason" on standard error, ending a progress line first.
void reportError(const std::string& what);
// The last lines of the library's debug sink that contain `about` (e.g. an input path), when
// the program captures the sink (FERROTUNE_DEBUG_LOG unset: a private file for this run).
std::vector<std::string> debugLines(const std::string& about, size_t most = 5);

// One printed line per callback; the text fields are JSON-escaped with --json.
void printEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields);
std::string num(long long v);
std::string str(const char* s);

// Progress bar on a terminal, plain lines otherwise.
void progress(const std::string& label, double percent);
// A download's progress: on a terminal one line redrawn in place (percent, bytes of total,
// speed, ETA; bytes and speed when total <= 0; extra is appended, e.g. a duration); event
// lines are printed above it. Off a terminal one plain line per call.
void progressBytes(const std::string& label, long long done, long long total, long long speed,
                   const std::string& extra = std::string());
// Ends a progress line drawn on the terminal (prints its newline).
void progressEnd();
bool jsonMode();

// Ctrl-C (SIGINT) and SIGTERM: the action given here runs (e.g. cancel the running task),
// the progress line ends, a message is printed and the program exits with kExitInterrupted.
// Called once by a command before it starts its work; the action runs on a program thread.
void onInterrupt(std::function<void()> action);
// Runs when the program leaves through an interrupt (terminal restore).
void atInterruptExit(std::function<void()> action);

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
