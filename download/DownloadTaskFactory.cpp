/*
 * Turns a download's flag word into one of four task kinds and builds the matching task, handing
 * each class only the arguments its constructor takes.
 */
#include "download/DownloadTaskFactory.h"

#include <boost/make_shared.hpp>

#include "interface/ferrotune_values.h"
#include "download/DownloadTask.h"
#include "download/FastDownloadTask.h"
#include "download/dash/MpdDownloadTask.h"
#include "download/hls/M3u8DownloadTask.h"
#include "download/http/ProxySetting.h"

DownloadTaskFactory::Kind DownloadTaskFactory::kindOf(int flags) {
    const int low = flags & 0xff;
    // Compares the whole word, not the low byte: flags of 0x100 have a zero low byte but are not
    // 0, so they end up as Segmented.
    if (flags == FT_FLAG_SINGLE) return Kind::SingleConnection;
    if (low & FT_FLAG_HLS) return Kind::Hls;
    if (low & FT_FLAG_DASH) return Kind::Dash;
    return Kind::Segmented;
}

boost::shared_ptr<DownloadTaskBase> DownloadTaskFactory::make(int id, const std::string& url,
                                                              const std::string& savePath, bool highSpeed,
                                                              int flags, int bitrate,
                                                              const std::string& backupUrls) {
    // Each task is born in a shared pointer because the base calls shared_from_this, for instance
    // in markFinished, which needs an owning pointer to exist.
    switch (kindOf(flags)) {
        case Kind::SingleConnection:
            return boost::make_shared<FastDownloadTask>(id, url, savePath, ProxySetting::current());
        case Kind::Hls:
            // highSpeed and backupUrls are dropped for this kind.
            return boost::make_shared<M3u8DownloadTask>(id, url, savePath, flags, bitrate);
        case Kind::Dash:
            return boost::make_shared<MpdDownloadTask>(id, url, savePath, flags, bitrate, highSpeed);
        case Kind::Segmented:
            break;
    }
    // Stands after the switch so that a Kind without its own case also yields a segmented task.
    return boost::make_shared<DownloadTask>(id, url, savePath, highSpeed, flags, bitrate, backupUrls);
}
