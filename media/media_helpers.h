// Small helpers shared by the media jobs: names, progress, FFmpeg odds and ends.
// Reentrant; no shared state.
#pragma once

#include <cstdint>
#include <string>

struct AVCodec;

namespace media {

// path with the extension of its file name replaced by ext (".mp4"); a file name without
// '.' is returned unchanged (a '.' in a folder name is never taken for an extension).
std::string replaceFileExtension(const std::string& path, const std::string& ext);

// Percent of done in total, truncated, 0 when total is not positive, never above 100.
int percentOf(int64_t done, int64_t total);

// The rate closest to rate that the encoder accepts (rate itself when it lists none).
int nearestSampleRate(const AVCodec* codec, int rate);

// Renames from over to (replacing it in one step); false when it did not happen.
bool renameOver(const std::string& from, const std::string& to);

// Removes a file if there is one; never throws.
void removeFile(const std::string& path);

// FFmpeg's text for an error code.
std::string avError(int code);

}  // namespace media
