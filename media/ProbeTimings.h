// ProbeTimings: the length and bit rate that FFmpeg's stream probe (avformat_find_stream_info)
// gives a file, worked out from what a join reads anyway, for a file opened without that probe.
// The probe ends by estimating the file's length and, from it, its bit rate (the file's size
// over the length):
//  - MPEG-TS: each stream lasts from its start to the end of the last packet (PES) that starts
//    in the file's last 250,000 bytes, each such packet taken as one frame long; this class
//    follows the packets as the demuxer's parsers split them (a PES is the first packet that
//    carries its position, with the packets after it that carry none).
//  - Containers with an index (MP4): the lengths the header gives.
// The file's length is then the longest stream's, or the span from the earliest start to the
// latest end, whichever is longer (unless the header gave one).
// Owner: the join reading the file (one per file). Thread: the joining thread; no locks.
#pragma once

#include <cstdint>
#include <vector>

struct AVFormatContext;
struct AVPacket;

class ProbeTimings {
public:
    // frameTicks: per stream, one video frame's length in the stream's time base as the probe
    // would take it (0: the length of the first packet of each PES, as the parser gave it).
    // input: opened, every stream's start_time known; it must outlive this object.
    ProbeTimings(const AVFormatContext* input, const std::vector<int64_t>& frameTicks);

    // Every packet av_read_frame returns, in order, before it is changed.
    void add(const AVPacket* pkt);

    // The bit rate the probe reports; -1 when these packets do not tell it (a stream with no
    // packet in the part of the file the probe reads first, which makes it read further back).
    int64_t bitRate();

private:
    struct Pes {
        int64_t pts = INT64_MIN, duration = 0, pos = -1;
        bool open = false;
    };
    struct Length {
        int64_t duration = INT64_MIN;  // the stream's length so far; INT64_MIN: none yet
        int64_t last = 0;              // the last positive candidate
    };
    void closePes(unsigned stream);

    const AVFormatContext* input_;
    bool fromPackets_;
    int64_t tailStart_ = 0;
    std::vector<int64_t> frameTicks_;
    std::vector<Pes> pes_;
    std::vector<Length> lengths_;
};
