// downloadFile: picks the task kind by the flags and hands it to the download manager.
#include <boost/make_shared.hpp>

#include "interface/ferrotune_values.h"
#include "download/dash/MpdDownloadTask.h"
#include "download/DownloadManage.h"
#include "download/DownloadTask.h"
#include "download/FastDownloadTask.h"
#include "download/hls/M3u8DownloadTask.h"
#include "interface/WorkImplement.h"

int WorkImplement::downloadFile(const std::string& url, const std::string& savePath, bool highSpeed,
                                int flags, int bitrate, const std::string& backupUrls) {
    const int id = newId();
    // Only the whole value 0 is a single connection; the kind bits are read from the low byte,
    // and HLS wins when DASH is set as well.
    const int low = flags & 0xff;
    boost::shared_ptr<DownloadTaskBase> task;
    if (flags == FT_FLAG_SINGLE)
        task = boost::make_shared<FastDownloadTask>(id, url, savePath);
    else if (low & FT_FLAG_HLS)
        task = boost::make_shared<M3u8DownloadTask>(id, url, savePath, flags, bitrate);
    else if (low & FT_FLAG_DASH)
        task = boost::make_shared<MpdDownloadTask>(id, url, savePath, flags, bitrate, highSpeed);
    else
        task = boost::make_shared<DownloadTask>(id, url, savePath, highSpeed, flags, bitrate, backupUrls);
    DownloadManage::instance()->addTask(task);
    return id;
}
