// Helpers for the media tests: a scratch folder, media made by the ffmpeg command, ffprobe
// read-outs, and counts over the shared callback recorder.
#pragma once

#include <json/json.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CallbackRecorder.h"
#include "support/Command.h"
#include "support/ScratchDir.h"
#include "support/Wait.h"

namespace mt {

using ftest::runCommand;

inline std::string q(const std::string& s) {
    std::string o = "'";
    for (char c : s) {
        if (c == '\'')
            o += "'\\''";
        else
            o += c;
    }
    return o + "'";
}

// ffmpeg with the given arguments; true on success.
inline bool ffmpeg(const std::string& args) {
    int rc = 0;
    runCommand("ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " 2>&1", &rc);
    return rc == 0;
}


inline Json::Value probe(const std::string& path) {
    Json::Value v;
    std::string out = runCommand("ffprobe -v error -show_streams -show_format -of json " + q(path));
    Json::Reader().parse(out, v);
    return v;
}

inline Json::Value streamOf(const Json::Value& p, const std::string& type) {
    for (const auto& s : p["streams"])
        if (s["codec_type"].asString() == type) return s;
    return Json::Value();
}

inline double num(const Json::Value& v) { return v.isString() ? std::stod(v.asString()) : v.asDouble(); }

inline double duration(const std::string& path) {
    Json::Value p = probe(path);
    return p["format"].isMember("duration") ? num(p["format"]["duration"]) : -1;
}

// Length of the first audio stream as decoded (gapless trimming applied), in seconds.
inline double decodedSeconds(const std::string& path) {
    std::string out = runCommand("ffmpeg -hide_banner -loglevel error -nostdin -i " + q(path) +
                          " -map 0:a:0 -ac 1 -ar 48000 -f s16le - 2>/dev/null | wc -c");
    return std::stod(out.empty() ? "0" : out) / 2.0 / 48000.0;
}

// Packets per stream index: (dts, pts, duration) in the stream's time base, "N/A" as INT64_MIN.
struct Packet {
    long long dts, pts, duration;
};
inline std::map<int, std::vector<Packet>> packets(const std::string& path) {
    std::map<int, std::vector<Packet>> r;
    std::string out = runCommand("ffprobe -v error -show_entries packet=stream_index,dts,pts,duration -of csv=p=0 " + q(path));
    std::istringstream in(out);
    std::string line;
    auto val = [](const std::string& s) -> long long {
        return (s.empty() || s == "N/A") ? INT64_MIN : std::stoll(s);
    };
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string x;
        while (std::getline(ls, x, ',')) f.push_back(x);
        if (f.size() < 4) continue;
        // csv order follows the section's field order: stream_index, pts, dts, duration
        r[std::stoi(f[0])].push_back(Packet{val(f[2]), val(f[1]), val(f[3])});
    }
    return r;
}

// Presentation times (seconds) of one stream's packets, in file order ("v:0", "a:0").
inline std::vector<double> ptsTimes(const std::string& path, const std::string& stream) {
    std::vector<double> r;
    std::istringstream in(runCommand("ffprobe -v error -select_streams " + stream +
                              " -show_entries packet=pts_time -of csv=p=0 " + q(path)));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line != "N/A") r.push_back(std::stod(line));
    return r;
}

// Seconds from the earliest packet to the latest packet end over all streams.
inline double packetSpan(const std::string& path) {
    std::string out = runCommand("ffprobe -v error -show_entries packet=stream_index,pts_time,duration_time -of csv=p=0 " + q(path));
    std::istringstream in(out);
    std::string line;
    double lo = 1e18, hi = -1e18;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string x;
        while (std::getline(ls, x, ',')) f.push_back(x);
        if (f.size() < 3 || f[1] == "N/A") continue;
        double pts = std::stod(f[1]), dur = f[2] == "N/A" ? 0 : std::stod(f[2]);
        lo = std::min(lo, pts);
        hi = std::max(hi, pts + dur);
    }
    return hi > lo ? hi - lo : 0;
}

inline bool strictlyIncreasingDts(const std::vector<Packet>& ps) {
    for (size_t i = 1; i < ps.size(); ++i)
        if (ps[i].dts == INT64_MIN || ps[i].dts <= ps[i - 1].dts) return false;
    return true;
}

// MD5 of the packets of one stream, copied as they are.
inline std::string streamMd5(const std::string& path, const std::string& map) {
    return runCommand("ffmpeg -hide_banner -loglevel error -nostdin -i " + q(path) + " -map " + map +
               " -c copy -f md5 - 2>/dev/null");
}

inline std::string fileMd5(const std::string& path) {
    return runCommand("md5sum " + q(path) + " | cut -d' ' -f1");
}

using ftest::exists;

inline void copyFile(const std::string& from, const std::string& to) {
    boost::filesystem::copy_file(from, to, boost::filesystem::copy_options::overwrite_existing);
}

// The shared callback recorder (every callback registered), and counts over it.
inline ftest::CallbackRecorder& rec() { return ftest::CallbackRecorder::install(); }
// Matches convert progress events of this kind.
inline std::function<bool(const ftest::CallbackEvent&)> ofConvertKind(int kind) {
    return [kind](const ftest::CallbackEvent& e) { return e.convertKind == kind; };
}
// Convert progress events of id; kind 0: of either kind.
inline int converts(int id, int kind = 0) {
    return kind == 0 ? rec().count(ftest::CallbackEvent::Convert, id)
                     : rec().count(ftest::CallbackEvent::Convert, id, ofConvertKind(kind));
}
inline int stateCount(int id, int state) {
    return rec().count(ftest::CallbackEvent::State, id,
                       [state](const ftest::CallbackEvent& e) { return e.state == state; });
}

// Standard inputs (short, so the whole set stays quick).
inline bool makeAvMp4(const std::string& out, int seconds = 4) {
    return ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                  std::to_string(seconds) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " + q(out));
}

}  // namespace mt
