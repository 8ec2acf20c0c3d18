/*
 * Runs child processes for tests: runCommand() collects a shell command's stdout until it ends,
 * while startHostProgram() returns at once with a pid that waitChild() later reaps.
 */
#include "support/Command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/Wait.h"

namespace ftest {

std::string runCommand(const std::string& cmd, int* rc) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (rc) *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

pid_t startHostProgram(const std::vector<std::string>& args) {
    std::vector<std::string> all = {FT_HOST_PATH, "--lib", FT_LIBRARY_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into all, which must not change before execv; building them ahead of
    // fork keeps allocation out of the child.
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
        execv(FT_HOST_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

int waitChild(pid_t pid, int timeoutMs) {
    int st = 0;
    if (waitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeoutMs, 50))
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // SIGKILL cannot be caught, so the blocking wait then reaps the child.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace ftest
