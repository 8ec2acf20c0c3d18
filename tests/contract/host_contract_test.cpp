// The public surface as a newcomer meets it: a C host built from the header alone, and the
// host program's exit codes, messages and terminal progress line.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "interface/ferrotune_values.h"
#include "support/Command.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"

namespace {

// The flags of a plain segmented download, as the host takes them.
const std::string kSegmented = std::to_string(FT_FLAG_SEGMENTED);

struct HostRun {
    int rc = -1;
    std::string out;  // stdout
    std::string err;  // stderr
};

// Runs the host program with stdout and stderr apart.
HostRun runHost(const std::string& args, const ftest::ScratchDir& dir) {
    HostRun r;
    const std::string errFile = dir / "stderr.txt";
    r.out = ftest::runCommand(std::string("timeout 60 ") + FT_HOST_PATH + " " + args + " 2>" + errFile +
                                  " </dev/null",
                              &r.rc);
    r.err = ftest::readFile(errFile);
    return r;
}

// Runs the host program on a pseudo-terminal; everything it wrote there, and its exit status.
HostRun runOnTerminal(const std::string& args) {
    HostRun r;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", (std::string(FT_HOST_PATH) + " " + args).c_str(), (char*)nullptr);
        _exit(127);
    }
    if (pid < 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the child has closed the terminal
            r.out.append(buf, static_cast<size_t>(n));
        }
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

// Built with -std=c99 and only interface/ on its include path; FT_STATE_QUEUED fires inside
// downloadFile, the file arrives whole.
TEST(Contract, CHostFromTheHeaderAloneDownloads) {
    ftest::TestServer srv;
    srv.route("/file.bin", ftest::Reply().size(300000));
    ftest::ScratchDir dir;
    int rc = -1;
    const std::string out = ftest::runCommand(std::string("timeout 90 ") + FT_C_CLIENT_PATH + " " +
                                                  srv.httpUrl("/file.bin") + " " + (dir / "f.bin") +
                                                  " " + kSegmented + " 2>&1",
                                              &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("queuedInside 1"), std::string::npos) << out;
    EXPECT_EQ(ftest::readFile(dir / "f.bin"), ftest::pattern(0, 300000));
}

TEST(Contract, HostExitCodesAndMessages) {
    ftest::TestServer srv;
    srv.route("/here", ftest::Reply().body("x"));
    ftest::ScratchDir dir;
    ftest::writeFile(dir / "a.txt", "a");
    struct Case {
        std::string args;
        int rc;
        std::string inErr;  // a text the message must hold
    } cases[] = {
        {"download " + srv.httpUrl("/missing") + " " + (dir / "m.bin") + " --flags " + kSegmented, 1, "404 Not Found"},
        {"request " + srv.httpUrl("/missing"), 1, "404 Not Found"},
        {"request http://127.0.0.1:1/x", 1, "Couldn't connect to server"},
        {"request " + srv.httpUrl("/here"), 0, ""},
        {"size " + (dir / "nothing.bin"), 1, "no such file"},
        {"rename " + (dir / "nothing.bin") + " " + (dir / "b.txt"), 1, "no such file"},
        {"delete " + (dir / "nothing.bin"), 1, "no such file"},
        {"move " + (dir / "nothing.bin") + " " + dir.path(), 1, "no such file"},
        {"movedir " + (dir / "nofolder") + " " + (dir / "to"), 1, "no such folder"},
        {"rename " + (dir / "a.txt") + " " + (dir / "b.txt"), 0, ""},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"", 2, "usage:"},
        {"download", 2, "usage:"},
        {"download " + srv.httpUrl("/here") + " " + (dir / "h.bin") + " --flags x", 2, "--flags takes a number"},
        {"download " + srv.httpUrl("/here") + " " + (dir / "h.bin") + " --fast", 2, "unknown option '--fast'"},
        {"download --help", 0, ""},
        {"tags " + (dir / "a.txt") + " '[1]'", 2, "not a JSON object"},
        {"--lib /nonexistent/libferrotune.so size x", 3, "cannot load"},
    };
    for (const auto& c : cases) {
        const HostRun r = runHost(c.args, dir);
        EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.out << r.err;
        if (!c.inErr.empty()) {
            EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.args << "\n" << r.err;
        }
    }
    EXPECT_TRUE(ftest::exists(dir / "b.txt"));
}

TEST(Contract, HelpAndVersionGoToStandardOutput) {
    ftest::ScratchDir dir;
    for (const char* flag : {"--help", "-h"}) {
        const HostRun r = runHost(flag, dir);
        EXPECT_EQ(r.rc, 0) << flag;
        EXPECT_NE(r.out.find("exit codes:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("130"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("download URL SAVEPATH"), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    // Every command says what it does, in the list and in its own --help (exit 0).
    const HostRun help = runHost("--help", dir);
    const std::regex listed("  ([a-z0-9-]+) .*  [A-Z].+\\.");
    std::vector<std::string> names;
    std::istringstream lines(help.out);
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, listed)) names.push_back(m[1]);
    EXPECT_GE(names.size(), 26u) << help.out;
    for (const std::string& name : names) {
        const HostRun r = runHost(name + " --help", dir);
        EXPECT_EQ(r.rc, 0) << name;
        EXPECT_EQ(r.out.find("usage: ferrotune-host " + name), 0u) << r.out;
        EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 2) << "no description: " << r.out;
    }
    // The download kinds by their names, and what --bitrate means for each.
    for (const char* text : {"FT_FLAG_SINGLE", "FT_FLAG_MP3", "FT_FLAG_MERGE", "FT_FLAG_HLS", "FT_FLAG_DASH",
                             "FT_FLAG_SEGMENTED", "kbps", "video height"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    const HostRun download = runHost("download --help", dir);
    for (const char* text : {"--single", "paused: run the same command again to resume", "FT_FLAG_DASH", "height"})
        EXPECT_NE(download.out.find(text), std::string::npos) << text << "\n" << download.out;

    const HostRun v = runHost("--version", dir);
    EXPECT_EQ(v.rc, 0);
    EXPECT_TRUE(std::regex_search(v.out, std::regex("ferrotune-host [0-9]+\\.[0-9]+\\.[0-9]+")))
        << v.out;
    EXPECT_NE(v.out.find(": 57 of 57 exports"), std::string::npos) << v.out;  // every export is there
}

// On a terminal the progress line is redrawn in place with percent, bytes of total, speed and
// ETA; event lines go above it, never onto it.
TEST(Contract, ProgressLineOnATerminal) {
    ftest::TestServer srv;
    srv.route("/slow.bin", ftest::Reply().size(3 * 1024 * 1024).rate(1024 * 1024));
    ftest::ScratchDir dir;
    const HostRun r = runOnTerminal("download " + srv.httpUrl("/slow.bin") + " " + (dir / "s.bin") +
                                " --flags " + kSegmented + " --high-speed");
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::regex progress(
        "download 1 +[0-9]+\\.[0-9]% [0-9.]+ (B|KiB|MiB|GiB) of [0-9.]+ (B|KiB|MiB|GiB) at [0-9.]+ "
        "(B|KiB|MiB|GiB)/s ETA ([0-9:]+|--:--)");
    const std::regex event("(keys:|id|downloadBegin|downloadDone|downloadOperateState|downloading) .*");
    int progressDraws = 0, events = 0;
    std::string text = r.out;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Pieces drawn over each other on one terminal line, split at the erase sequence.
        std::vector<std::string> pieces;
        size_t at = 0;
        for (;;) {
            const size_t next = line.find("\033[K", at);
            pieces.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
            if (next == std::string::npos) break;
            at = next + 3;
        }
        for (size_t i = 0; i < pieces.size(); ++i) {
            const std::string& p = pieces[i];
            if (p.empty()) continue;
            if (std::regex_match(p, progress)) {
                ++progressDraws;
            } else {
                // An event stands alone, as the last piece of its terminal line.
                EXPECT_TRUE(std::regex_match(p, event)) << "glued or unknown: [" << p << "]";
                EXPECT_EQ(i, pieces.size() - 1) << "[" << p << "]";
                ++events;
            }
        }
    }
    EXPECT_GE(progressDraws, 1) << r.out;
    EXPECT_GE(events, 3) << r.out;
    // One line per event a user cares about: no per-range reports, no speed of nothing.
    EXPECT_FALSE(std::regex_search(r.out, std::regex("downloadDone id=1 index=[0-9]"))) << r.out;
    EXPECT_EQ(r.out.find(" at 0 B/s"), std::string::npos) << r.out;
    EXPECT_EQ(ftest::readFile(dir / "s.bin").size(), 3u * 1024 * 1024);
}

// Ctrl-C pauses the running download (its work is kept), says how to go on and exits 130.
TEST(Contract, InterruptPausesAndExits130) {
    ftest::TestServer srv;
    srv.route("/slow.bin", ftest::Reply().size(20 * 1024 * 1024).rate(256 * 1024));
    ftest::ScratchDir dir;
    int rc = -1;
    const std::string out = ftest::runCommand(
        std::string("timeout --preserve-status -s INT 3 ") + FT_HOST_PATH + " download " + srv.httpUrl("/slow.bin") + " " +
            (dir / "s.bin") + " --flags " + kSegmented + " 2>&1; echo rc=$?",
        &rc);
    EXPECT_NE(out.find("paused: run the same command again to resume"), std::string::npos) << out;
    EXPECT_NE(out.find("downloadOperateState id=1 state=" + std::to_string(FT_STATE_PAUSED)), std::string::npos) << out;
    EXPECT_NE(out.find("rc=130"), std::string::npos) << out;
}
