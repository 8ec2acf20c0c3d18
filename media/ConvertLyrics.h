// ConvertLyrics: turns a subtitle file (WebVTT) into LRC lyrics: two header lines, an empty
// line, then "[mm:ss.hh]text" for every line of every cue. The output is the subtitle's name
// with its file extension replaced by ".lrc"; a subtitle already saved as ".lrc" (a finished
// download) is first moved to a temporary name of its own and the lyrics take its place.
// Owner: shared pointer held by the media pool task. Threads: run() on one media thread;
// stop() does nothing. Reports the output path through the lyrics callback, also on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/BaseMedia.h"

class ConvertLyrics : public BaseMedia {
public:
    ConvertLyrics(int ownerTaskId, const std::string& subtitlePath);

    void stop() override {}
    void run() override;
    // Reads subtitlePath and writes the LRC file at output; false when the input could not
    // be read (the file then holds the header lines only). An output that names the input
    // itself is refused untouched.
    bool process(const std::string& output);

    // A cue's time in microseconds: its presentation time plus its display offset (in
    // milliseconds), held at INT64_MAX rather than overflowing.
    static int64_t cueTime(int64_t pts, uint32_t startDisplayMs);
    // One LRC time stamp, "[mm:ss.hh]", for a time in microseconds: whole milliseconds, then
    // the hundredths rounded up (1.234 s is [00:01.24]; 1.995 s carries to [00:02.00]).
    static std::string timeStamp(int64_t micros);
    // The lines a cue's text gives, tags removed.
    static std::vector<std::string> cueLines(const std::string& text);

private:
    std::string subtitlePath;
};
