#include "media/ConvertLyrics.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "global/common/helper/debug_log.h"
#include "global/common/helper/file_ops.h"
#include "global/common/helper/text_helpers.h"
#include "interface/EngineParts.h"
#include "interface/FunCallback.h"
#include "media/MediaManage.h"
#include "media/media_helpers.h"

using common::helper::file_ops;

namespace fs = boost::filesystem;

namespace {

// Moves path to a new name beside it ending in ".vtt" that no other file has: the name is
// claimed first with an exclusive create, then replaced by the rename. "" on failure.
std::string moveAsideAsVtt(const std::string& path) {
    const fs::path p(path);
    const fs::path folder = p.parent_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        boost::system::error_code ec;
        const fs::path name = fs::unique_path("." + p.stem().string() + ".%%%%%%%%.vtt", ec);
        if (ec) return std::string();
        const std::string temp = (folder / name).string();
        std::FILE* claim = std::fopen(temp.c_str(), "wbx");
        if (!claim) continue;
        std::fclose(claim);
        if (media::renameOver(path, temp)) return temp;
        file_ops::deletefile(temp);
        return std::string();
    }
    return std::string();
}

}  // namespace

ConvertLyrics::ConvertLyrics(int ownerTaskId, const std::string& path)
    : BaseMedia(ownerTaskId), subtitlePath(path) {}

void ConvertLyrics::run() {
    std::string output = subtitlePath;
    bool movedInput = false;
    const std::string ext = media::fileExtension(subtitlePath);
    if (iequals(ext, ".lrc")) {
        // The subtitle text stands under the lyrics name: read it from a name of its own.
        const std::string temp = moveAsideAsVtt(subtitlePath);
        if (!temp.empty()) {
            subtitlePath = temp;
            movedInput = true;
        } else {
            subtitlePath.clear();  // the input cannot be kept apart: the lyrics are not written
        }
    } else if (subtitlePath.empty()) {
        output.clear();  // no file named: nothing is written, not even a ".lrc" here
    } else if (ext.empty()) {
        output = subtitlePath + ".lrc";  // never the input's own name
    } else {
        output = media::replaceFileExtension(subtitlePath, ".lrc");
    }
    if (!subtitlePath.empty())
        succeeded_ = process(output);
    else
        debugLogf("ConvertLyrics::process openInput Failed: %s", output);
    if (movedInput) file_ops::deletefile(subtitlePath);
    finished_ = true;
    FunCallback::instance()->fireConvertSubtitleToLyrics(ownerTaskId_, output.c_str());
}

int64_t ConvertLyrics::cueTime(int64_t pts, uint32_t startDisplayMs) {
    const int64_t offset = int64_t(startDisplayMs) * 1000;
    if (pts > INT64_MAX - offset) return INT64_MAX;
    return pts + offset;
}

std::string ConvertLyrics::timeStamp(int64_t micros) {
    if (micros < 0) micros = 0;
    // Whole milliseconds first; the hundredths then round up (1.234 s is .24), and a hundredth
    // that reaches 100 carries into the seconds (1.995 s is [00:02.00]). Nothing here can
    // overflow, whatever the time.
    const int64_t millis = micros / 1000;
    const int64_t hundredths = millis / 10 + (millis % 10 != 0 ? 1 : 0);
    const int64_t seconds = hundredths / 100;
    char buf[48];
    std::snprintf(buf, sizeof buf, "[%02" PRId64 ":%02d.%02d]", seconds / 60, int(seconds % 60),
                  int(hundredths % 100));
    return buf;
}

std::vector<std::string> ConvertLyrics::cueLines(const std::string& raw) {
    std::string text = raw;
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    text.erase(0, start);
    boost::erase_all(text, "<c>");
    boost::erase_all(text, "</c>");
    std::vector<std::string> pieces;
    boost::split(pieces, text, [](char c) { return c == '\n'; }, boost::token_compress_on);
    for (std::string& piece : pieces) {
        // A cue from a CRLF file keeps its CRs: a line break is the pair.
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        // A '<' with no '>' after it stays as text.
        for (;;) {
            const size_t open = piece.find('<');
            if (open == std::string::npos) break;
            const size_t close = piece.find('>', open + 1);
            if (close == std::string::npos) break;
            piece.erase(open, close - open + 1);
        }
    }
    return pieces;
}

bool ConvertLyrics::process(const std::string& output) {
    // The output is emptied first: it must never be the subtitle itself.
    if (output == subtitlePath) {
        debugLogf("ConvertLyrics::process output is the input: %s", subtitlePath);
        return false;
    }
    file_ops::deletefile(output);
    std::FILE* lrc = std::fopen(output.c_str(), "w");
    if (lrc) {
        std::fputs("[re:Lavf58.64.100]\n[ve:58.64.100]\n\n", lrc);
        std::fflush(lrc);
    }

    AVFormatContext* in = nullptr;
    AVCodecContext* dec = nullptr;
    auto closeAll = [&] {
        avcodec_free_context(&dec);
        avformat_close_input(&in);
        bool ok = lrc != nullptr;
        if (lrc) ok = std::fclose(lrc) == 0;
        lrc = nullptr;
        return ok;
    };
    bool opened = avformat_open_input(&in, subtitlePath.c_str(), nullptr, nullptr) >= 0 &&
                  avformat_find_stream_info(in, nullptr) >= 0 && in->nb_streams > 0;
    if (opened) {
        AVStream* st = in->streams[0];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        dec = codec ? avcodec_alloc_context3(codec) : nullptr;
        opened = dec && avcodec_parameters_to_context(dec, st->codecpar) >= 0;
        // Without the stream's time base the decoder gives its cues no time at all.
        if (opened) dec->pkt_timebase = st->time_base;
        opened = opened && avcodec_open2(dec, codec, nullptr) >= 0;
    }
    if (!opened) {
        debugLogf("ConvertLyrics::process openInput Failed: %s", subtitlePath);
        closeAll();
        return false;
    }

    AVPacket* pkt = av_packet_alloc();
    while (pkt && av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == 0) {
            AVSubtitle sub{};
            int got = 0;
            const int r = avcodec_decode_subtitle2(dec, &sub, &got, pkt);
            if (r >= 1 && got && sub.pts != AV_NOPTS_VALUE && sub.num_rects > 0 && sub.format != 0) {
                const std::string stamp = timeStamp(cueTime(sub.pts, sub.start_display_time));
                std::string payload(reinterpret_cast<const char*>(pkt->data), size_t(pkt->size));
                payload = payload.substr(0, payload.find('\0'));
                for (const std::string& line : cueLines(payload)) {
                    if (lrc) std::fprintf(lrc, "%s%s\n", stamp.c_str(), line.c_str());
                }
            }
            if (got) avsubtitle_free(&sub);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    const bool written = closeAll();
    debugLogf("ConvertLyrics::process convert lrc Finished: %s", subtitlePath);
    return written;
}

void MediaManage::convertSubtitleToLyrics(int ownerTaskId, const char* path) {
    queue(boost::make_shared<ConvertLyrics>(ownerTaskId, path ? path : ""));
}

int MediaManage::queueConvertSubtitleToLyrics(const std::string& path) {
    const int id = EngineParts::get().newId();
    instance()->convertSubtitleToLyrics(id, path.c_str());
    return id;
}

namespace {

FT_REGISTER_ENGINE_PART([](EngineParts& p) {
    p.queueLyricsConversion = [](int id, const std::string& path) {
        MediaManage::instance()->convertSubtitleToLyrics(id, path.c_str());
    };
});

}  // namespace
