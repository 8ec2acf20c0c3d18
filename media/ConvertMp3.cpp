/*
 * Transcodes the audio of one media file into a stereo MP3 or AAC file through FFmpeg. convert()
 * runs three stages in order: init() opens both ends and the FIFO, transcode() moves the samples,
 * and finish() closes the files and settles what happens to the result. Samples go from demuxer to
 * decoder, resampler, FIFO, encoder and muxer; the FIFO sits in between because decoded frames
 * vary in size while the encoder wants a fixed one. The steps share the FFmpeg objects and the
 * writeFailed flag in info_, which has to exist before init() is called.
 */
#include "interface/ferrotune_values.h"
#include "media/ConvertMp3.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "global/common/helper/file_ops.h"
#include "interface/FunCallback.h"
#include "media/media_helpers.h"

using common::helper::file_ops;

namespace {

constexpr int kOutputChannels = 2;      // every output is stereo
constexpr int kDefaultFrameSize = 1024;  // samples per frame when the encoder names none

}  // namespace

ConvertMp3::ConvertInfo::ConvertInfo(const std::string& source, int owner, bool mp3)
    : ownerTaskId(owner), sourcePath(source), toMp3(mp3) {
    // A size of zero or below is kept as 0, so sourceSize is never negative.
    const int64_t size = file_ops::getfilesize64(source);
    sourceSize = size > 0 ? size : 0;
    // The extension is appended, not exchanged: "a.mp4" gives "a.mp4.mp3".
    outputPath = source + (mp3 ? ".mp3" : ".aac");
    inputPath = sourcePath;
    outputPathForOpen = outputPath;
    // Creating a ConvertInfo already removes a result left at the output path, even if the input
    // then fails to open.
    file_ops::deletefile(outputPath);
}

ConvertMp3::ConvertMp3(const std::string& sourcePath, int ownerTaskId, int kbps)
    : BaseMedia(ownerTaskId), sourcePath_(sourcePath), kbps_(kbps) {}

ConvertMp3::~ConvertMp3() {
    closeAll();
}

int ConvertMp3::bitRateFor(int kbps) {
    if (kbps == 192) return 192000;
    if (kbps == 320) return 320000;
    return 128000;
}

std::string ConvertMp3::getOutputPath() const {
    // Before convert() the name follows the current toMp3_; afterwards it is the one fixed in
    // info_, and setToMp3() no longer changes it.
    return info_ ? info_->outputPath : sourcePath_ + (toMp3_ ? ".mp3" : ".aac");
}

bool ConvertMp3::openInput(AVFormatContext** input, AVCodecContext** decoder,
                           const std::string& path) {
    AVFormatContext* in = nullptr;
    AVCodecContext* dec = nullptr;
    // Both free calls accept null pointers, so this one exit serves a failure at any step, however
    // much has been set up by then.
    auto fail = [&] {
        avcodec_free_context(&dec);
        avformat_close_input(&in);
        *input = nullptr;
        *decoder = nullptr;
        return false;
    };
    int r = avformat_open_input(&in, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        std::printf("Could not open input file '%s' (error '%s')\n", path.c_str(),
                    media::avError(r).c_str());
        return fail();
    }
    if (avformat_find_stream_info(in, nullptr) < 0 || in->nb_streams == 0) return fail();
    const int index = media::firstStreamIndex(in, AVMEDIA_TYPE_AUDIO);
    if (index < 0) return fail();
    AVStream* st = in->streams[index];
    const AVCodecParameters* par = st->codecpar;
    // With alwaysConvert_ off, a source that is already MP3, or AAC with more than 4 bytes of
    // extradata, is turned down like a failed open, so convert() ends without an output.
    if (!alwaysConvert_ && (par->codec_id == AV_CODEC_ID_MP3 ||
                            (par->codec_id == AV_CODEC_ID_AAC && par->extradata_size > 4)))
        return fail();
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return fail();
    dec = avcodec_alloc_context3(codec);
    if (!dec || avcodec_parameters_to_context(dec, par) < 0) return fail();
    // The decoder needs the stream's time base to interpret the packets' time stamps.
    dec->pkt_timebase = st->time_base;
    if (avcodec_open2(dec, codec, nullptr) < 0) return fail();
    info_->audioStreamIndex = index;
    *input = in;
    *decoder = dec;
    return true;
}

bool ConvertMp3::openOutput(AVFormatContext** output, AVCodecContext** encoder,
                            SwrContext** resampler, AVCodecContext* decoder,
                            const std::string& path) {
    ConvertInfo& in = *info_;
    // The output context and the encoder are stored in info_ as soon as they are made, so
    // closeOutput() can release a half-finished set-up.
    auto fail = [&] {
        closeOutput();
        return false;
    };
    if (avformat_alloc_output_context2(&in.output, nullptr, nullptr, path.c_str()) < 0 ||
        !in.output)
        return fail();
    const AVCodec* codec = avcodec_find_encoder(toMp3_ ? AV_CODEC_ID_MP3 : AV_CODEC_ID_AAC);
    if (!codec) {
        std::printf("Could not find the %s encoder\n", toMp3_ ? "mp3" : "aac");
        return fail();
    }
    AVStream* st = avformat_new_stream(in.output, nullptr);
    if (!st) return fail();
    in.encoder = avcodec_alloc_context3(codec);
    if (!in.encoder) return fail();
    AVCodecContext* c = in.encoder;
    c->codec_id = codec->id;
    c->codec_type = AVMEDIA_TYPE_AUDIO;
    av_channel_layout_default(&c->ch_layout, kOutputChannels);
    // Rates the encoder refuses (88.2/96 kHz for mp3, 192 kHz for AAC) go to the nearest one.
    c->sample_rate = media::nearestSampleRate(codec, decoder->sample_rate);
    if (c->sample_rate <= 0) return fail();
    // The encoder's first listed format is used, planar float if it lists none; the resampler
    // later converts to whatever is chosen here.
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    c->bit_rate = bitRateFor(kbps_);
    c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    // One tick is one sample, so encodeFromFifo() can use a plain sample count as the time stamp:
    // at 44100 Hz, pts 44100 is one second.
    c->time_base = AVRational{1, c->sample_rate};
    st->time_base = c->time_base;
    // Has to be set before avcodec_open2(): containers with this flag want the codec's headers in
    // the stream parameters instead of in the packets.
    if (in.output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(c, codec, nullptr);
    if (r < 0) {
        std::printf("Could not open output codec (error '%s')\n", media::avError(r).c_str());
        return fail();
    }
    // Copied only after the encoder is open, because opening fills in values such as the extradata
    // that the container header needs.
    if (avcodec_parameters_from_context(st->codecpar, c) < 0) return fail();
    // The resampler is made from the first decoded frame: its real layout, format and rate.
    *resampler = nullptr;
    if (!(in.output->oformat->flags & AVFMT_NOFILE)) {
        r = avio_open(&in.output->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (r < 0) {
            std::printf("Could not open output file '%s' (error '%s')\n", path.c_str(),
                        media::avError(r).c_str());
            return fail();
        }
    }
    r = avformat_write_header(in.output, nullptr);
    if (r < 0) {
        std::printf("Could not write output file header (error '%s')\n", media::avError(r).c_str());
        return fail();
    }
    *output = in.output;
    *encoder = in.encoder;
    return true;
}

void ConvertMp3::closeOutput() {
    if (!info_) return;
    ConvertInfo& in = *info_;
    swr_free(&in.resampler);
    // Closing can still reveal a failed write, so writeFailed is final only after this call;
    // finish() reads it after closeAll() for that reason.
    if (!media::closeOutputContext(in.output)) in.writeFailed = true;
    avcodec_free_context(&in.encoder);
}

void ConvertMp3::closeInput() {
    if (!info_) return;
    avcodec_free_context(&info_->decoder);
    avformat_close_input(&info_->input);
}

// Runs more than once in a normal job, from finish() and again from the destructor. The FIFO
// pointer is cleared by hand because av_audio_fifo_free() takes it by value and can't reset it.
void ConvertMp3::closeAll() {
    if (!info_) return;
    av_audio_fifo_free(info_->fifo);
    info_->fifo = nullptr;
    closeInput();
    closeOutput();
}

bool ConvertMp3::init() {
    ConvertInfo& in = *info_;
    file_ops::deletefile(in.outputPath);
    if (!openInput(&in.input, &in.decoder, in.inputPath)) return false;
    // A failing openOutput() has already closed its own side, so only the input and the file on
    // disk are left to clear away.
    if (!openOutput(&in.output, &in.encoder, &in.resampler, in.decoder, in.outputPathForOpen)) {
        closeInput();
        file_ops::deletefile(in.outputPathForOpen);
        return false;
    }
    in.frameSize = in.encoder->frame_size > 0 ? in.encoder->frame_size : kDefaultFrameSize;
    in.sampleFormat = in.encoder->sample_fmt;
    in.channels = in.encoder->ch_layout.nb_channels;
    // One sample is just a starting size; resampleToFifo() enlarges the FIFO before each write.
    in.fifo = av_audio_fifo_alloc(static_cast<AVSampleFormat>(in.sampleFormat), in.channels, 1);
    in.endOfInput = 0;
    if (!in.fifo) {
        closeAll();
        file_ops::deletefile(in.outputPathForOpen);
        return false;
    }
    return true;
}

bool ConvertMp3::pushFrame(AVFrame* frame) {
    ConvertInfo& in = *info_;
    // Only a native channel order has a mask to compare; other orders count as 0 and are told
    // apart by their channel count.
    const uint64_t mask =
        frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
    // The resampler is built on the first frame and rebuilt when rate, format or layout changes
    // mid-stream, for example from 44100 Hz mono to 48000 Hz stereo.
    if (!in.resampler || in.resamplerInRate != frame->sample_rate ||
        in.resamplerInFormat != frame->format ||
        in.resamplerInChannels != frame->ch_layout.nb_channels || in.resamplerInMask != mask) {
        // The old resampler still buffers samples of the previous format; they go to the FIFO
        // first, or they would be lost and the order of the sound broken.
        if (in.resampler) flushResampler();
        swr_free(&in.resampler);
        AVChannelLayout layout;
        // A frame without a stated layout gets FFmpeg's default for its channel count, then for
        // the decoder's count, and stereo if neither is known.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0) {
            int n = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels
                                                     : in.decoder->ch_layout.nb_channels;
            av_channel_layout_default(&layout, n > 0 ? n : 2);
        } else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0) {
            return false;
        }
        int r = swr_alloc_set_opts2(&in.resampler, &in.encoder->ch_layout, in.encoder->sample_fmt,
                                    in.encoder->sample_rate, &layout,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate,
                                    0, nullptr);
        av_channel_layout_uninit(&layout);
        if (r < 0 || swr_init(in.resampler) < 0) {
            std::printf("Could not set up the resampler\n");
            swr_free(&in.resampler);
            return false;
        }
        in.resamplerInRate = frame->sample_rate;
        in.resamplerInFormat = frame->format;
        in.resamplerInChannels = frame->ch_layout.nb_channels;
        in.resamplerInMask = mask;
    }
    return resampleToFifo(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
}

bool ConvertMp3::flushResampler() {
    if (!info_->resampler) return true;
    return resampleToFifo(nullptr, 0);
}

bool ConvertMp3::resampleToFifo(const uint8_t** data, int count) {
    ConvertInfo& in = *info_;
    // This is an upper bound that includes samples still buffered inside the resampler;
    // swr_convert() returns the real number, which may be smaller or 0.
    const int outCount = swr_get_out_samples(in.resampler, count);
    if (outCount <= 0) return true;
    uint8_t** buf = nullptr;
    if (av_samples_alloc_array_and_samples(&buf, nullptr, in.channels, outCount,
                                           static_cast<AVSampleFormat>(in.sampleFormat), 1) < 0)
        return false;
    const int got = swr_convert(in.resampler, buf, outCount, data, count);
    bool ok = got >= 0;
    if (got > 0) {
        ok = av_audio_fifo_realloc(in.fifo, av_audio_fifo_size(in.fifo) + got) >= 0 &&
             av_audio_fifo_write(in.fifo, reinterpret_cast<void**>(buf), got) == got;
    }
    // All channel planes share one block that starts at buf[0]; the array of plane pointers is a
    // second allocation.
    av_freep(&buf[0]);
    av_freep(&buf);
    return ok;
}

// Takes over the frame and frees it, whether or not it was sent; a null frame starts the encoder's
// drain. Returns 0 only if at least one packet was written and no write has failed. A 1 is
// therefore not an error by itself, as an encoder may take several frames before it gives a
// packet; callers check writeFailed.
int ConvertMp3::encodeFrame(AVFrame* frame, int n, AVFormatContext* output,
                            AVCodecContext* encoder) {
    const int sent = avcodec_send_frame(encoder, frame);
    int written = 0;
    if (sent >= 0) {
        AVPacket* pkt = av_packet_alloc();
        while (pkt && avcodec_receive_packet(encoder, pkt) == 0) {
            pkt->stream_index = 0;
            // The muxer may have replaced the stream's time base when it wrote the header, so
            // packet times are converted from the encoder's.
            av_packet_rescale_ts(pkt, encoder->time_base, output->streams[0]->time_base);
            if (av_interleaved_write_frame(output, pkt) < 0)
                info_->writeFailed = true;
            else
                ++written;
            av_packet_unref(pkt);
        }
        // AVERROR_EOF is the normal answer to a second null frame during the drain, so it doesn't
        // mark the output as failed.
        av_packet_free(&pkt);
    } else if (sent != AVERROR_EOF) {
        info_->writeFailed = true;
    }
    std::printf("ret:%d\t got_packet:%d\n", sent < 0 ? sent : 0, written > 0 ? 1 : 0);
    av_frame_free(&frame);
    (void)n;
    return written > 0 && !info_->writeFailed ? 0 : 1;
}

void ConvertMp3::reportProgress() {
    const int64_t percent = media::percentOf(info_->bytesRead, info_->sourceSize);
    // With steps of 2, a percentage of 1 is silent, 2 is reported, 3 is silent and 4 is reported.
    if (percent - lastPercent_ >= kProgressStepPercent) {
        lastPercent_ = percent;
        FunCallback::instance()->fireConvertProgress(info_->ownerTaskId, FT_CONVERT_MP3, static_cast<int>(percent));
    }
}

void ConvertMp3::convert(const std::string& sourcePath, int ownerTaskId) {
    finished_ = false;
    succeeded_ = false;
    if (!info_) info_ = boost::make_shared<ConvertInfo>(sourcePath, ownerTaskId, toMp3_);
    // When set-up fails, the job ends here without a callback, and finished_ and succeeded_ stay
    // false.
    if (!init()) return;
    finish(transcode());
}

bool ConvertMp3::transcode() {
    ConvertInfo& in = *info_;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();
    bool ok = pkt && decoded;
    while (ok) {
        if (!fillFifo(pkt, decoded) || !encodeFromFifo()) {
            ok = false;
            break;
        }
        if (in.endOfInput && av_audio_fifo_size(in.fifo) == 0) {
            // The frames the encoder still holds.
            while (encodeFrame(nullptr, in.frameSize, in.output, in.encoder) == 0) {
            }
            break;
        }
        reportProgress();
        // Leaving early still returns true, and samples in the FIFO and the encoder are dropped;
        // finish() tells a cancel from a stop by the flags.
        if (cancel_ || stop_) break;
    }
    av_packet_free(&pkt);
    av_frame_free(&decoded);
    return ok;
}

bool ConvertMp3::fillFifo(AVPacket* pkt, AVFrame* decoded) {
    ConvertInfo& in = *info_;
    // The FIFO may end up holding more than one frame, since everything a packet decodes to is
    // pushed at once.
    while (!in.endOfInput && av_audio_fifo_size(in.fifo) < in.frameSize) {
        if (av_read_frame(in.input, pkt) < 0) {
            in.endOfInput = 1;
            // The null packet makes the decoder release its delayed frames. They pass through the
            // resampler, so the resampler can be flushed only after them.
            avcodec_send_packet(in.decoder, nullptr);
            return drainDecoder(decoded) && flushResampler();
        }
        bool ok = true;
        if (pkt->stream_index == in.audioStreamIndex) {
            in.bytesRead += pkt->size;
            // A packet that does not decode is skipped.
            if (avcodec_send_packet(in.decoder, pkt) >= 0) ok = drainDecoder(decoded);
        }
        av_packet_unref(pkt);
        if (!ok) return false;
    }
    return true;
}

bool ConvertMp3::drainDecoder(AVFrame* decoded) {
    // Any nonzero result ends the loop, be it a need for more input, the end or a decoding error;
    // only a failed push counts as a failure.
    while (avcodec_receive_frame(info_->decoder, decoded) == 0) {
        const bool pushed = pushFrame(decoded);
        av_frame_unref(decoded);
        if (!pushed) return false;
    }
    return true;
}

bool ConvertMp3::encodeFromFifo() {
    ConvertInfo& in = *info_;
    while (av_audio_fifo_size(in.fifo) >= in.frameSize || (in.endOfInput && av_audio_fifo_size(in.fifo) > 0)) {
        // With 3000 samples left at the end and a frame size of 1152, the frames hold 1152, 1152
        // and 696 samples, with time stamps 0, 1152 and 2304 if they are the first.
        const int n = std::min(in.frameSize, av_audio_fifo_size(in.fifo));
        AVFrame* frame = av_frame_alloc();
        if (!frame) return false;
        frame->nb_samples = n;
        av_channel_layout_copy(&frame->ch_layout, &in.encoder->ch_layout);
        frame->format = in.encoder->sample_fmt;
        frame->sample_rate = in.encoder->sample_rate;
        if (av_frame_get_buffer(frame, 0) < 0 ||
            av_audio_fifo_read(in.fifo, reinterpret_cast<void**>(frame->data), n) < n) {
            av_frame_free(&frame);
            return false;
        }
        // Time stamps: samples sent so far, in the encoder's time base (1 / rate).
        frame->pts = nextPts_;
        nextPts_ += n;
        encodeFrame(frame, n, in.output, in.encoder);
        if (in.writeFailed) return false;
    }
    return true;
}

void ConvertMp3::finish(bool transcoded) {
    ConvertInfo& in = *info_;
    // A cancel ends the job wherever it comes, the last drain and the trailer included: the
    // source stays and no completion is reported (the owner redoes the job on resume).
    auto endCancelled = [&] {
        closeAll();
        FunCallback::instance()->fireDownloadOperateState(in.ownerTaskId, FT_STATE_PAUSED);
    };
    if (cancel_) return endCancelled();
    const bool trailerOk = transcoded && av_write_trailer(in.output) == 0;
    closeAll();
    // Checked again because a cancel may arrive while the trailer is written and the files are
    // closed; from here on the source may be replaced.
    if (cancel_) return endCancelled();
    const bool stopped = stop_;
    bool ok = trailerOk && !in.writeFailed;
    if (!ok)
        file_ops::deletefile(in.outputPath);
    else
        ok = deliverOutput(stopped);
    succeeded_ = ok;
    // A stopped job never sets finished_ or reports a finished download, even if its shortened
    // output was kept.
    if (!stopped) {
        finished_ = true;
        if (mode_ == kAfterDownload && ok) FunCallback::instance()->fireDownloadDone(in.ownerTaskId, FT_WHOLE_TASK);
    }
}

bool ConvertMp3::deliverOutput(bool stopped) {
    ConvertInfo& in = *info_;
    if (mode_ == kAfterDownload) {
        // A stopped conversion is shorter than its source: the source stays.
        if (stopped || !media::renameOver(in.outputPath, in.sourcePath)) {
            file_ops::deletefile(in.outputPath);
            return false;
        }
    } else if (mode_ == kHostConversion) {
        FunCallback::instance()->fireConvertVideoToMp3(in.ownerTaskId, in.outputPath.c_str());
    }
    return true;
}
