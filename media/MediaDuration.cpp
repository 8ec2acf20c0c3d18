#include "media/MediaDuration.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "interface/EngineParts.h"
#include "media/MediaManage.h"

namespace media {

int mediaDuration(const std::string& path) {
    EngineParts::get().startFacade();
    MediaManage::instance();
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return 0;
    int seconds = 0;
    // No length at all (FFmpeg's no-value marker) counts as none: 0, not a negative number.
    if (avformat_find_stream_info(in, nullptr) >= 0 && in->duration != AV_NOPTS_VALUE && in->duration > 0)
        seconds = static_cast<int>(in->duration / AV_TIME_BASE);
    avformat_close_input(&in);
    return seconds;
}

}  // namespace media
