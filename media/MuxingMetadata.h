// MuxingMetadata: rewrites the container metadata of an audio file from a JSON object (each
// string member one entry; nothing else, the input's own entries are not kept), copying the
// first audio stream unchanged. The result goes to "<input>.<ext>" first and replaces the
// input by rename only when every write and the trailer succeeded; a stranger standing at
// that temporary name is moved aside to "<temporary>bk" and back.
// Owner: the caller's stack (setMediaMetadatas). Threads: the caller's, start to end.
#pragma once

#include <string>

#include "media/BaseMedia.h"

struct AVDictionary;

class MuxingMetadata : public BaseMedia {
public:
    MuxingMetadata(const std::string& path, const std::string& json);

    // The export's work: FFmpeg ready, then process().
    static bool setMediaMetadatas(const std::string& path, const std::string& json);

    void stop() override {}
    void run() override { process(); }
    // True when the input was rewritten.
    bool process();
    bool remux();
    // Fills dict from the JSON object; true when it had at least one member.
    bool applyMetadata(AVDictionary** dict);

    const std::string& temporaryPath() const { return outputPath; }

private:
    std::string inputPath;
    std::string outputPath;
    std::string metadataJson;
    std::string extension;
};
