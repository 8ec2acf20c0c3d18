// PCM-to-mp3 coder exports: open, feed, close. The encoding runs on the coder pool.
#include "interface/WorkImplement.h"
#include "interface/export_guard.h"
#include "media/lame/LameObjManage.h"

using exports::guard;
using exports::text;

extern "C" {

// Drives a coder that the host names by its own id, from begin through encode to close. Each
// export calls instance() and drops the result, because the engine must be running before
// LameObjManage is used.
int beginLameMp3Coder(int id, const char* path, int sampleRate, int channels, int unused1, int unused2) {
    return guard(id, [&] {
        WorkImplement::instance();
        return LameObjManage::instance()->beginCoder(id, text(path), sampleRate, channels, unused1, unused2);
    });
}

int encodeMp3FromPcmdata(int id, const void* pcm, int length, int timestamp) {
    // The fallback equals the unknown-id result, as 0 would report the data as accepted.
    return guard(-1, [&] {
        WorkImplement::instance();
        return LameObjManage::instance()->encodeData(id, pcm, length, timestamp);
    });
}

void closeLameMp3Coder(int id) {
    guard([&] {
        WorkImplement::instance();
        LameObjManage::instance()->closeCoder(id);
    });
}

}  // extern "C"
