// downloadFile: a task of the kind the flags pick (DownloadTaskFactory), handed to the
// download manager.
#include "download/DownloadManage.h"
#include "download/DownloadTaskFactory.h"
#include "interface/WorkImplement.h"

int WorkImplement::downloadFile(const std::string& url, const std::string& savePath, bool highSpeed,
                                int flags, int bitrate, const std::string& backupUrls) {
    const int id = newId();
    DownloadManage::instance()->addTask(
        DownloadTaskFactory::make(id, url, savePath, highSpeed, flags, bitrate, backupUrls));
    return id;
}
