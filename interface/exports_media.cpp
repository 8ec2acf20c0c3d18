// Media exports: mp3 conversion and merge are queued on the media pool; the test join runs on
// the caller's thread.
#include "interface/WorkImplement.h"
#include "interface/export_guard.h"
#include "media/MediaManage.h"

using exports::guard;
using exports::text;

extern "C" {

int convertVideoToMp3(int id, const char* path, int kbps) {
    return guard(0, [&] { return MediaManage::queueConvertVideoToMp3(id, text(path), kbps); });
}

int combineVideo(const char* videoPath, const char* audioPath) {
    return guard(MediaManage::kCombineId,
                 [&] { return MediaManage::instance()->combineVideo(text(videoPath), text(audioPath)); });
}

void testVideoMerges(const char* folder) {
    guard([&] { WorkImplement::instance()->testVideoMerges(text(folder)); });
}

}  // extern "C"
