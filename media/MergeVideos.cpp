#include "media/MergeVideos.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

#include "global/common/helper/file_ops.h"
#include "media/ConcatFilesIo.h"
#include "media/media_helpers.h"

namespace {

const AVRational kMicros = {1, AV_TIME_BASE};
const size_t kMaxTestInputs = 120;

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

// Containers that store the decoding and presentation time of every packet: their packets and
// timings do not depend on what decoding frames finds out. (Matroska stores presentation
// times only: FFmpeg derives its decoding times from the decoder's reorder delay.)
bool storesPacketTimes(const AVInputFormat* format) {
    const std::string name = format ? format->name : "";
    return name == "mpegts" || name == "mov,mp4,m4a,3gp,3g2,mj2";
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

}  // namespace

MergeInfo::~MergeInfo() { media::closeOutputContext(output); }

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
                            ConcatFilesIo* io) {
    AVFormatContext* in = nullptr;
    if (!io && layout && !fullProbeAlways_ && openForPackets(&in, path, *layout)) {
        // opened lean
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
    const int64_t r = in->bit_rate;
    if (stableRateCount_ < 5 && r != maxBitRate_) {
        stableRateCount_ = 0;
        if (r > maxBitRate_) maxBitRate_ = r;
    }
    if (r == maxBitRate_) ++stableRateCount_;
    openFailures_ = 0;
    *input = in;
    return true;
}

bool MergeVideos::openForPackets(AVFormatContext** input, const std::string& path, const MergeInfo& layout) {
    if (!storesPacketTimes(layout.firstFormat)) return false;
    if (std::string(layout.firstFormat->name) == "mpegts" && !startsLikeTs(path)) return false;
    AVFormatContext* in = nullptr;
    // Not probed for its container: the first file's (an open of another kind fails, and the
    // full probe takes over).
    if (avformat_open_input(&in, path.c_str(), layout.firstFormat, nullptr) < 0) return false;
    auto sameStreams = [&] {
        if (in->nb_streams != layout.firstStreams.size()) return false;
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            const AVCodecParameters* p = in->streams[i]->codecpar;
            if (p->codec_type != layout.firstStreams[i].type || p->codec_id != layout.firstStreams[i].codecId)
                return false;
        }
        return true;
    };
    if (!sameStreams()) {
        avformat_close_input(&in);
        return false;
    }
    // The video decoder is not even opened (a whitelist that names none, its refusal not
    // logged): what decoding would find (size, pixel format, reorder delay) is the first
    // file's. Audio is probed as usual (cheap, and its frame size and rate give the packets
    // their durations).
    std::vector<AVDictionary*> options(in->nb_streams, nullptr);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVCodecParameters* p = in->streams[i]->codecpar;
        if (p->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        const MergeInfo::StreamShape& first = layout.firstStreams[i];
        if (p->width <= 0 || p->height <= 0) {
            p->width = first.width;
            p->height = first.height;
        }
        if (p->format < 0) p->format = first.format;
        if (p->video_delay <= 0) p->video_delay = first.videoDelay;
        av_dict_set(&options[i], "codec_whitelist", "none", 0);
        av_dict_set(&options[i], "log_level_offset", "1000", 0);
    }
    const int found = avformat_find_stream_info(in, options.data());
    for (AVDictionary*& d : options) av_dict_free(&d);
    // Streams that turned up while probing: not the first file's layout after all.
    if (found < 0 || !sameStreams()) {
        avformat_close_input(&in);
        return false;
    }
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
    info.firstStreams.clear();
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* p = input->streams[i]->codecpar;
        info.firstStreams.push_back(
            {p->codec_type, p->codec_id, p->width, p->height, p->format, p->video_delay});
    }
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

void MergeVideos::copyPackets(MergeInfo& info, AVFormatContext* input, bool print) {
    // Input stream -> output stream, by media type and order within the type. (A demuxer
    // may add streams while it reads: the map then grows.)
    std::vector<int> streamMap;
    auto outFor = [&](int inIndex) {
        if (inIndex < 0 || inIndex >= static_cast<int>(input->nb_streams)) return -1;
        if (inIndex >= static_cast<int>(streamMap.size())) streamMap = mapStreams(info, input);
        return streamMap[inIndex];
    };
    // The file's common start: the earliest start among the streams that are copied.
    int64_t startUs = AV_NOPTS_VALUE;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* st = input->streams[i];
        if (outFor(static_cast<int>(i)) < 0 || st->start_time == AV_NOPTS_VALUE) continue;
        const int64_t s = av_rescale_q(st->start_time, st->time_base, kMicros);
        if (startUs == AV_NOPTS_VALUE || s < startUs) startUs = s;
    }
    if (startUs == AV_NOPTS_VALUE) startUs = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;

    // Shift: the smallest one that lets every stream go on where it ended (continuous
    // segments keep their own spacing; separately made files follow the longest stream).
    bool anyData = false, anyCandidate = false;
    int64_t offset = 0, maxEnd = 0;
    for (int64_t e : info.outEndUs) {
        if (e == AV_NOPTS_VALUE) continue;
        maxEnd = anyData ? std::max(maxEnd, e) : e;
        anyData = true;
    }
    if (anyData) {
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const int o = outFor(static_cast<int>(i));
            AVStream* st = input->streams[i];
            if (o < 0 || info.outEndUs[o] == AV_NOPTS_VALUE || st->start_time == AV_NOPTS_VALUE) continue;
            const int64_t rel = av_rescale_q(st->start_time, st->time_base, kMicros) - startUs;
            const int64_t candidate = info.outEndUs[o] - rel;
            offset = anyCandidate ? std::max(offset, candidate) : candidate;
            anyCandidate = true;
        }
        if (!anyCandidate) offset = maxEnd;
        if (offset < 0) offset = 0;
    }
    info.timeOffset = offset;

    const auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    std::vector<media::DtsFromPts> impliedDts;
    impliedDts.reserve(input->nb_streams);
    for (unsigned i = 0; i < input->nb_streams; ++i) impliedDts.emplace_back(input->streams[i]);
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return;
    while (av_read_frame(input, pkt) >= 0) {
        const int o = outFor(pkt->stream_index);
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
        AVStream* in = input->streams[pkt->stream_index];
        AVStream* out = info.output->streams[o];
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
        if (print)
            std::printf("dts: %" PRId64 ", pts: %" PRId64 ", duration: %" PRId64, pkt->dts, pkt->pts,
                        pkt->duration);
        if (av_interleaved_write_frame(info.output, pkt) < 0) {
            std::printf("Error muxing packet\n");
            ++info.writeErrors;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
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
    if (!openInput(&in, name, info_->mergedCount > 0 ? info_.get() : nullptr, io)) return false;
    if (info_->mergedCount == 0) {
        if (!createOutput(*info_, in, outputPath_)) {
            dropOutput(*info_);
            avformat_close_input(&in);
            info_.reset();
            maxBitRate_ = -1;
            return false;
        }
    }
    copyPackets(*info_, in);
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
        if (!openInput(&in, name, count > 0 ? &local : nullptr)) continue;
        if (count == 0 && !createOutput(local, in, outputPath_)) {
            avformat_close_input(&in);
            dropOutput(local);
            break;
        }
        copyPackets(local, in);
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
