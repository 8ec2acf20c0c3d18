// downloadFile: picks the task kind by the flags and hands it to the download manager.
#include <boost/make_shared.hpp>

#include "download/dash/MpdDownloadTask.h"
#include "download/DownloadManage.h"
#include "download/DownloadTask.h"
#include "download/FastDownloadTask.h"
#include "download/hls/M3u8DownloadTask.h"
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
    if (flags == 0)
        task = boost::make_shared<FastDownloadTask>(id, url, savePath);
    else if (flags & 0xff & FT_FLAG_HLS)  // 4 in the low byte wins over 8
        task = boost::make_shared<M3u8DownloadTask>(id, url, savePath, flags, bitrate);
    else
        task = boost::make_shared<DownloadTask>(id, url, savePath, highSpeed, flags, bitrate, backupUrls);
    DownloadManage::instance()->addTask(task);
    return id;
}
