/*
 * Starts the host program on a pseudo-terminal or on two pipes and gathers its output while the
 * test goes on. A reader thread appends what arrives to out_ and err_ under m_ and signals cv_, on
 * which waitForText() and wait() sleep. wait() reaps the child once and keeps its status; the
 * destructor kills a child not yet reaped.
 */
#include "support/HostProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/Wait.h"

extern char** environ;

namespace ftest {

HostProcess::HostProcess(const std::vector<std::string>& args, const Options& options) {
    std::vector<std::string> argStore = {FT_HOST_PATH};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // An inherited variable is dropped when options.env sets the same name. The comparison
        // includes the '=', so adding A=1 replaces A=0 but keeps AB=0.
        bool replaced = false;
        for (const std::string& add : options.env)
            if (entry.compare(0, entry.find('=') + 1, add, 0, add.find('=') + 1) == 0) replaced = true;
        if (!replaced) envStore.push_back(entry);
    }
    envStore.insert(envStore.end(), options.env.begin(), options.env.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    if (options.terminal) {
        int master = -1;
        // The child's stdin, stdout and stderr are all the terminal, so its error text arrives in
        // out_ as well.
        pid_ = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execve(FT_HOST_PATH, argv.data(), envp.data());
            _exit(127);
        }
        outFd_ = master;
    } else {
        int out[2], err[2];
        // The close-on-exec flag drops the original descriptors at execve; the dup2 copies do not
        // inherit it, so the child keeps just 0, 1 and 2.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execve(FT_HOST_PATH, argv.data(), envp.data());
            _exit(127);
        }
        // The parent must give up its write ends, or the reader would never see end of file.
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
    if (pid_ < 0) return;
    // Without an error stream this flag must start true, or readLoop() would never end and wait()
    // would use up its whole 10 s.
    if (errFd_ < 0) errClosed_ = true;
    reader_ = std::thread([this] { readLoop(); });
}

HostProcess::~HostProcess() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // The reader ends when the streams close, hence the kill first; the descriptors are closed
    // only after the join because the reader still polls them.
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void HostProcess::readLoop() {
    for (;;) {
        struct pollfd fds[2];
        int n = 0;
        bool outOpen, errOpen;
        {
            std::lock_guard<std::mutex> g(m_);
            outOpen = !outClosed_;
            errOpen = !errClosed_;
        }
        if (!outOpen && !errOpen) return;
        if (outOpen) fds[n++] = {outFd_, POLLIN, 0};
        if (errOpen) fds[n++] = {errFd_, POLLIN, 0};
        if (poll(fds, nfds_t(n), 200) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            // Taken after read(), so tests can get at the buffers while the reader is blocked.
            std::lock_guard<std::mutex> g(m_);
            const bool isOut = fds[i].fd == outFd_;
            if (got <= 0) {
                (isOut ? outClosed_ : errClosed_) = true;  // EOF, or EIO once the terminal is gone
            } else {
                (isOut ? out_ : err_).append(buf, size_t(got));
            }
            cv_.notify_all();
        }
    }
}

bool HostProcess::waitForText(const std::string& text, bool inError, int timeoutMs) {
    std::unique_lock<std::mutex> lk(m_);
    // Searches everything received since the start, so text that came earlier matches at once.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        return (inError ? err_ : out_).find(text) != std::string::npos;
    });
}

bool HostProcess::waitForOutput(const std::string& text, int timeoutMs) { return waitForText(text, false, timeoutMs); }
bool HostProcess::waitForError(const std::string& text, int timeoutMs) { return waitForText(text, true, timeoutMs); }

void HostProcess::signal(int sig) {
    // Once the child is reaped its pid may belong to another process, so nothing is sent.
    if (pid_ > 0 && !ended_) kill(pid_, sig);
}

void HostProcess::type(const std::string& keys) {
    // Only the terminal's descriptor takes input; in pipe mode outFd_ is a read end.
    if (errFd_ < 0 && outFd_ >= 0) {
        const ssize_t n = write(outFd_, keys.data(), keys.size());
        (void)n;
    }
}

int HostProcess::wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    if (!ended_) {
        int st = 0;
        if (waitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, timeoutMs, 20)) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        } else {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            status_ = -1;
        }
        ended_ = true;
    }
    // The output is whole once both streams are closed (the child was their only writer).
    std::unique_lock<std::mutex> lk(m_);
    // Bounded, so the status is returned even if a stream stays open.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return outClosed_ && errClosed_; });
    return status_;
}

std::string HostProcess::output() {
    std::lock_guard<std::mutex> g(m_);
    return out_;
}

std::string HostProcess::error() {
    std::lock_guard<std::mutex> g(m_);
    return err_;
}

}  // namespace ftest
