#include "media/MuxingMetadata.h"

#include <json/json.h>

#include <boost/filesystem.hpp>

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "global/common/helper/file_ops.h"
#include "media/MediaManage.h"
#include "media/media_helpers.h"
#include "platform/platform.h"

using common::helper::file_ops;

MuxingMetadata::MuxingMetadata(const std::string& path, const std::string& json)
    : BaseMedia(-1), inputPath(path), outputPath(path), metadataJson(json) {
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos) {
        extension = path.substr(dot + 1);
        outputPath = path + "." + extension;
    }
}

bool MuxingMetadata::setMediaMetadatas(const std::string& path, const std::string& json) {
    MediaManage::instance();
    MuxingMetadata job(path, json);
    return job.process();
}

namespace {

// Moves path to a name beside it where nothing stands: path + "bk" when free, else one with
// a random ending. The name used, "" when none could be had.
std::string moveAside(const std::string& path) {
    std::string name = path + "bk";
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int err = platform::renameNoReplace(path, name);
        if (err == 0) return name;
        if (err != EEXIST) return std::string();
        boost::system::error_code ec;
        const boost::filesystem::path random = boost::filesystem::unique_path(".%%%%%%%%", ec);
        if (ec) return std::string();
        name = path + "bk" + random.string();
    }
    return std::string();
}

}  // namespace

bool MuxingMetadata::process() {
    // A stranger standing at the temporary name is moved aside, to a name where nothing
    // stands (never over another file), and back at the end.
    boost::system::error_code ec;
    const bool occupied = !outputPath.empty() && boost::filesystem::symlink_status(outputPath, ec).type() !=
                                                     boost::filesystem::file_not_found;
    std::string aside;
    if (occupied) aside = moveAside(outputPath);
    bool ok = false;
    // With nowhere to keep the stranger, nothing is written: the remux would overwrite it.
    if (!occupied || !aside.empty()) {
        ok = remux();
        if (ok) {
            // Replaced in one step: the input is never deleted before its successor is in place.
            ok = media::renameOver(outputPath, inputPath);
        }
        if (!ok && outputPath != inputPath) file_ops::deletefile(outputPath);  // a partial result
        if (!aside.empty()) media::renameOver(aside, outputPath);
    }
    succeeded_ = ok;
    finished_ = true;
    return ok;
}

bool MuxingMetadata::remux() {
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVPacket* pkt = nullptr;
    auto finish = [&](bool result) {
        av_packet_free(&pkt);
        avformat_close_input(&in);
        // Closing the file flushes its last bytes: a failure there fails the whole rewrite.
        if (!media::closeOutputContext(out)) result = false;
        return result;
    };
    if (avformat_open_input(&in, inputPath.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(in, nullptr) < 0) return finish(false);
    const AVOutputFormat* format = av_guess_format(extension.c_str(), outputPath.c_str(), nullptr);
    if (avformat_alloc_output_context2(&out, format, nullptr, outputPath.c_str()) < 0 || !out) return finish(false);
    const int index = media::firstStreamIndex(in, AVMEDIA_TYPE_AUDIO);
    if (index < 0) return finish(false);
    AVStream* source = in->streams[index];
    const AVCodec* codec = avcodec_find_encoder(source->codecpar->codec_id);
    if (!codec) return finish(false);
    AVStream* target = avformat_new_stream(out, codec);
    if (!target || avcodec_parameters_copy(target->codecpar, source->codecpar) < 0) return finish(false);
    target->codecpar->codec_tag = 0;
    target->time_base = source->time_base;
    applyMetadata(&out->metadata);
    // The output carries exactly the host's entries: no "encoder" entry of FFmpeg's own.
    out->flags |= AVFMT_FLAG_BITEXACT;
    if (!(out->oformat->flags & AVFMT_NOFILE) && avio_open(&out->pb, outputPath.c_str(), AVIO_FLAG_WRITE) < 0)
        return finish(false);
    // init_output may answer 1 (the header still to be written): the header is always written.
    if (avformat_init_output(out, nullptr) < 0 || avformat_write_header(out, nullptr) < 0) return finish(false);
    pkt = av_packet_alloc();
    if (!pkt) return finish(false);
    int r;
    while ((r = av_read_frame(in, pkt)) >= 0) {
        if (pkt->stream_index == index) {
            av_packet_rescale_ts(pkt, source->time_base, target->time_base);
            pkt->stream_index = 0;
            pkt->pos = -1;
            if (av_write_frame(out, pkt) < 0) {
                av_packet_unref(pkt);
                return finish(false);
            }
        }
        av_packet_unref(pkt);
    }
    if (r != AVERROR_EOF) return finish(false);  // a read error: the copy would be cut short
    if (av_write_trailer(out) < 0) return finish(false);
    return finish(true);
}

bool MuxingMetadata::applyMetadata(AVDictionary** dict) {
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(metadataJson, root) || !root.isObject()) return false;
    const Json::Value::Members names = root.getMemberNames();
    for (const std::string& name : names) {
        const Json::Value& value = root[name];
        if (value.isString()) av_dict_set(dict, name.c_str(), value.asCString(), 0);
    }
    return !names.empty();
}
