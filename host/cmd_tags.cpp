// Metadata subcommands, both on the calling thread: tags PATH JSON rewrites the file's
// container metadata with the JSON object's string members (exit 0 when rewritten);
// duration PATH prints the length in whole seconds (exit 1 when it is 0: unreadable).
#include <json/json.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <sstream>

#include "host/Host.h"

namespace {

// The first video stream of a file (a cover picture counts: it is a video stream too), in
// words; "" when there is none or the file cannot be read (the library then says why).
std::string videoStreamOf(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return "";
    // Formats whose header lists the streams skip this probe. It runs only when opening found
    // none, since it has to read packets from the file to discover them.
    if (ctx->nb_streams == 0 && avformat_find_stream_info(ctx, nullptr) < 0) {
        // From here on the context is open and each way out must close it. The failed open above
        // needs no close, because avformat_open_input frees the context itself.
        avformat_close_input(&ctx);
        return "";
    }
    std::string what;
    // An empty text doubles as the "still looking" state, so the loop ends at the first video
    // stream.
    for (unsigned i = 0; i < ctx->nb_streams && what.empty(); ++i) {
        const AVStream* s = ctx->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        // An mp3 with an embedded JPEG cover gives "a cover picture (mjpeg)".
        what = std::string(s->disposition & AV_DISPOSITION_ATTACHED_PIC ? "a cover picture" : "a video stream") +
               " (" + avcodec_get_name(s->codecpar->codec_id) + ")";
    }
    avformat_close_input(&ctx);
    return what;
}

bool isJsonObject(const std::string& text) {
    Json::CharReaderBuilder b;
    // The strict root admits an object or an array, failIfExtra refuses text after it, and
    // isObject() then drops the array: "[1]" and "{} x" both give false, "{}" gives true.
    b["strictRoot"] = true;
    b["failIfExtra"] = true;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    return Json::parseFromStream(b, in, &v, &errs) && v.isObject();
}

HOST_COMMAND("tags", "PATH JSON [--drop-video]",
             "Rewrites an audio file's tags from a JSON object.\n"
             "Rewrites an audio file's container tags (setMediaMetadatas) from a JSON object: each\n"
             "string member becomes a tag, e.g. '{\"title\": \"Hi\", \"artist\": \"Me\"}'; the file's old tags go.\n"
             "The writer keeps only the first audio stream: a file with video (or a cover picture) is\n"
             "refused unless --drop-video says to drop it. Exit 0 when the file was rewritten.",
             [](const std::vector<std::string>& a) {
    // The size is tested before a[2] is read, so a two-word call never touches a missing element.
    // Past this check a third argument can only be --drop-video.
    if (a.size() < 2 || a.size() > 3 || (a.size() == 3 && a[2] != "--drop-video")) {
        host::reportError("usage: tags PATH JSON [--drop-video]");
        return host::kExitUsage;
    }
    if (!isJsonObject(a[1])) {
        host::reportError("tags: not a JSON object: " + a[1] + " (e.g. '{\"title\": \"Hi\"}')");
        return host::kExitUsage;
    }
    if (!host::exists(a[0])) {
        host::reportError("tags: " + a[0] + ": no such file");
        return host::kExitFailed;
    }
    const std::string video = videoStreamOf(a[0]);
    // Fewer than three arguments therefore means the flag was not given. With the flag the stream
    // found is ignored and the write goes ahead.
    if (!video.empty() && a.size() < 3) {
        host::reportError("tags: " + a[0] + " has " + video +
                          ", which the tag writer drops (it keeps only the first audio stream); "
                          "give --drop-video to write the tags anyway");
        return host::kExitFailed;
    }
    // Taken before the call, so that failureLines can start from this point and leave out what the
    // library said earlier.
    const size_t mark = host::libraryMark();
    const bool ok = FT_EXPORT(setMediaMetadatas)(a[0].c_str(), a[1].c_str());
    host::printEvent(ok ? "tagsWritten" : "tagsFailed", {{"path", host::str(a[0].c_str())}});
    if (!ok) {
        std::string msg = "tags failed: " + a[0];
        for (const std::string& l : host::failureLines(mark, {a[0]})) msg += "\n  " + l;
        host::reportError(msg);
    }
    return ok ? host::kExitDone : host::kExitFailed;
});

HOST_COMMAND("duration", "PATH",
             "Prints a media file's length in whole seconds.\n"
             "Prints a media file's length in whole seconds (getMediaDuration); exit 1 when it is 0.",
             [](const std::vector<std::string>& a) {
    if (a.empty()) {
        host::reportError("usage: duration PATH");
        return host::kExitUsage;
    }
    const int seconds = FT_EXPORT(getMediaDuration)(a[0].c_str());
    host::printEvent("duration", {{"path", host::str(a[0].c_str())}, {"seconds", host::num(seconds)}});
    // A negative length counts as a failure too, but the event above is printed either way.
    return seconds > 0 ? host::kExitDone : host::kExitFailed;
});

}  // namespace
