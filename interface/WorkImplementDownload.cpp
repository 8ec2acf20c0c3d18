// The facade's download work that the download engine implements: cancel, and the control
// exports, which the download manager carries out.
#include "download/DownloadManage.h"
#include "interface/EngineParts.h"
#include "interface/WorkImplement.h"

void WorkImplement::cancelDownoad(int id) {
    // Extractor tasks and downloads share the id counter: at most one of the two finds it.
    EngineParts& parts = EngineParts::get();
    if (parts.cancelExtractorTask) parts.cancelExtractorTask(id);
    DownloadManage::instance()->cancelTask(id);
}

void WorkImplement::pauseDownload(int id) { DownloadManage::instance()->pauseTask(id); }

void WorkImplement::goonDownload(int id) { DownloadManage::instance()->goonTask(id); }

void WorkImplement::stopDownload(int id) { DownloadManage::instance()->stopTask(id); }

void WorkImplement::setHightSpeedDownload(int id, int on) {
    DownloadManage::instance()->setTaskHighSpeed(id, on);
}

void WorkImplement::setDownloadTask(int count) { DownloadManage::instance()->setDownloadTask(count); }
