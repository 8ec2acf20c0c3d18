#include "media/ProbeTimings.h"

#include <algorithm>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// How far from its end FFmpeg first reads a file for the streams' last times.
const int64_t kTailBytes = 250000;

}  // namespace

ProbeTimings::ProbeTimings(const AVFormatContext* input, const std::vector<int64_t>& frameTicks)
    : input_(input),
      fromPackets_(input->iformat && std::string(input->iformat->name) == "mpegts"),
      frameTicks_(frameTicks),
      pes_(input->nb_streams),
      lengths_(input->nb_streams) {
    frameTicks_.resize(input->nb_streams, 0);
    const int64_t size = input->pb ? avio_size(input->pb) : 0;
    tailStart_ = std::max<int64_t>(0, size - kTailBytes);
}

void ProbeTimings::add(const AVPacket* pkt) {
    if (!fromPackets_) return;
    const unsigned s = static_cast<unsigned>(pkt->stream_index);
    if (s >= pes_.size()) {
        // A stream the header did not list: its length is not followed here.
        pes_.resize(s + 1);
        lengths_.resize(s + 1);
        frameTicks_.resize(s + 1, 0);
    }
    Pes& p = pes_[s];
    // The parser gives a position only to the first packet cut from each PES.
    if (pkt->pos < 0 || (p.open && pkt->pos == p.pos)) return;
    closePes(s);
    p.open = true;
    p.pos = pkt->pos;
    p.pts = pkt->pts;
    p.duration = frameTicks_[s] > 0 ? frameTicks_[s] : pkt->duration;
}

void ProbeTimings::closePes(unsigned s) {
    Pes& p = pes_[s];
    if (!p.open) return;
    p.open = false;
    if (p.pos < tailStart_ || p.pts == AV_NOPTS_VALUE || s >= input_->nb_streams) return;
    const AVStream* st = input_->streams[s];
    if (st->start_time == AV_NOPTS_VALUE) return;
    const int64_t d = p.pts + p.duration - st->start_time;
    if (d <= 0) return;
    Length& l = lengths_[s];
    // As the probe does: the first candidate, then only longer ones near the one before.
    const int64_t minute = 60LL * st->time_base.den / std::max(1, st->time_base.num);
    if (l.duration == INT64_MIN || l.last <= 0 || (l.duration < d && std::llabs(d - l.last) < minute))
        l.duration = d;
    l.last = d;
}

int64_t ProbeTimings::bitRate() {
    std::vector<int64_t> durations(input_->nb_streams, AV_NOPTS_VALUE);
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        const AVStream* st = input_->streams[i];
        if (!fromPackets_) {
            durations[i] = st->duration;
            continue;
        }
        if (i < pes_.size()) closePes(i);
        if (i < lengths_.size() && lengths_[i].duration != INT64_MIN) durations[i] = lengths_[i].duration;
        const int t = st->codecpar->codec_type;
        // The probe would read further back for this stream (or the stream is unknown here).
        if (durations[i] == AV_NOPTS_VALUE && (t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_VIDEO)) return -1;
    }
    if (fromPackets_ && pes_.size() > input_->nb_streams) return -1;
    if (!fromPackets_) {
        bool any = input_->duration != AV_NOPTS_VALUE;
        for (int64_t d : durations) any = any || d != AV_NOPTS_VALUE;
        if (!any) return -1;  // the probe would guess the length from the bit rates it decoded
    }

    // The file's start, end and length, as FFmpeg sums up its streams.
    int64_t start = INT64_MAX, end = INT64_MIN, length = INT64_MIN;
    const auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        const AVStream* st = input_->streams[i];
        const int t = st->codecpar->codec_type;
        if (t == AVMEDIA_TYPE_SUBTITLE || t == AVMEDIA_TYPE_DATA) return -1;  // not summed up here
        if (st->start_time != AV_NOPTS_VALUE && st->time_base.den) {
            const int64_t s1 = av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q);
            start = std::min(start, s1);
            int64_t e1 = av_rescale_q_rnd(durations[i], st->time_base, AV_TIME_BASE_Q, rnd);
            if (e1 != AV_NOPTS_VALUE && (e1 > 0 ? s1 <= INT64_MAX - e1 : s1 >= INT64_MIN - e1)) {
                e1 += s1;
                end = std::max(end, e1);
            }
        }
        if (durations[i] != AV_NOPTS_VALUE)
            length = std::max(length, av_rescale_q(durations[i], st->time_base, AV_TIME_BASE_Q));
    }
    if (start != INT64_MAX && end != INT64_MIN && end >= start &&
        static_cast<uint64_t>(end) - static_cast<uint64_t>(start) <= INT64_MAX)
        length = std::max(length, end - start);
    int64_t fileLength = input_->duration;
    if (fileLength == AV_NOPTS_VALUE && length != INT64_MIN && length > 0) fileLength = length;
    int64_t rate = input_->bit_rate;
    const int64_t size = input_->pb ? avio_size(input_->pb) : 0;
    if (size > 0 && fileLength > 0 && fileLength != AV_NOPTS_VALUE) {
        const double bits = static_cast<double>(size) * 8.0 * AV_TIME_BASE / static_cast<double>(fileLength);
        if (bits >= 0 && bits <= static_cast<double>(INT64_MAX)) rate = static_cast<int64_t>(bits);
    }
    return rate;
}
