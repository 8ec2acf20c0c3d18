// The host program as a child process of a test: its standard output and error collected
// (apart through pipes, or together on a pseudo-terminal), signals and keys sent to it, its
// exit awaited. Every wait is bounded; a child still running when the object goes is killed.
// One reader thread per child fills the buffers; `m_` guards them.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ftest {

class HostProcess {
public:
    struct Options {
        bool terminal = false;         // stdin, stdout and stderr on one pseudo-terminal
        std::vector<std::string> env;  // NAME=VALUE entries added to the test's environment
    };
    // Runs FT_HOST_PATH with these arguments.
    explicit HostProcess(const std::vector<std::string>& args) : HostProcess(args, Options()) {}
    HostProcess(const std::vector<std::string>& args, const Options& options);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True once `text` is in the standard output (the terminal's output on a terminal), or
    // in the standard error for waitForError; false when timeoutMs passed first.
    bool waitForOutput(const std::string& text, int timeoutMs);
    bool waitForError(const std::string& text, int timeoutMs);
    void signal(int sig);
    // Keys typed on the terminal.
    void type(const std::string& keys);
    // The exit status (128 + the signal when one ended it), or -1 when the child has not ended
    // within timeoutMs (it is killed then). The output is complete once this returns.
    int wait(int timeoutMs);
    std::string output();
    std::string error();

private:
    bool waitForText(const std::string& text, bool inError, int timeoutMs);
    void readLoop();

    pid_t pid_ = -1;
    int status_ = -1;
    bool ended_ = false;
    int outFd_ = -1;   // stdout pipe, or the terminal's master side
    int errFd_ = -1;   // stderr pipe (-1 on a terminal)
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool outClosed_ = false, errClosed_ = false;
    std::thread reader_;
};

}  // namespace ftest
