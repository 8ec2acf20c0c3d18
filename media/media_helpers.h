// Small helpers shared by the media jobs: names, progress, FFmpeg odds and ends.
// Reentrant; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVCodec;
struct AVFormatContext;
struct AVOutputFormat;
struct AVPacket;
struct AVStream;

namespace media {

// The extension of the file name, from its last '.' (".vtt"); "" when the name has none. '/'
// is the only separator: a '\' is part of a file name here, so "C:\my.folder\subs" has
// the extension ".folder\subs".
std::string fileExtension(const std::string& path);
// path with the extension of its file name (as fileExtension finds it) replaced by ext
// (".mp4"); a file name without '.' is returned unchanged (a '.' in a folder name is never
// taken for an extension).
std::string replaceFileExtension(const std::string& path, const std::string& ext);

// Percent of done in total, truncated, 0 when total is not positive, never above 100.
int percentOf(int64_t done, int64_t total);

// The rate closest to rate that the encoder accepts (rate itself when it lists none).
int nearestSampleRate(const AVCodec* codec, int rate);

// Renames from over to (replacing it in one step); false when it did not happen.
bool renameOver(const std::string& from, const std::string& to);

// Decoding times for a stream whose packets may come without one (Matroska stores none: the
// first packets of a stream with B-frames have only a presentation time). Fed every packet's
// presentation time in decoding order, it gives the decoding time a muxer would derive: the
// smallest of the last (reorder delay + 1) presentation times. One per stream and file.
class DtsFromPts {
public:
    explicit DtsFromPts(const AVStream* stream);
    // The decoding time for a packet with this presentation time and duration.
    int64_t next(int64_t pts, int64_t duration);
    // Feeds the packet to next() and fills its missing times: the decoding time with the
    // implied one, then each of the two from the other.
    void fillTimes(AVPacket* pkt);

private:
    int delay_;
    int64_t frameTicks_;  // duration used when a packet has none
    std::vector<int64_t> buf_;
};

// Index of the container's first stream of this media type (AVMediaType), -1 when none.
int firstStreamIndex(const AVFormatContext* container, int mediaType);

// Closes an output container's file (unless its format, by default the context's own, needs
// none) and frees the context; out becomes null. False when closing the file failed.
bool closeOutputContext(AVFormatContext*& out, const AVOutputFormat* format = nullptr);

// FFmpeg's text for an error code.
std::string avError(int code);

}  // namespace media
