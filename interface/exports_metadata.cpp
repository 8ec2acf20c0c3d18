// Metadata and duration exports: both run on the caller's thread.
#include "interface/export_guard.h"
#include "media/MediaDuration.h"
#include "media/MuxingMetadata.h"

using exports::guard;
using exports::text;

extern "C" {

bool setMediaMetadatas(const char* path, const char* json) {
    return guard(false, [&] { return MuxingMetadata::setMediaMetadatas(text(path), text(json)); });
}

int getMediaDuration(const char* path) {
    return guard(0, [&] { return media::mediaDuration(text(path)); });
}

}  // extern "C"
