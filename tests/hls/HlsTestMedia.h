// Media and checks for the HLS tests: short MPEG-TS segments made by the ffmpeg command
// (each its own number of video frames, one key frame at its start, so the key-frame runs
// of a joined output show every segment once and in order), cached per build; playlists
// and routes on the loopback test server; ffprobe read-outs.
#pragma once

#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstdlib>

#include <sstream>
#include <string>
#include <vector>

#include "global/common/helper/text_helpers.h"
#include "support/Command.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"

namespace hlstest {

const int kSegments = 8;

inline int framesOf(int i) { return 15 + 2 * i; }  // 25 frames per second

inline std::string q(const std::string& s) { return "'" + s + "'"; }

// The folder of the segments seg00.ts ... seg07.ts, made once per build tree.
inline std::string segmentDir() {
    const std::string dir = std::string(FT_BINARY_DIR) + "/hls-test-media";
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    if (fs::exists(dir + "/done", ec)) return dir;
    // Made aside and renamed: tests in parallel processes never see half a folder.
    const std::string tmp = dir + ".tmp" + std::to_string(::getpid());
    fs::create_directories(tmp, ec);
    for (int i = 0; i < kSegments; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/seg%02d.ts", i);
        std::ostringstream cmd;
        cmd << "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=25 "
            << "-f lavfi -i sine=frequency=" << 300 + 60 * i << ":sample_rate=44100 -t "
            << framesOf(i) / 25.0 << " -c:v libx264 -pix_fmt yuv420p -g 1000 -sc_threshold 0 "
            << "-c:a aac -f mpegts " << q(tmp + name) << " 2>&1";
        int rc = 0;
        ftest::runCommand(cmd.str(), &rc);
        if (rc != 0) return std::string();
    }
    ftest::writeFile(tmp + "/done", "1");
    fs::rename(tmp, dir, ec);
    if (ec) fs::remove_all(tmp, ec);  // another process was first
    return dir;
}

inline std::string segFile(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "/seg%02d.ts", i);
    return segmentDir() + name;
}

// Serves segment i of `count` under prefix + "segNN.ts"; returns the URIs.
inline std::vector<std::string> routeSegments(ftest::TestServer& srv, const std::string& prefix, int count,
                                              const ftest::Reply& extra = ftest::Reply()) {
    std::vector<std::string> uris;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "seg%02d.ts", i);
        ftest::Reply r = extra;
        r.bodyFile(segFile(i));
        srv.route(prefix + name, r);
        uris.push_back(prefix + name);
    }
    return uris;
}

// A playlist reply: mode "vod", "sliding" or "event".
inline ftest::Reply playlist(const std::vector<std::string>& uris, const std::string& mode, int window = 3,
                             int stepMs = 1000, bool endlist = true, const std::vector<int>& fail = {}) {
    ftest::Reply r;
    Json::Value h;
    for (auto& u : uris) h["segments"].append(u);
    for (size_t i = 0; i < uris.size(); ++i) h["durations"].append(framesOf(int(i)) / 25.0);
    h["mode"] = mode;
    h["window"] = window;
    h["step_ms"] = stepMs;
    h["endlist"] = endlist;
    for (int f : fail) h["fail"].append(f);
    r.json["hls"] = h;
    return r;
}

// Lengths of the runs of video packets that begin with a key frame, in file order.
inline std::vector<int> keyRuns(const std::string& path) {
    const std::string out = ftest::runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=flags "
                                              "-of csv=p=0 " + q(path) + " 2>/dev/null");
    std::vector<int> runs;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == 'K' || runs.empty()) runs.push_back(0);
        ++runs.back();
    }
    return runs;
}

inline std::vector<int> framesOfRange(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(framesOf(i));
    return v;
}

inline int audioPackets(const std::string& path) {
    const std::string out = ftest::runCommand("ffprobe -v error -select_streams a:0 -count_packets -show_entries "
                                              "stream=nb_read_packets -of csv=p=0 " + q(path) + " 2>/dev/null");
    return std::atoi(out.c_str());
}

inline double durationOf(const std::string& path) {
    const std::string out = ftest::runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                              q(path) + " 2>/dev/null");
    return std::atof(out.c_str());
}

// The record line of segment URI on the server.
inline std::string recordLine(ftest::TestServer& srv, const std::string& uri) {
    return md5hex(srv.httpUrl(uri), ".ts") + "\r\n";
}

inline int getCount(ftest::TestServer& srv, const std::string& path) {
    int n = 0;
    for (auto& r : srv.requests(path))
        if (r.method == "GET") ++n;
    return n;
}

}  // namespace hlstest
