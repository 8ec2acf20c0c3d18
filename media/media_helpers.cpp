/*
 * Independent helpers for paths, progress, sample rates and FFmpeg containers, plus DtsFromPts,
 * which alone carries state from call to call. replaceFileExtension cuts off exactly what
 * fileExtension reports, so both agree on what an extension is. DtsFromPts keeps a sorted window
 * of presentation times, so one object must see the packets of a single stream in decoding order.
 */
#include "media/media_helpers.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace media {

std::string fileExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // In "/a.b/movie" the last dot (index 2) lies before the last slash (index 4), so it belongs
    // to the folder and the name has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
    return path.substr(dot);
}

std::string replaceFileExtension(const std::string& path, const std::string& ext) {
    const std::string old = fileExtension(path);
    if (old.empty()) return path;
    return path.substr(0, path.size() - old.size()) + ext;
}

int percentOf(int64_t done, int64_t total) {
    if (total <= 0 || done <= 0) return 0;
    // Dividing as double avoids the overflow that done * 100 could cause in 64 bits. The cap comes
    // before the cast, so a huge ratio never reaches the int conversion.
    double p = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    if (p >= 100.0) return 100;
    return static_cast<int>(p);
}

int nearestSampleRate(const AVCodec* codec, int rate) {
    if (!codec || !codec->supported_samplerates || rate <= 0) return rate;
    int best = 0;
    // The list ends with a 0 entry. For 46000 and a list of 44100 and 48000 the distances are 1900
    // and 2000, so 44100 is chosen.
    for (const int* r = codec->supported_samplerates; *r; ++r) {
        if (*r == rate) return rate;
        // Closest wins; on a tie the higher rate keeps more of the signal.
        if (best == 0 || std::llabs(int64_t(*r) - rate) < std::llabs(int64_t(best) - rate) ||
            (std::llabs(int64_t(*r) - rate) == std::llabs(int64_t(best) - rate) && *r > best))
            best = *r;
    }
    return best ? best : rate;
}

bool renameOver(const std::string& from, const std::string& to) {
    boost::system::error_code ec;
    boost::filesystem::rename(from, to, ec);
    return !ec;
}

DtsFromPts::DtsFromPts(const AVStream* st)
    : delay_(std::max(0, std::min(st->codecpar->video_delay, 16))), frameTicks_(1) {
    // One frame expressed in stream ticks: 25 fps with a time base of 1/1000 gives 40. The floor
    // of 1 keeps a coarse time base from rounding it to 0, which would give the assumed earlier
    // frames equal times.
    if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
        frameTicks_ = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(st->avg_frame_rate), st->time_base));
    buf_.assign(delay_ + 1, AV_NOPTS_VALUE);
}

int64_t DtsFromPts::next(int64_t pts, int64_t duration) {
    if (pts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    const int64_t d = duration > 0 ? duration : frameTicks_;
    // Slot 0 held the time returned last, so it can be overwritten. The other slots are already
    // sorted, so one pass of swaps puts the new time in its place. With a delay of 2 and 40 ticks
    // per frame, a first time of 0 fills the window as -80, -40, 0 and returns -80; times 120 and
    // 40 then return -40 and 0.
    buf_[0] = pts;
    // Before delay packets have been seen, assume the frames before this one came evenly.
    for (int i = 1; i <= delay_ && buf_[i] == AV_NOPTS_VALUE; ++i) buf_[i] = pts + (i - delay_ - 1) * d;
    for (int i = 0; i < delay_ && buf_[i] > buf_[i + 1]; ++i) std::swap(buf_[i], buf_[i + 1]);
    return buf_[0];
}

void DtsFromPts::fillTimes(AVPacket* pkt) {
    // Called even when the packet has its own decoding time, because the window must take in this
    // presentation time for later packets to come out right.
    const int64_t implied = next(pkt->pts, pkt->duration);
    if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = implied;
    if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
    if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = pkt->pts;
}

int firstStreamIndex(const AVFormatContext* container, int mediaType) {
    for (unsigned i = 0; i < container->nb_streams; ++i)
        if (container->streams[i]->codecpar->codec_type == mediaType) return static_cast<int>(i);
    return -1;
}

bool closeOutputContext(AVFormatContext*& out, const AVOutputFormat* format) {
    if (!out) return true;
    const AVOutputFormat* fmt = format ? format : out->oformat;
    bool ok = true;
    // The file is closed before the context is freed, since the context holds the only pointer
    // used to reach it. A failed close still frees the context and only changes the result.
    if (out->pb && !(fmt->flags & AVFMT_NOFILE)) ok = avio_closep(&out->pb) >= 0;
    avformat_free_context(out);
    out = nullptr;
    return ok;
}

std::string avError(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

}  // namespace media
