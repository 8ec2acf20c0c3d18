// Linux implementation of the platform layer.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform {
namespace {

struct DebugSink {
    int fd = -1;  // -1: off
    std::mutex hookLock;
    std::function<void(const std::string&)> hook;
    std::atomic<bool> hooked{false};  // hook is set (read without the lock)

    DebugSink() {
        const char* where = std::getenv("FERROTUNE_DEBUG_LOG");
        if (!where || !*where) return;
        if (std::string(where) == "stderr") {
            fd = 2;
            return;
        }
        // Never through a link (another user could point it at a file of ours), and owner-only
        // even when the file was already there with a wider mode.
        fd = ::open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
            ::close(fd);  // a file we cannot make owner-only gets no log lines
            fd = -1;
        }
    }
};

DebugSink& sink() {
    // Never destroyed: threads may log during static destruction.
    static DebugSink* s = new DebugSink;
    return *s;
}

const char* iconvName(unsigned codePage) {
    switch (codePage) {
        case kCodePageAnsi:
        case kCodePageUtf8: return "UTF-8";
        case kCodePageGbk: return "GBK";
        default: return nullptr;
    }
}

// Runs iconv over the whole input; on an invalid or unmappable sequence it writes
// `replacement` and skips `skip` input bytes, so conversion never fails part-way.
bool runIconv(const char* to, const char* from, const char* in, size_t inLen, std::string& out,
              const std::string& replacement, size_t skip) {
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return false;
    out.clear();
    char buf[4096];
    char* inp = const_cast<char*>(in);
    size_t left = inLen;
    while (left > 0) {
        char* outp = buf;
        size_t room = sizeof buf;
        size_t r = iconv(cd, &inp, &left, &outp, &room);
        out.append(buf, outp - buf);
        if (r == (size_t)-1) {
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: replace and move on.
            out += replacement;
            size_t n = skip < left ? skip : left;
            inp += n;
            left -= n;
        }
    }
    char* outp = buf;
    size_t room = sizeof buf;
    iconv(cd, nullptr, nullptr, &outp, &room);
    out.append(buf, outp - buf);
    iconv_close(cd);
    return true;
}

}  // namespace

void debugOutput(const std::string& text) {
    DebugSink& s = sink();
    {
        std::lock_guard<std::mutex> g(s.hookLock);
        if (s.hook) s.hook(text);
    }
    if (s.fd < 0) return;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {  // one write normally; loop only on a short write
        ssize_t n = ::write(s.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= size_t(n);
    }
}

void setDebugHook(std::function<void(const std::string&)> hook) {
    DebugSink& s = sink();
    std::lock_guard<std::mutex> g(s.hookLock);
    s.hook = std::move(hook);
    s.hooked = static_cast<bool>(s.hook);
}

bool debugOutputOn() {
    DebugSink& s = sink();
    return s.fd >= 0 || s.hooked;
}

bool multiByteToWide(unsigned codePage, const std::string& in, std::wstring& out) {
    const char* from = iconvName(codePage);
    if (!from) return false;
    std::string bytes;
    const char32_t repl = 0xFFFD;
    std::string replBytes(reinterpret_cast<const char*>(&repl), sizeof repl);
    if (!runIconv("UTF-32LE", from, in.data(), in.size(), bytes, replBytes, 1)) return false;
    out.assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    return true;
}

bool wideToMultiByte(unsigned codePage, const std::wstring& in, std::string& out) {
    const char* to = iconvName(codePage);
    if (!to) return false;
    return runIconv(to, "UTF-32LE", reinterpret_cast<const char*>(in.data()),
                    in.size() * sizeof(wchar_t), out, "?", sizeof(wchar_t));
}

void sleepMs(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t epochMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint32_t lastError() { return static_cast<uint32_t>(errno); }

void blockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // A file system without the flag: look, then rename (a window only another writer at
    // that very name could use).
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace platform
