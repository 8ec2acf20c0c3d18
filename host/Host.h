// The host program: loads libferrotune.so like a desktop host, registers all 16 callbacks,
// runs one subcommand and prints what a user cares about (--json: one JSON object per
// callback; -v: every callback and the library's own output too). Subcommands live in
// cmd_*.cpp and register themselves with HOST_COMMAND.
//
// Threads: the main thread runs the command; the library's threads run the callbacks
// (Callbacks.cpp), which record into events() and wake waiter(); one signal thread takes
// SIGINT and SIGTERM (Interrupts.cpp); one reader thread drains the library's output
// (LibraryOutput.cpp). Everything here is process-wide and never destroyed (library threads
// may call in while the program exits).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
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

// ---- Status texts (Status.cpp) --------------------------------------------------------------
// What a download-begin or perform code means: the library's own code name, else an HTTP
// reason phrase (100-599), else libcurl's text for a transfer code.
std::string describeStatus(int code);
// What an extractor callback's code means (FT_EXTRACT_*): never an HTTP phrase.
std::string describeExtractorCode(int code);

// ---- Output (Output.cpp) --------------------------------------------------------------------
// The program's own standard output and error are the descriptors it started with; once the
// library's output is captured (LibraryOutput.cpp) they are no longer fds 1 and 2. Every
// write below takes one print lock, so lines never interleave.
void setOutputDescriptors(int outFd, int errFd);
void setModes(bool json, bool verbose);
bool jsonMode();
bool verbose();
// Text to standard output as it is (a newline is added when missing), above a progress line.
void say(const std::string& text);
// "what" on standard error, ending a progress line first.
void reportError(const std::string& what);
// A line to standard error without ending a progress line (hints, key help).
void note(const std::string& line);
// One printed line per event; the text fields (made with str) are JSON-escaped with --json.
void printEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields);
std::string num(long long v);
std::string str(const char* s);
std::string humanBytes(long long n);
// Progress bar on a terminal, plain lines otherwise.
void progress(const std::string& label, double percent);
// A download's progress: on a terminal one line redrawn in place (percent, bytes of total,
// speed, ETA; bytes and speed when total <= 0; speed < 0: not known yet; extra is appended),
// with event lines printed above it. Off a terminal one plain line per call.
void progressBytes(const std::string& label, long long done, long long total, long long speed,
                   const std::string& extra = std::string());
// A free-form progress line (drawn in place on a terminal, a plain line otherwise).
void progressText(const std::string& line);
// A progress bar on standard error (the media commands keep standard output for results):
// drawn in place on a terminal, one plain line per call otherwise; end prints its newline.
void errorBar(const std::string& label, double percent);
void errorBarEnd();
// Ends a progress line drawn on the terminal (prints its newline).
void progressEnd();
bool stdoutIsTerminal();
// Writes what is buffered (before the program leaves with _Exit).
void flushOutput();
// A line of the library's own output on standard error (-v), above a progress line.
void echoLibraryLine(const std::string& line);

// ---- The library's own output (LibraryOutput.cpp) -------------------------------------------
// What the library writes to fds 1 and 2 (FFmpeg's messages, the mp3 encoder's per-frame
// lines, its debug sink, which is pointed at fd 2) goes through two pipes to a reader
// thread, which keeps the newest lines in memory (never in a file, so nothing is left
// behind however the program ends) and writes them on: to the sink the user named in
// FERROTUNE_DEBUG_LOG (the debug sink's part), and with -v to standard error (all of it).
// Called once by main, before the library is loaded and after the signals are blocked.
void captureLibraryOutput();
// A mark: lines read after this call have a higher number.
size_t libraryMark();
// The lines since the mark that name a failure (or one of `names`), newest last, at most
// `most`; the lines already written are always read first.
std::vector<std::string> failureLines(size_t since, const std::vector<std::string>& names = {},
                                      size_t most = 6);
// The last lines (since the start) that contain `about`.
std::vector<std::string> debugLines(const std::string& about, size_t most = 5);

// ---- Interrupts (Interrupts.cpp) ------------------------------------------------------------
// SIGINT and SIGTERM are blocked in every thread and taken by one signal thread. Without a
// handler the program leaves at once: the exit actions run, the progress line ends,
// "interrupted" is printed and the exit code is kInterrupted. A command that handles
// interrupts itself sets a handler; it runs on the signal thread with the count of
// interrupts so far and returns true when the command takes care of this one (the
// command's own thread acts on it), false to leave at once.
void startSignalThread();
void onInterrupt(std::function<bool(int count)> handler);
// Runs when the program leaves, normally or through an interrupt (terminal restore).
void atProgramExit(std::function<void()> action);
// Runs those actions (main, before it leaves with _Exit); each runs once.
void runExitActions();
// Interrupts so far (0: none).
int interruptCount();
// The exit code: kExitInterrupted whenever an interrupt came, else rc.
int exitCode(int rc);

// ---- Files --------------------------------------------------------------------------------
// True when something (file or folder) is at path.
bool exists(const std::string& path);

// ---- Callbacks (Callbacks.cpp) --------------------------------------------------------------
// Callbacks wake the main thread through this: the command waits until done() says so.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    unsigned long generation = 0;  // counts notify() calls, under m
    // Under m: a waiter between its test and its sleep never misses the wake-up.
    void notify() {
        {
            std::lock_guard<std::mutex> g(m);
            ++generation;
        }
        cv.notify_all();
    }
    // Waits until pred() or timeout; returns pred().
    bool waitFor(const std::function<bool()>& pred, int timeoutMs);
    // Waits until the next notify() after the one `seen` counted (or timeout); updates seen.
    void waitChange(unsigned long& seen, int timeoutMs);
};
Waiter& waiter();

// Events recorded for the commands (id -> last values), guarded by m.
struct Events {
    std::mutex m;
    std::map<int, int> doneWhole;      // download done with index -1 (count)
    std::map<int, int> beginStatus;    // last begin status
    std::set<int> live;                // ids that reported a live stream
    std::map<int, int> lastState;      // last operate state
    std::map<int, int> shownState;     // last state printed
    std::set<int> begunShown;          // ids whose start was printed
    std::map<int, std::string> texts;  // last text callback per id
    std::map<int, int> codes;          // last code per id
    std::map<int, long long> written;  // last whole-task written bytes of a download
    bool ownProgress = false;          // the command draws the progress line itself
    bool answersPrinted = false;       // the command prints the answer texts itself
    bool quietParse = false;           // parse answers are the program's own barriers
    // The program's own measure of a download's speed, for reports that carry none.
    long long startMs = 0;             // when the download was started
    bool resumed = false;              // the download went on from bytes already there
    long long lastMs = 0, lastWritten = -1;
};
Events& events();
void registerCallbacks();

// ---- Commands -------------------------------------------------------------------------------
using Command = std::function<int(const std::vector<std::string>& args)>;
struct CommandInfo {
    std::string usage;  // the arguments
    std::string help;   // first line: what it does; further lines: details
    Command run;
};
std::map<std::string, CommandInfo>& commands();

struct Registrar {
    Registrar(const std::string& name, const std::string& usage, const std::string& help, Command c) {
        commands()[name] = CommandInfo{usage, help, std::move(c)};
    }
};

}  // namespace host

#define HOST_CAT2(a, b) a##b
#define HOST_CAT(a, b) HOST_CAT2(a, b)
// The command's function may be a lambda with commas of its own: it is the macro's rest.
#define HOST_COMMAND(name, usage, help, ...) \
    static host::Registrar HOST_CAT(hostCmd_, __LINE__)(name, usage, help, __VA_ARGS__)
