// Lyrics export: the subtitle-to-lyrics conversion, queued on the media pool.
#include "interface/export_guard.h"
#include "media/MediaManage.h"

using exports::guard;
using exports::text;

extern "C" {

int convertSubtitleToLyrics(const char* path) {
    return guard(0, [&] { return MediaManage::queueConvertSubtitleToLyrics(text(path)); });
}

}  // extern "C"
