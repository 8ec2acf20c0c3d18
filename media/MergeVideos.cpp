#include "media/MergeVideos.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

#include "global/common/helper/file_ops.h"
#include "media/ConcatFilesIo.h"
#include "media/ProbeTimings.h"
#include "media/media_helpers.h"

// A later file opened without the stream probe: the packets read ahead until every stream had
// its start, and what the probe would have given as the file's bit rate.
struct UnprobedInput {
    std::deque<AVPacket*> ahead;
    std::unique_ptr<ProbeTimings> timings;
    ~UnprobedInput() { clear(); }
    void clear() {
        for (AVPacket*& p : ahead) av_packet_free(&p);
        ahead.clear();
        timings.reset();
    }
};

namespace {

const AVRational kMicros = {1, AV_TIME_BASE};
const size_t kMaxTestInputs = 120;
// Bounds of an unprobed file's read-ahead: well inside what the stream probe reads (5 MB, and
// 5 s of a stream), so that every stream the probe would find is found.
const size_t kAheadBytes = 1 << 20;
const int64_t kAheadMicros = AV_TIME_BASE;

bool joinable(AVMediaType t) {
    return t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_VIDEO || t == AVMEDIA_TYPE_SUBTITLE;
}

// The output stream of each input stream: the k-th stream of a type goes where the first
// file's k-th stream of that type went; -1 when the output has no such stream.
std::vector<int> mapStreams(const MergeInfo& info, const AVFormatContext* input) {
    std::vector<int> map(input->nb_streams, -1);
    std::map<int, size_t> seen;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const int t = input->streams[i]->codecpar->codec_type;
        const size_t k = seen[t]++;
        auto slots = info.typeOutputs.find(t);
        if (slots != info.typeOutputs.end() && k < slots->second.size()) map[i] = slots->second[k];
    }
    return map;
}

// Codecs whose packets an unprobed open splits and times as the probe does: their parsers
// need nothing the probe would have decoded (an AAC frame's length is checked separately).
// In MP4 a packet without a length (the last) is timed from the decoder's frame size: only
// AAC's is known there (from the first file, for the same configuration).
bool unprobedCodec(int id, bool ts) {
    switch (id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_AAC:
        return true;
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AC3:
        return ts;
    default:
        return false;
    }
}

// The codec of a later file's stream as its header names it, for the first file's probed
// codec: MPEG-TS names every MPEG audio layer 3 until the parser sees the frames.
bool sameCodec(int later, int first, bool ts) {
    if (later == first) return true;
    return ts && later == AV_CODEC_ID_MP3 && (first == AV_CODEC_ID_MP2 || first == AV_CODEC_ID_MP1);
}

// An MPEG audio frame of the layer the first file's codec names.
bool mpegAudioFrameOf(const AVPacket* pkt, int codec) {
    if (pkt->size < 4 || pkt->data[0] != 0xFF || (pkt->data[1] & 0xE0) != 0xE0) return false;
    const int layer = 4 - ((pkt->data[1] >> 1) & 0x03);
    return (codec == AV_CODEC_ID_MP1 && layer == 1) || (codec == AV_CODEC_ID_MP2 && layer == 2) ||
           (codec == AV_CODEC_ID_MP3 && layer == 3);
}

bool sameExtradata(const AVCodecParameters* a, const AVCodecParameters* b) {
    return a->extradata_size == b->extradata_size &&
           (a->extradata_size == 0 || std::equal(a->extradata, a->extradata + a->extradata_size, b->extradata));
}

// An ADTS frame whose samples last as long as a frame of the first file's AAC stream (its
// frame size over its sample rate, as the decoder reported them: HE-AAC doubles both).
bool adtsFrameLike(const AVPacket* pkt, const AVCodecParameters* first) {
    static const int kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                   16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    if (pkt->size < 7 || first->frame_size <= 0 || first->sample_rate <= 0) return false;
    const uint8_t* h = pkt->data;
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return false;
    const int rate = kRates[(h[2] >> 2) & 0x0F];
    const int blocks = h[6] & 0x03;
    return rate > 0 && blocks == 0 &&
           int64_t(first->frame_size) * rate == int64_t(1024) * first->sample_rate;
}

// Three MPEG-TS sync bytes in a row at the start: a forced TS demuxer would otherwise hunt
// through another container's bytes (and say so).
bool startsLikeTs(const std::string& path) {
    unsigned char head[2 * 188 + 1];
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return n == sizeof head && head[0] == 0x47 && head[188] == 0x47 && head[376] == 0x47;
}

// A file name without an extension ("movie", ".movie"): nothing to guess a container from.
bool lacksExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    return dot == std::string::npos || dot <= nameAt;
}

std::vector<std::string> commaList(const char* text) {
    std::vector<std::string> items;
    const std::string list = text ? text : "";
    for (size_t at = 0; at < list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        items.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return items;
}

// The muxer for the container an input was read from (MP4 for the MP4 family); null when
// FFmpeg writes no such container.
const AVOutputFormat* outputFormatLike(const AVInputFormat* in) {
    if (!in) return nullptr;
    if (av_match_name("mp4", in->name)) return av_guess_format("mp4", nullptr, nullptr);
    for (const std::string& name : commaList(in->name))
        if (const AVOutputFormat* f = av_guess_format(name.c_str(), nullptr, nullptr)) return f;
    // Raw streams ("aac") are written by a muxer named after their extension ("adts").
    for (const std::string& ext : commaList(in->extensions))
        if (const AVOutputFormat* f = av_guess_format(nullptr, ("x." + ext).c_str(), nullptr)) return f;
    return nullptr;
}


// A later file's streams, as its header lists them, against the first file's: the same kinds,
// codecs the unprobed open handles, and what the probe would have decoded filled in from the
// first file. False: the file needs the full probe.
bool takeFirstFileParameters(AVFormatContext* in, const MergeInfo& layout, bool ts) {
    const unsigned n = in->nb_streams;
    if (n == 0 || n != layout.firstStreams.size() || in->nb_programs > 1) return false;
    for (unsigned i = 0; i < n; ++i) {
        AVCodecParameters* p = in->streams[i]->codecpar;
        const AVCodecParameters* first = layout.firstStreams[i];
        if (p->codec_type != first->codec_type || !sameCodec(p->codec_id, first->codec_id, ts) ||
            !unprobedCodec(first->codec_id, ts))
            return false;
        if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
            // What decoding a frame would have told: packets without a length get one from
            // these. The first file's, for the same configuration (MP4: the same decoder
            // configuration; MPEG-TS: checked against the first frame's header later).
            if (p->codec_id == AV_CODEC_ID_AAC && (ts ? p->sample_rate <= 0 : true)) {
                if (!ts && !sameExtradata(p, first)) return false;
                p->sample_rate = first->sample_rate;
                p->frame_size = first->frame_size;
                if (p->ch_layout.nb_channels <= 0 && av_channel_layout_copy(&p->ch_layout, &first->ch_layout) < 0)
                    return false;
            }
        } else if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (p->width <= 0 || p->height <= 0) {
                p->width = first->width;
                p->height = first->height;
            }
            if (p->format < 0) p->format = first->format;
            if (p->video_delay <= 0) p->video_delay = first->video_delay;
        } else {
            return false;
        }
    }
    return true;
}

// Reads packets into unprobed.ahead until every stream has its start (an index gives them all
// at once); firstTicks gets each stream's first packet's length. False where what is read
// shows that the probe would have settled something otherwise.
bool readUntilEveryStreamStarts(AVFormatContext* in, const MergeInfo& layout, bool ts, UnprobedInput& unprobed,
                                std::vector<int64_t>& firstTicks) {
    const unsigned n = in->nb_streams;
    firstTicks.assign(n, 0);
    std::vector<bool> seen(n, false);
    size_t bytes = 0;
    auto allStarted = [&] {
        for (unsigned i = 0; i < n; ++i)
            if (in->streams[i]->start_time == AV_NOPTS_VALUE) return false;
        return true;
    };
    while (!allStarted()) {
        if (!ts) return false;
        AVPacket* pkt = av_packet_alloc();
        if (!pkt) return false;
        unprobed.ahead.push_back(pkt);
        if (av_read_frame(in, pkt) < 0 || in->nb_streams != n) return false;
        const AVStream* st = in->streams[pkt->stream_index];
        const bool oneTime = (pkt->pts == AV_NOPTS_VALUE) != (pkt->dts == AV_NOPTS_VALUE);
        // A packet ahead of its stream's first time stamp, or one whose times or length the
        // probe's decoding would have settled: the probe's way is taken.
        if (st->start_time == AV_NOPTS_VALUE || pkt->duration <= 0 || oneTime) return false;
        const unsigned s = static_cast<unsigned>(pkt->stream_index);
        if (!seen[s]) {
            seen[s] = true;
            firstTicks[s] = pkt->duration;
            const AVCodecParameters* first = layout.firstStreams[s];
            if (first->codec_id == AV_CODEC_ID_AAC && !adtsFrameLike(pkt, first)) return false;
            if (st->codecpar->codec_id != first->codec_id && !mpegAudioFrameOf(pkt, first->codec_id)) return false;
        }
        bytes += static_cast<size_t>(pkt->size);
        if (bytes > kAheadBytes) return false;
        if (pkt->dts != AV_NOPTS_VALUE &&
            av_rescale_q(pkt->dts - st->start_time, st->time_base, kMicros) > kAheadMicros)
            return false;
    }
    return true;
}

// The probe times a video packet of a PES as one frame at the stream's r_frame_rate: the
// first file's, where this file's frames last as long as the first file's did (0: the
// packet's own length).
std::vector<int64_t> probeFrameTicks(const AVFormatContext* in, const MergeInfo& layout,
                                     const std::vector<int64_t>& firstTicks) {
    const unsigned n = in->nb_streams;
    std::vector<int64_t> frameTicks(n, 0);
    for (unsigned i = 0; i < n; ++i) {
        const AVStream* st = in->streams[i];
        const int num = layout.firstFrameRate[2 * i], den = layout.firstFrameRate[2 * i + 1];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || num <= 0 || den <= 0) continue;
        if (i >= firstTicks.size() || firstTicks[i] <= 0 || firstTicks[i] != layout.firstFrameTicks[i]) continue;
        frameTicks[i] = av_rescale_rnd(1, int64_t(den) * st->time_base.den, int64_t(num) * st->time_base.num,
                                       AV_ROUND_DOWN);
    }
    return frameTicks;
}

// Input stream -> output stream, by media type and order within the type. (A demuxer may add
// streams while it reads: the map then grows.)
class StreamRoutes {
public:
    StreamRoutes(const MergeInfo& info, const AVFormatContext* input) : info_(info), input_(input) {}
    int outFor(int inIndex) {
        if (inIndex < 0 || inIndex >= static_cast<int>(input_->nb_streams)) return -1;
        if (inIndex >= static_cast<int>(map_.size())) map_ = mapStreams(info_, input_);
        return map_[inIndex];
    }

private:
    const MergeInfo& info_;
    const AVFormatContext* input_;
    std::vector<int> map_;
};

// The file's common start, microseconds: the earliest start among the streams that are copied.
int64_t commonStartUs(const AVFormatContext* input, StreamRoutes& routes) {
    int64_t startUs = AV_NOPTS_VALUE;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        if (routes.outFor(static_cast<int>(i)) < 0 || st->start_time == AV_NOPTS_VALUE) continue;
        const int64_t s = av_rescale_q(st->start_time, st->time_base, kMicros);
        if (startUs == AV_NOPTS_VALUE || s < startUs) startUs = s;
    }
    if (startUs == AV_NOPTS_VALUE) startUs = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
    return startUs;
}

// The file's shift, microseconds: the smallest one that lets every stream go on where it ended
// (continuous segments keep their own spacing; separately made files follow the longest
// stream). 0 for the output's first file.
int64_t shiftToFollow(const MergeInfo& info, const AVFormatContext* input, StreamRoutes& routes, int64_t startUs) {
    bool anyData = false, anyCandidate = false;
    int64_t offset = 0, maxEnd = 0;
    for (int64_t e : info.outEndUs) {
        if (e == AV_NOPTS_VALUE) continue;
        maxEnd = anyData ? std::max(maxEnd, e) : e;
        anyData = true;
    }
    if (!anyData) return 0;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const int o = routes.outFor(static_cast<int>(i));
        const AVStream* st = input->streams[i];
        if (o < 0 || info.outEndUs[o] == AV_NOPTS_VALUE || st->start_time == AV_NOPTS_VALUE) continue;
        const int64_t rel = av_rescale_q(st->start_time, st->time_base, kMicros) - startUs;
        const int64_t candidate = info.outEndUs[o] - rel;
        offset = anyCandidate ? std::max(offset, candidate) : candidate;
        anyCandidate = true;
    }
    if (!anyCandidate) offset = maxEnd;
    return offset < 0 ? 0 : offset;
}

// The file's next packet: those read ahead by an unprobed open first, then the demuxer's.
// Each is noted for the bit rate of an unprobed file, and the first file's first packet
// lengths are kept for the later files.
bool nextPacket(MergeInfo& info, AVFormatContext* input, UnprobedInput* unprobed, AVPacket* pkt) {
    if (unprobed && !unprobed->ahead.empty()) {
        AVPacket* ahead = unprobed->ahead.front();
        unprobed->ahead.pop_front();
        av_packet_move_ref(pkt, ahead);
        av_packet_free(&ahead);
    } else if (av_read_frame(input, pkt) < 0) {
        return false;
    }
    if (unprobed && unprobed->timings) unprobed->timings->add(pkt);
    if (!info.firstCopied && static_cast<size_t>(pkt->stream_index) < info.firstFrameTicks.size() &&
        info.firstFrameTicks[pkt->stream_index] == 0 && pkt->duration > 0)
        info.firstFrameTicks[pkt->stream_index] = pkt->duration;
    return true;
}

// Moves a packet of input stream `in` to output stream o: its times relative to the file's
// start, shifted by info.timeOffset, in the output's time base; notes where the output stream
// now ends.
void retimeForOutput(MergeInfo& info, const AVStream* in, int o, int64_t startUs, AVPacket* pkt) {
    const auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    const AVStream* out = info.output->streams[o];
    const int64_t offset = info.timeOffset;
    const int64_t startIn = av_rescale_q(startUs, kMicros, in->time_base);
    const int64_t relPts = pkt->pts - startIn;
    const int64_t relDts = pkt->dts - startIn;
    const int64_t dur = pkt->duration > 0 ? pkt->duration : 0;
    const int64_t end = av_rescale_q(std::max(relPts, relDts) + dur, in->time_base, kMicros) + offset;
    if (info.outEndUs[o] == AV_NOPTS_VALUE || end > info.outEndUs[o]) info.outEndUs[o] = end;
    const int64_t shift = av_rescale_q(offset, kMicros, out->time_base);
    pkt->pts = av_rescale_q_rnd(relPts, in->time_base, out->time_base, rnd) + shift;
    pkt->dts = av_rescale_q_rnd(relDts, in->time_base, out->time_base, rnd) + shift;
    pkt->duration = av_rescale_q(pkt->duration, in->time_base, out->time_base);
    // Rounding at a file boundary must not make a stream's dts go back.
    if (info.outLastDts[o] != AV_NOPTS_VALUE && pkt->dts <= info.outLastDts[o]) {
        const int64_t d = info.outLastDts[o] + 1 - pkt->dts;
        pkt->dts += d;
        pkt->pts += d;
    }
    info.outLastDts[o] = pkt->dts;
    pkt->pos = -1;
    pkt->stream_index = o;
}

// Hands a retimed packet to the output's interleaver (a failure is counted) and releases it.
void writePacket(MergeInfo& info, AVPacket* pkt, bool print) {
    if (print)
        std::printf("dts: %" PRId64 ", pts: %" PRId64 ", duration: %" PRId64, pkt->dts, pkt->pts, pkt->duration);
    if (av_interleaved_write_frame(info.output, pkt) < 0) {
        std::printf("Error muxing packet\n");
        ++info.writeErrors;
    }
    av_packet_unref(pkt);
}

}  // namespace

MergeInfo::~MergeInfo() {
    media::closeOutputContext(output);
    clearFirstStreams();
}

void MergeInfo::clearFirstStreams() {
    for (AVCodecParameters*& p : firstStreams) avcodec_parameters_free(&p);
    firstStreams.clear();
    firstFrameRate.clear();
    firstFrameTicks.clear();
    firstCopied = false;
}

bool MergeInfo::closeOutput() {
    if (!output) return true;
    bool ok = true;
    if (headerWritten) ok = av_write_trailer(output) == 0;
    ok = media::closeOutputContext(output) && ok;
    headerWritten = false;
    return ok && writeErrors == 0;
}

MergeVideos::MergeVideos(int ownerTaskId, const std::string& outputPath, int flags)
    : BaseMedia(ownerTaskId), flags_(flags), outputPath_(outputPath) {}

MergeVideos::~MergeVideos() {
    common::helper::xlock_guard g(queueLock_);
    queueCv_.notify_all();
}

void MergeVideos::stop() {
    common::helper::xlock_guard g(queueLock_);
    queueStop_ = true;
    queueCv_.notify_all();
}

bool MergeVideos::setCancel(bool value) {
    cancel_ = value;
    if (!value) {
        common::helper::xlock_guard g(queueLock_);
        queueStop_ = false;
    }
    return value;
}

void MergeVideos::addFile(const std::string& path) {
    common::helper::xlock_guard g(queueLock_);
    queue_.push_back(path);
    queueCv_.notify_one();
}

bool MergeVideos::popFile(std::string& name) {
    common::helper::xlock_guard g(queueLock_);
    while (queue_.empty() && !queueStop_) queueCv_.wait(queueLock_);
    if (queue_.empty()) return false;
    name = queue_.front();
    queue_.pop_front();
    return true;
}

std::string MergeVideos::outputNameFor(const std::string& path, bool hasVideo,
                                       bool firstAudioIsAac, int flags) {
    if (hasVideo) return (flags & 2) ? path : media::replaceFileExtension(path, ".mp4");
    return firstAudioIsAac ? path + ".aac" : path;
}

bool MergeVideos::openInput(AVFormatContext** input, const std::string& path, const MergeInfo* layout,
                            ConcatFilesIo* io, UnprobedInput* unprobed) {
    AVFormatContext* in = nullptr;
    const bool lean = !io && layout && !fullProbeAlways_;
    bool probed = true;
    if (lean && unprobed && openUnprobed(&in, path, *layout, *unprobed)) {
        probed = false;
    } else {
        if (io) {
            in = avformat_alloc_context();
            if (!in || !io->open()) {
                avformat_free_context(in);
                ++openFailures_;
                std::printf("can not open the first input context!\n");
                return false;
            }
            in->pb = io->context();
        }
        if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) {
            ++openFailures_;
            std::printf("can not open the first input context!\n");
            return false;
        }
        if (avformat_find_stream_info(in, nullptr) < 0) {
            ++openFailures_;
            std::printf("can not find the first input stream info!\n");
            avformat_close_input(&in);
            return false;
        }
    }
    if (probed) noteBitRate(in->bit_rate);
    openFailures_ = 0;
    *input = in;
    return true;
}

void MergeVideos::noteBitRate(int64_t r) {
    lastBitRate_ = r;
    if (stableRateCount_ < 5 && r != maxBitRate_) {
        stableRateCount_ = 0;
        if (r > maxBitRate_) maxBitRate_ = r;
    }
    if (r == maxBitRate_) ++stableRateCount_;
}

void MergeVideos::noteUnprobedBitRate(const std::string& path, UnprobedInput& unprobed) {
    int64_t r = unprobed.timings ? unprobed.timings->bitRate() : -1;
    if (r < 0) {
        // The probe would have read more of the file than the packets tell: ask it.
        AVFormatContext* in = nullptr;
        if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) >= 0) {
            if (avformat_find_stream_info(in, nullptr) >= 0) r = in->bit_rate;
            avformat_close_input(&in);
        }
        if (r < 0) r = 0;
    }
    unprobed.clear();
    noteBitRate(r);
}

bool MergeVideos::openUnprobed(AVFormatContext** input, const std::string& path, const MergeInfo& layout,
                               UnprobedInput& unprobed) {
    unprobed.clear();
    if (!layout.firstFormat || !layout.firstCopied) return false;
    const std::string container = layout.firstFormat->name;
    const bool ts = container == "mpegts";
    if (!ts && container != "mov,mp4,m4a,3gp,3g2,mj2") return false;
    if (ts && !startsLikeTs(path)) return false;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), layout.firstFormat, nullptr) < 0) return false;
    std::vector<int64_t> firstTicks;
    if (!takeFirstFileParameters(in, layout, ts) || !readUntilEveryStreamStarts(in, layout, ts, unprobed, firstTicks)) {
        unprobed.clear();
        avformat_close_input(&in);
        return false;
    }
    unprobed.timings.reset(new ProbeTimings(in, probeFrameTicks(in, layout, firstTicks)));
    ++unprobedCount_;
    *input = in;
    return true;
}

bool MergeVideos::createOutput(MergeInfo& info, AVFormatContext* input, const std::string& path,
                               bool keepName) {
    if (maxBitRate_ < 0) maxBitRate_ = input->bit_rate;
    const bool hasVideo = media::firstStreamIndex(input, AVMEDIA_TYPE_VIDEO) >= 0;
    const int firstAudio = media::firstStreamIndex(input, AVMEDIA_TYPE_AUDIO);
    const bool allStreams = hasVideo || keepName;
    if (!allStreams && firstAudio < 0) {
        std::fprintf(stderr, "no audio or video stream to join\n");
        return false;
    }
    if (keepName) {
        actualOutput_ = path;
    } else {
        const bool aac = firstAudio >= 0 &&
                         input->streams[firstAudio]->codecpar->codec_id == AV_CODEC_ID_AAC;
        actualOutput_ = outputNameFor(path, hasVideo, aac, flags_);
    }
    // A name without an extension names no container: the input's is kept.
    const AVOutputFormat* format = lacksExtension(actualOutput_) ? outputFormatLike(input->iformat) : nullptr;
    avformat_alloc_output_context2(&info.output, format, nullptr, actualOutput_.c_str());
    if (!info.output) {
        std::printf("can not alloc context for output!\n");
        return false;
    }
    info.typeOutputs.clear();
    info.firstFormat = input->iformat;
    info.clearFirstStreams();
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVCodecParameters* p = avcodec_parameters_alloc();
        if (!p || avcodec_parameters_copy(p, input->streams[i]->codecpar) < 0) {
            avcodec_parameters_free(&p);
            info.clearFirstStreams();
            info.firstFormat = nullptr;  // later files: the full probe
            break;
        }
        info.firstStreams.push_back(p);
        info.firstFrameRate.push_back(input->streams[i]->r_frame_rate.num);
        info.firstFrameRate.push_back(input->streams[i]->r_frame_rate.den);
    }
    info.firstFrameTicks.assign(info.firstStreams.size(), 0);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* src = input->streams[i];
        const AVMediaType t = src->codecpar->codec_type;
        if (!joinable(t)) continue;
        std::vector<int>& slots = info.typeOutputs[t];
        slots.push_back(-1);
        if (!allStreams && static_cast<int>(i) != firstAudio) continue;
        // A stream this container cannot carry is left out rather than failing the join.
        if (avformat_query_codec(info.output->oformat, src->codecpar->codec_id,
                                 FF_COMPLIANCE_NORMAL) == 0) {
            std::fprintf(stderr, "stream %u (%s) cannot be stored in %s: left out\n", i,
                         avcodec_get_name(src->codecpar->codec_id), actualOutput_.c_str());
            continue;
        }
        AVStream* dst = avformat_new_stream(info.output, nullptr);
        if (!dst) {
            std::fprintf(stderr, "Failed allocating output stream\n");
            return false;
        }
        if (avcodec_parameters_copy(dst->codecpar, src->codecpar) < 0) {
            std::fprintf(stderr, "Failed to copy codec parameters\n");
            return false;
        }
        dst->codecpar->codec_tag = 0;
        dst->time_base = src->time_base;
        slots.back() = dst->index;
        if (t == AVMEDIA_TYPE_VIDEO) info.videoOutIndex = dst->index;
        if (t == AVMEDIA_TYPE_AUDIO) info.audioOutIndex = dst->index;
        if (t == AVMEDIA_TYPE_SUBTITLE) info.subtitleOutIndex = dst->index;
    }
    info.outEndUs.assign(info.output->nb_streams, AV_NOPTS_VALUE);
    info.outLastDts.assign(info.output->nb_streams, AV_NOPTS_VALUE);
    av_dump_format(info.output, 0, actualOutput_.c_str(), 1);
    if (!(info.output->oformat->flags & AVFMT_NOFILE)) {
        const int opened = avio_open(&info.output->pb, actualOutput_.c_str(), AVIO_FLAG_WRITE);
        if (opened < 0) {
            std::fprintf(stderr, "Could not open output file '%s': %s\n", actualOutput_.c_str(),
                         media::avError(opened).c_str());
            return false;
        }
    }
    if (avformat_write_header(info.output, nullptr) < 0) {
        std::fprintf(stderr, "Error occurred when opening output file\n");
        return false;
    }
    info.headerWritten = true;
    return true;
}

void MergeVideos::dropOutput(MergeInfo& info) {
    const bool opened = info.output && info.output->pb;
    media::closeOutputContext(info.output);
    info.headerWritten = false;
    if (opened) common::helper::file_ops::deletefile(actualOutput_);
}

void MergeVideos::copyPackets(MergeInfo& info, AVFormatContext* input, bool print, UnprobedInput* unprobed) {
    StreamRoutes routes(info, input);
    const int64_t startUs = commonStartUs(input, routes);
    info.timeOffset = shiftToFollow(info, input, routes, startUs);
    std::vector<media::DtsFromPts> impliedDts;
    impliedDts.reserve(input->nb_streams);
    for (unsigned i = 0; i < input->nb_streams; ++i) impliedDts.emplace_back(input->streams[i]);
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return;
    while (nextPacket(info, input, unprobed, pkt)) {
        const int o = routes.outFor(pkt->stream_index);
        // Packets of streams the output does not take, or without any time stamp, are dropped.
        if (o < 0 || (pkt->pts == AV_NOPTS_VALUE && pkt->dts == AV_NOPTS_VALUE)) {
            av_packet_unref(pkt);
            continue;
        }
        // A packet without a decoding time (Matroska's first B-frame packets) gets the one
        // its presentation times imply; copying the presentation time would go backwards.
        // (A demuxer may add streams while it reads.)
        while (impliedDts.size() <= static_cast<size_t>(pkt->stream_index))
            impliedDts.emplace_back(input->streams[impliedDts.size()]);
        impliedDts[pkt->stream_index].fillTimes(pkt);
        retimeForOutput(info, input->streams[pkt->stream_index], o, startUs, pkt);
        writePacket(info, pkt, print);
    }
    av_packet_free(&pkt);
    info.firstCopied = true;
}

bool MergeVideos::appendFile(const std::string& path) { return appendInput(path, nullptr); }

bool MergeVideos::appendFile(const std::vector<std::string>& parts) {
    if (parts.empty()) return false;
    if (parts.size() == 1) return appendFile(parts[0]);
    ConcatFilesIo io(parts);
    // Named after its first part: the container probe may look at the extension.
    return appendInput(parts[0], &io);
}

bool MergeVideos::appendInput(const std::string& name, ConcatFilesIo* io) {
    if (!info_) info_ = boost::make_shared<MergeInfo>(workingFolder_ + "info.rec");
    AVFormatContext* in = nullptr;
    UnprobedInput unprobed;
    if (!openInput(&in, name, info_->mergedCount > 0 ? info_.get() : nullptr, io, &unprobed)) return false;
    if (info_->mergedCount == 0) {
        if (!createOutput(*info_, in, outputPath_)) {
            dropOutput(*info_);
            avformat_close_input(&in);
            info_.reset();
            maxBitRate_ = -1;
            return false;
        }
    }
    copyPackets(*info_, in, false, &unprobed);
    if (unprobed.timings) noteUnprobedBitRate(name, unprobed);
    avformat_close_input(&in);
    ++info_->mergedCount;
    return true;
}

void MergeVideos::finish(int) {
    if (!info_) return;
    const bool ok = info_->closeOutput();
    succeeded_ = ok && info_->mergedCount > 0;
    info_.reset();
    if ((flags_ & 1) && !actualOutput_.empty() && actualOutput_ != outputPath_)
        common::helper::file_ops::renamefile(actualOutput_, outputPath_);
}

bool MergeVideos::hasMerged() const { return info_ && info_->mergedCount > 0 && maxBitRate_ > 0; }

void MergeVideos::run() {
    if (running_.exchange(true)) return;
    MergeInfo local("info.rec");
    int count = 0;
    while (running_) {
        std::string name;
        if (!popFile(name) || name.empty() || cancel_ || abort_) break;
        AVFormatContext* in = nullptr;
        UnprobedInput unprobed;
        if (!openInput(&in, name, count > 0 ? &local : nullptr, nullptr, &unprobed)) continue;
        if (count == 0 && !createOutput(local, in, outputPath_)) {
            avformat_close_input(&in);
            dropOutput(local);
            break;
        }
        copyPackets(local, in, false, &unprobed);
        if (unprobed.timings) noteUnprobedBitRate(name, unprobed);
        avformat_close_input(&in);
        ++count;
    }
    const bool ok = local.closeOutput();
    succeeded_ = ok && count > 0;
    running_ = false;
    if (!cancel_ && !abort_) invokeCallback();
}

void MergeVideos::testMerge() {
    std::vector<AVFormatContext*> inputs;
    std::string name;
    while (popFile(name)) {
        if (cancel_ || abort_) break;
        if (inputs.size() >= kMaxTestInputs) {
            std::printf("more than %zu inputs: %s left out\n", kMaxTestInputs, name.c_str());
            continue;
        }
        AVFormatContext* in = nullptr;
        if (avformat_open_input(&in, name.c_str(), nullptr, nullptr) < 0) {
            std::printf("Could not open input file.%s", name.c_str());
            continue;
        }
        if (avformat_find_stream_info(in, nullptr) < 0) {
            std::printf("Failed to retrieve input stream information");
            avformat_close_input(&in);
            continue;
        }
        inputs.push_back(in);
    }
    auto closeInputs = [&] {
        for (AVFormatContext*& in : inputs) avformat_close_input(&in);
        inputs.clear();
    };
    if (inputs.empty()) return;  // nothing to join: no output is made
    MergeInfo local("info.rec");
    if (!createOutput(local, inputs[0], outputPath_, true)) {
        dropOutput(local);
        closeInputs();
        return;
    }
    for (size_t k = 0; k < inputs.size(); ++k) {
        copyPackets(local, inputs[k], true);
        std::printf("ifmt: %d\n", static_cast<int>(k + 1));
    }
    succeeded_ = local.closeOutput();
    closeInputs();
}
