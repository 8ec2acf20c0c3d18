// downloadFile: picks the task kind by the flags and hands it to the download manager.
#include <curl/curl.h>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "download/dash/MpdDownloadTask.h"
#include "download/DownloadManage.h"
#include "download/DownloadTask.h"
#include "download/FastDownloadTask.h"
#include "global/common/helper/debug_log.h"
#include "interface/FunCallback.h"
#include "interface/WorkImplement.h"

int WorkImplement::downloadFile(const std::string& url, const std::string& savePath, bool highSpeed,
                                int flags, int bitrate, const std::string& backupUrls) {
    const int id = newId();
    if ((flags & FT_FLAG_DASH) && !(flags & FT_FLAG_HLS)) {
        DownloadManage::instance()->addTask(
            boost::make_shared<MpdDownloadTask>(id, url, savePath, flags, bitrate, highSpeed));
        return id;
    }
    boost::shared_ptr<DownloadTaskBase> task;
    if (flags == 0) {
        task = boost::make_shared<FastDownloadTask>(id, url, savePath);
    } else {
        const int low = flags & 0xff;
        if ((low & 4) || (low & 8)) {
            // Playlist (4) and manifest (8) downloads are not part of this build: the host
            // hears that the download cannot start, with a transfer error code.
            debugLog((boost::format("downloadFile %d: no task kind for flags %d") % id % flags).str());
            FunCallback::instance()->fireDownloadBegin(id, CURLE_NOT_BUILT_IN, 0);
            return id;
        }
        task = boost::make_shared<DownloadTask>(id, url, savePath, highSpeed, flags, bitrate, backupUrls);
    }
    DownloadManage::instance()->addTask(task);
    return id;
}
