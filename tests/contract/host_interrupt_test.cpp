// The host program interrupted and killed: Ctrl-C keeps the work (a download pauses and the
// same command resumes it; a live recording is stopped and kept, a second Ctrl-C discards
// it), every interrupt exits 130, and nothing of the program's own outlives it.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "interface/ferrotune_values.h"
#include "media/media_test_util.h"
#include "support/HostProcess.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace fs = boost::filesystem;

namespace {

const int kExitWait = 60000;

// Bytes the GET requests asked for (their ranges; a request without one: the whole size).
long long requestedBytes(const std::vector<ftest::RequestEntry>& requests, long long size) {
    long long total = 0;
    for (const auto& r : requests) {
        if (r.method != "GET") continue;
        long long from = 0, to = size - 1;
        if (!r.range.empty() && std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &from, &to) < 1) continue;
        if (to >= size) to = size - 1;
        total += to - from + 1;
    }
    return total;
}

// Body bytes the server has sent on path since its log was cleared.
long long sentBytes(ftest::TestServer& srv, const std::string& path) {
    long long total = 0;
    for (const auto& r : srv.requests(path)) total += r.sent;
    return total;
}

const long long kSentBeforeInterrupt = 1024 * 1024;

long long fileSize(const std::string& path) {
    boost::system::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(n);
}

// The plain download command, run three times: two Ctrl-Cs pause it (exit 130, the partial
// file and its record kept, each run saying how to go on), the third run finishes it, and no
// run fetches again what an earlier one wrote. The first Ctrl-C is typed on a terminal (the
// program reads keys there), the second comes as SIGINT.
TEST(HostInterrupt, CtrlCPausesAndTheSameCommandResumes) {
    const long long size = 3 * 1024 * 1024;
    ftest::TestServer srv;
    srv.route("/big.bin", ftest::Reply().size(size).rate(256 * 1024));
    ftest::ScratchDir dir;
    const std::string save = dir / "big.bin";
    const std::vector<std::string> command = {"download", srv.httpUrl("/big.bin"), save};
    // Every range request of each run. A run asks for all its missing ranges at once, so what it
    // asked for says little; where a resumed range starts, against what the server sent of it
    // before, says whether the resume went back.
    std::vector<std::vector<ftest::RequestEntry>> runs;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        srv.clearLog();
        ftest::HostProcess::Options o;
        o.terminal = round == 0;
        ftest::HostProcess host(command, o);
        // Interrupted once bytes have arrived (the first whole-task report) and enough of them
        // that a resume which went back would show.
        ASSERT_TRUE(host.waitForOutput("download 1 ", 60000)) << host.output() << host.error();
        ASSERT_TRUE(ftest::waitUntil([&] { return sentBytes(srv, "/big.bin") >= kSentBeforeInterrupt; }, 60000));
        if (o.terminal)
            host.type("\x03");
        else
            host.signal(SIGINT);
        EXPECT_EQ(host.wait(kExitWait), 130) << host.output() << host.error();
        EXPECT_NE((host.output() + host.error()).find("paused: run the same command again to resume"),
                  std::string::npos)
            << host.output() << host.error();
        EXPECT_TRUE(ftest::exists(save)) << "the partial file goes";
        EXPECT_TRUE(ftest::exists(save + ".new1")) << "the record goes";
        runs.push_back(srv.requests("/big.bin"));
    }
    srv.clearLog();
    ftest::HostProcess last(command);
    ASSERT_EQ(last.wait(120000), 0) << last.output() << last.error();
    EXPECT_EQ(ftest::readFile(save), ftest::pattern(0, size));
    EXPECT_FALSE(ftest::exists(save + ".new1"));
    runs.push_back(srv.requests("/big.bin"));
    EXPECT_LT(requestedBytes(runs.back(), size), size) << "the last run started over";
    // A range keeps its end across runs; its next start is past what the server sent of it,
    // less what an interrupted run received but never wrote: the block a range collects
    // before writing it (256 KiB; the program leaves right after the pause) and the bytes in
    // flight on the connection.
    const long long inFlight = 256 * 1024 + 128 * 1024;
    for (size_t k = 1; k < runs.size(); ++k) {
        for (const ftest::RequestEntry& later : runs[k]) {
            long long from = 0, to = 0;
            if (later.method != "GET" || std::sscanf(later.range.c_str(), "bytes=%lld-%lld", &from, &to) != 2) continue;
            for (const ftest::RequestEntry& before : runs[k - 1]) {
                long long bFrom = 0, bTo = 0;
                if (before.method != "GET" || std::sscanf(before.range.c_str(), "bytes=%lld-%lld", &bFrom, &bTo) != 2 ||
                    bTo != to)
                    continue;
                EXPECT_GE(from, bFrom + before.sent - inFlight)
                    << "run " << k << " asked again from " << from << " for the range ending at " << to
                    << " though run " << k - 1 << " had received " << before.sent << " bytes from " << bFrom;
            }
        }
    }
}

// A live HLS recording: Ctrl-C ends it as the stop key does (the file so far is a finished,
// playable file; the segment folder goes), and a second Ctrl-C while that stop runs cancels
// it and leaves nothing of the download behind. Both exit 130.
TEST(HostInterrupt, CtrlCKeepsALiveRecordingAndASecondOneDiscardsIt) {
    ftest::ScratchDir media;
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                           "-t 12 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -g 25 -sc_threshold 0 -f hls "
                           "-hls_time 1 -hls_list_size 0 -hls_segment_filename " +
                           mt::q(media / "seg%03d.ts") + " " + mt::q(media / "idx.m3u8")));
    ftest::TestServer srv;
    Json::Value segments(Json::arrayValue);
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "seg%03d.ts", i);
        if (!ftest::exists(media / name)) break;
        // Slower than the playlist grows: a stop has queued segments still to fetch.
        srv.route(std::string("/") + name, ftest::Reply().bodyFile(media / name).rate(64 * 1024));
        segments.append(std::string("/") + name);
    }
    ASSERT_GE(segments.size(), 10u);
    ftest::Reply live;
    live.json["hls"]["segments"] = segments;
    live.json["hls"]["duration"] = 1;
    live.json["hls"]["mode"] = "event";
    live.json["hls"]["window"] = 3;
    live.json["hls"]["step_ms"] = 1000;
    live.json["hls"]["endlist"] = false;
    srv.route("/live.m3u8", live);

    for (int interrupts : {1, 2}) {
        SCOPED_TRACE(interrupts);
        ftest::ScratchDir dir;
        const std::string save = dir / "rec.mp4";
        ftest::HostProcess host({"download", srv.httpUrl("/live.m3u8"), save, "--flags", std::to_string(FT_FLAG_HLS)});
        ASSERT_TRUE(ftest::waitUntil([&] { return fileSize(save) > 0; }, 60000)) << host.output() << host.error();
        host.signal(SIGINT);
        if (interrupts == 2) {
            ASSERT_TRUE(host.waitForError("stopping the live recording", 30000)) << host.error();
            host.signal(SIGINT);
        }
        EXPECT_EQ(host.wait(kExitWait), 130) << host.output() << host.error();
        if (interrupts == 1) {
            EXPECT_NE(host.error().find("recording stopped: " + save), std::string::npos) << host.error();
            EXPECT_GT(mt::duration(save), 0.5) << "not a playable file";
            EXPECT_EQ(ftest::entryNames(dir.path()), std::vector<std::string>{"rec.mp4"})
                << "the segment folder is left";
        } else {
            EXPECT_NE(host.error().find("cancelled: the recording was removed"), std::string::npos) << host.error();
            EXPECT_TRUE(ftest::entryNames(dir.path()).empty()) << "the download left files behind";
        }
    }
}

// The paths a process holds open (pipes, sockets and the like left out).
std::set<std::string> openFiles(const std::string& fdFolder) {
    std::set<std::string> out;
    boost::system::error_code ec;
    for (fs::directory_iterator e(fdFolder, ec), end; !ec && e != end; e.increment(ec)) {
        char target[PATH_MAX];
        const ssize_t n = readlink(e->path().c_str(), target, sizeof target - 1);
        if (n <= 0 || target[0] != '/') continue;
        std::string t(target, size_t(n));
        const std::string deleted = " (deleted)";
        if (t.size() > deleted.size() && t.compare(t.size() - deleted.size(), deleted.size(), deleted) == 0)
            t.erase(t.size() - deleted.size());
        out.insert(t);
    }
    return out;
}

// Killed at any moment, the program leaves no file of its own: every named file it held open
// (outside the download's folder) is gone with it.
TEST(HostInterrupt, AKilledHostLeavesNoFileOfItsOwn) {
    ftest::TestServer srv;
    srv.route("/slow.bin", ftest::Reply().size(8 * 1024 * 1024).rate(64 * 1024));
    ftest::ScratchDir dir;
    ftest::HostProcess host({"download", srv.httpUrl("/slow.bin"), dir / "slow.bin"});
    ASSERT_TRUE(host.waitForOutput("downloadBegin id=1 status=200", 60000)) << host.output() << host.error();
    // What the program opened by name itself: not what it inherited from this test (a test
    // runner's log), nor devices, nor the download's own folder.
    const std::set<std::string> inherited = openFiles("/proc/self/fd");
    std::vector<std::string> held;
    for (const std::string& t : openFiles("/proc/" + std::to_string(host.pid()) + "/fd"))
        if (!inherited.count(t) && t.compare(0, 5, "/dev/") != 0 && t.compare(0, dir.path().size(), dir.path()) != 0)
            held.push_back(t);
    host.signal(SIGKILL);
    EXPECT_EQ(host.wait(kExitWait), 128 + SIGKILL);
    for (const std::string& t : held) EXPECT_FALSE(ftest::exists(t)) << t << " outlives the program";
}

// With the user's own debug log set, an update whose runtime ends up missing still ends as
// soon as the update does, with the library's reasons on standard error; the user's log gets
// the library's lines as well.
TEST(HostInterrupt, UpdateWithTheUsersOwnLogEndsWithItsReasons) {
    ftest::ScratchDir dir;
    fs::create_directories(dir / "root");
    const std::string log = dir / "user.log";
    ftest::HostProcess::Options o;
    o.env = {"FERROTUNE_DEBUG_LOG=" + log, "FERROTUNE_DATA_ROOT=" + (dir / "root"), "FERROTUNE_UPDATE_URL="};
    ftest::HostProcess host({"update", dir / "missing/python3.zip"}, o);
    // The update itself takes well under a second here: the fault waited 180 s.
    EXPECT_EQ(host.wait(120000), 1) << host.output() << host.error();
    EXPECT_NE(host.error().find("python3 runtime incomplete"), std::string::npos) << host.error();
    EXPECT_NE(host.error().find(dir / "missing/python3.zip"), std::string::npos) << host.error();
    EXPECT_NE(ftest::readFile(log).find("python3 runtime incomplete"), std::string::npos) << ftest::readFile(log);
}

}  // namespace
