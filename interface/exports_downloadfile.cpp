// The downloadFile export.
#include "interface/WorkImplement.h"
#include "interface/export_guard.h"

using exports::guard;
using exports::text;

extern "C" {

// Hands one download request to the facade and returns its id. Ids count from 1, so 0 can only
// mean that an exception was caught.
int downloadFile(const char* url, const char* savePath, bool highSpeed, int flags, int bitrate,
                 const char* backupUrls) {
    return guard(0, [&] {
        // A null backupUrls reaches the facade as an empty list of alternatives.
        return WorkImplement::instance()->downloadFile(text(url), text(savePath), highSpeed, flags, bitrate,
                                                       text(backupUrls));
    });
}

}  // extern "C"
