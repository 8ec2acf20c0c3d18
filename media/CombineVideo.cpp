/*
 * Merges by copying packets. run() calls prepare(), which readies the audio, opens both inputs,
 * adds one stream of each to a new mp4 and writes its header; remux() then interleaves the packets
 * by time, writes the trailer and swaps the result in. Both halves share contexts, stream indexes,
 * paths and counters through info_. The done callback follows a complete merge alone, so a caller
 * learns of a failure from succeeded().
 */
#include "interface/ferrotune_values.h"
#include "media/CombineVideo.h"

#include <boost/make_shared.hpp>

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "global/common/helper/file_ops.h"
#include "global/common/helper/text_helpers.h"
#include "interface/FunCallback.h"
#include "interface/EngineParts.h"
#include "media/ConvertMp3.h"
#include "media/media_helpers.h"

using common::helper::file_ops;

CombineVideo::CombineVideo(const std::string& videoPath, const std::string& audioPath,
                           int ownerTaskId)
    : BaseMedia(ownerTaskId), videoPath_(videoPath), audioPath_(audioPath) {}

CombineVideo::~CombineVideo() {
    if (info_)
        closeContexts(&info_->videoInput, &info_->audioInput, &info_->output, info_->outputFormat);
}

void CombineVideo::run() {
    succeeded_ = false;
    if (prepare()) remux();
}

// Closing can still fail to put buffered bytes on disk, so a bad result counts as a write failure.
// The input pointers come back null, which lets a later call, such as the destructor's, pass over
// them.
void CombineVideo::closeContexts(AVFormatContext** videoInput, AVFormatContext** audioInput,
                                 AVFormatContext** output, const AVOutputFormat* outputFormat) {
    avformat_close_input(videoInput);
    avformat_close_input(audioInput);
    if (!media::closeOutputContext(*output, outputFormat) && info_) info_->writeFailed = true;
}

bool CombineVideo::failPrepare(const char* message) {
    if (message) {
        std::fputs(message, stdout);
        std::fflush(stdout);
    }
    CombineInfo& in = *info_;
    // Read before the contexts are closed. Without an opened pb this job has not made the output,
    // and a file that already has that name is left alone.
    const bool madeOutput = in.output && in.output->pb;
    closeContexts(&in.videoInput, &in.audioInput, &in.output, in.outputFormat);
    // Nothing of the merge stays behind; the inputs (and the AAC step's file) stay.
    if (madeOutput) file_ops::deletefile(in.outputFile);
    return false;
}

bool CombineVideo::prepare() {
    if (info_) return true;
    info_ = boost::make_shared<CombineInfo>();
    CombineInfo& in = *info_;
    // The suffix is appended, so "a.mp4" gives "a.mp4.mp4": the output never shares the name of
    // the video being read, and FFmpeg picks the mp4 muxer from it below.
    in.outputName = videoPath_ + ".mp4";
    in.audioFile = audioPath_;
    in.videoFile = videoPath_;
    in.outputFile = in.outputName;

    {
        // AAC step: MP3 and AAC with full decoder extra data are refused and used unchanged.
        ConvertMp3 aac(in.audioFile, ownerTaskId_, 128);
        aac.setToMp3(false);
        aac.setAlwaysConvert(false);
        aac.setMode(ConvertMp3::kMergeAudioStep);
        aac.convert(in.audioFile, ownerTaskId_);
        const std::string converted = aac.getOutputPath();
        if (aac.succeeded() && fileExists(converted)) {
            in.audioFile = converted;
            // Remembered apart from audioFile so that remux() can delete the AAC file; an empty
            // name means the original audio is read directly.
            in.convertedAudio = converted;
        } else {
            in.audioFile = audioPath_;
        }
    }

    // The host's merge starts the engine here, when its job runs: its export does not.
    EngineParts::get().startFacade();
    // Both sizes come from the files as given, not from the AAC file, and a negative size counts
    // as 0: 9000000 and -1 give 9000000.
    const int64_t videoSize = file_ops::getfilesize64(videoPath_);
    const int64_t audioSize = file_ops::getfilesize64(audioPath_);
    in.totalBytes = (videoSize > 0 ? videoSize : 0) + (audioSize > 0 ? audioSize : 0);

    if ((in.result = avformat_open_input(&in.videoInput, in.videoFile.c_str(), nullptr, nullptr)) < 0)
        return failPrepare("Could not open input video file.");
    if ((in.result = avformat_find_stream_info(in.videoInput, nullptr)) < 0)
        return failPrepare("Failed to retrieve input video stream information");
    if ((in.result = avformat_open_input(&in.audioInput, in.audioFile.c_str(), nullptr, nullptr)) < 0)
        return failPrepare("Could not open input audio file.");
    if ((in.result = avformat_find_stream_info(in.audioInput, nullptr)) < 0)
        return failPrepare("Failed to retrieve input audio stream information");

    avformat_alloc_output_context2(&in.output, nullptr, nullptr, in.outputFile.c_str());
    if (!in.output) return failPrepare("Could not create output context\n");
    in.outputFormat = in.output->oformat;

    // One stream of each input: the first video of the video file, the first audio of the
    // audio file. A file without its stream fails the set-up before anything is written.
    struct Pick {
        AVFormatContext* input;
        AVMediaType type;
        int* inIndex;
        int* outIndex;
        const char* missing;
    } picks[2] = {
        {in.videoInput, AVMEDIA_TYPE_VIDEO, &in.videoInIndex, &in.videoOutIndex,
         "Could not find a video stream in the video file\n"},
        {in.audioInput, AVMEDIA_TYPE_AUDIO, &in.audioInIndex, &in.audioOutIndex,
         "Could not find an audio stream in the audio file\n"},
    };
    for (Pick& p : picks) {
        const int index = media::firstStreamIndex(p.input, p.type);
        if (index < 0) return failPrepare(p.missing);
        AVStream* src = p.input->streams[index];
        if (!avcodec_find_decoder(src->codecpar->codec_id))
            return failPrepare("Could not find decoder\n");
        AVStream* dst = avformat_new_stream(in.output, nullptr);
        if (!dst) return failPrepare("Failed allocating output stream\n");
        if (avcodec_parameters_copy(dst->codecpar, src->codecpar) < 0)
            return failPrepare("Failed to copy context input to output stream codec context\n");
        // A tag from the source container may be unknown to mp4; 0 lets the muxer choose its own.
        dst->codecpar->codec_tag = 0;
        // This is a request: avformat_write_header() may replace it, which is why remux() rescales
        // to the time base it then finds in dst.
        dst->time_base = src->time_base;
        *p.inIndex = src->index;
        *p.outIndex = dst->index;
    }

    if (!(in.outputFormat->flags & AVFMT_NOFILE)) {
        if ((in.result = avio_open(&in.output->pb, in.outputFile.c_str(), AVIO_FLAG_WRITE)) < 0) {
            std::printf("Could not open output file %s ", in.outputFile.c_str());
            return failPrepare(nullptr);
        }
    }
    if ((in.result = avformat_write_header(in.output, nullptr)) < 0)
        return failPrepare("Error occurred when opening output file\n");
    return true;
}

// On success *slot owns a packet that the caller must free, and time is in the stream's own time
// base. On -1 *slot is null, which remux() relies on to tell that an input has run dry.
int CombineVideo::readNextPacket(AVFormatContext* input, AVPacket** slot, int streamIndex,
                                 int64_t& time) {
    *slot = av_packet_alloc();
    if (!*slot) return -1;
    while (av_read_frame(input, *slot) >= 0) {
        if ((*slot)->stream_index == streamIndex) {
            // A packet without any time stamp cannot be placed: skip it.
            if ((*slot)->pts == AV_NOPTS_VALUE && (*slot)->dts == AV_NOPTS_VALUE) {
                av_packet_unref(*slot);
                continue;
            }
            time = (*slot)->pts != AV_NOPTS_VALUE ? (*slot)->pts : (*slot)->dts;
            return streamIndex;
        }
        av_packet_unref(*slot);
    }
    av_packet_free(slot);
    return -1;
}

void CombineVideo::reportProgress(int64_t totalBytes, int64_t writtenBytes) {
    const int percent = media::percentOf(writtenBytes, totalBytes);
    // Steps of under 2 points are held back: after 10, 11 is silent and 12 is reported.
    if (percent - lastPercent_ >= 2) {
        FunCallback::instance()->fireConvertProgress(ownerTaskId_, FT_CONVERT_MERGE, percent);
        lastPercent_ = percent;
    }
}

void CombineVideo::remux() {
    CombineInfo& in = *info_;
    AVPacket* video = nullptr;
    AVPacket* audio = nullptr;
    bool videoDone = false, audioDone = false;
    AVStream* vIn = in.videoInput->streams[in.videoInIndex];
    AVStream* aIn = in.audioInput->streams[in.audioInIndex];
    media::DtsFromPts videoDts(vIn), audioDts(aIn);
    for (;;) {
        if (!video && !videoDone)
            videoDone = readNextPacket(in.videoInput, &video, in.videoInIndex, in.videoTime) < 0;
        if (!audio && !audioDone)
            audioDone = readNextPacket(in.audioInput, &audio, in.audioInIndex, in.audioTime) < 0;
        if (!video && !audio) break;
        bool takeVideo;
        // Times are compared across time bases: video 3003 at 1/90000 is 33.4 ms and audio 1024 at
        // 1/48000 is 21.3 ms, so the audio goes first. A tie goes to the video.
        if (video && audio)
            takeVideo = av_compare_ts(in.videoTime, vIn->time_base, in.audioTime, aIn->time_base) <= 0;
        else
            takeVideo = video != nullptr;
        // A reference to the slot, not a copy of the pointer: av_packet_free() below nulls it, and
        // that makes the loop read this input's next packet while the other input's packet waits.
        AVPacket*& pkt = takeVideo ? video : audio;
        AVStream* src = takeVideo ? vIn : aIn;
        AVStream* dst = in.output->streams[takeVideo ? in.videoOutIndex : in.audioOutIndex];
        // A packet without a decoding time (Matroska's first B-frame packets) gets the one
        // its presentation times imply; copying the presentation time would go backwards.
        (takeVideo ? videoDts : audioDts).fillTimes(pkt);
        // Rounds to the nearest tick and passes AV_NOPTS_VALUE through unscaled. From 1/1000 to
        // 1/12800, a time of 40 becomes 40 * 12800 / 1000 = 512.
        const auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
        pkt->pts = av_rescale_q_rnd(pkt->pts, src->time_base, dst->time_base, rnd);
        pkt->dts = av_rescale_q_rnd(pkt->dts, src->time_base, dst->time_base, rnd);
        pkt->duration = av_rescale_q(pkt->duration, src->time_base, dst->time_base);
        pkt->stream_index = dst->index;
        pkt->pos = -1;
        // Counted before the write, because av_interleaved_write_frame() takes the packet's data
        // and leaves it blank.
        in.writtenBytes += pkt->size;
        if (av_interleaved_write_frame(in.output, pkt) < 0) in.writeFailed = true;
        av_packet_free(&pkt);
        reportProgress(in.totalBytes, in.writtenBytes);
        // A cancel leaves without trailer or rename: both inputs and any AAC file stay in place,
        // and the host is told of a pause. A stop instead falls through to the failure path below,
        // which deletes the output and the AAC file.
        if (cancel_) {
            av_packet_free(&video);
            av_packet_free(&audio);
            closeContexts(&in.videoInput, &in.audioInput, &in.output, in.outputFormat);
            FunCallback::instance()->fireDownloadOperateState(ownerTaskId_, FT_STATE_PAUSED);
            return;
        }
        if (stopped_ || in.writeFailed) break;
    }
    av_packet_free(&video);
    av_packet_free(&audio);

    const bool trailerOk = !in.writeFailed && av_write_trailer(in.output) == 0;
    // Closed before the verdict and the rename, since the last buffered bytes may fail to be
    // written here, which sets writeFailed.
    closeContexts(&in.videoInput, &in.audioInput, &in.output, in.outputFormat);
    bool ok = trailerOk && !in.writeFailed && !stopped_;
    // The result takes the video's name in one step; the inputs go only once it stands.
    if (ok && !media::renameOver(in.outputName, videoPath_)) ok = false;
    if (!ok) {
        file_ops::deletefile(in.outputName);
        if (!in.convertedAudio.empty()) file_ops::deletefile(in.convertedAudio);
        succeeded_ = false;
        return;
    }
    // With one path for both inputs, the merged result now has that name and must not be deleted.
    if (audioPath_ != videoPath_) file_ops::deletefile(audioPath_);
    if (!in.convertedAudio.empty()) file_ops::deletefile(in.convertedAudio);
    succeeded_ = true;
    finished_ = true;
    FunCallback::instance()->fireDownloadDone(ownerTaskId_, FT_WHOLE_TASK);
}
