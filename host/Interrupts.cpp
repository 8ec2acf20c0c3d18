// Ctrl-C and SIGTERM. Both are blocked in every thread (the library's threads inherit the
// mask from main) and taken by one signal thread, so nothing runs inside a signal handler.
// g_lock guards the handler and the exit actions; the count is atomic.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "host/Host.h"

namespace host {
namespace {

std::mutex g_lock;
std::function<bool(int)> g_handler;
std::vector<std::function<void()>> g_exits;
std::atomic<int> g_count{0};

[[noreturn]] void leaveNow(int sig) {
    runExitActions();
    reportError(std::string("interrupted (") + (sig == SIGINT ? "Ctrl-C" : "SIGTERM") + ")");
    flushOutput();
    std::_Exit(kExitInterrupted);
}

void signalThread(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        const int n = ++g_count;
        std::function<bool(int)> handler;
        {
            std::lock_guard<std::mutex> g(g_lock);
            handler = g_handler;
        }
        if (handler && handler(n)) {
            waiter().notify();  // the command acts on it on its own thread
            continue;
        }
        leaveNow(sig);
    }
}

}  // namespace

void startSignalThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(signalThread, set).detach();
}

void onInterrupt(std::function<bool(int)> handler) {
    std::lock_guard<std::mutex> g(g_lock);
    g_handler = std::move(handler);
}

void atProgramExit(std::function<void()> action) {
    std::lock_guard<std::mutex> g(g_lock);
    g_exits.push_back(std::move(action));
}

void runExitActions() {
    std::vector<std::function<void()>> exits;
    {
        std::lock_guard<std::mutex> g(g_lock);
        exits.swap(g_exits);
    }
    for (auto& e : exits) e();
}

int interruptCount() { return g_count; }

int exitCode(int rc) { return g_count > 0 ? kExitInterrupted : rc; }

}  // namespace host
