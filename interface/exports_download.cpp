// Download control exports: pause, resume, stop, cancel, high-speed mode, concurrent downloads.
#include "download/DownloadManage.h"
#include "interface/WorkImplement.h"
#include "interface/export_guard.h"

using exports::guard;

extern "C" {

void pauseDownload(int id) {
    guard([&] { WorkImplement::instance(); DownloadManage::instance()->pauseTask(id); });
}

void goonDownload(int id) {
    guard([&] { WorkImplement::instance(); DownloadManage::instance()->goonTask(id); });
}

void stopDownload(int id) {
    guard([&] { WorkImplement::instance(); DownloadManage::instance()->stopTask(id); });
}

void cancelDownoad(int id) {
    guard([&] { WorkImplement::instance()->cancelDownoad(id); });
}

void setHightSpeedDownload(int id, int on) {
    guard([&] { WorkImplement::instance(); DownloadManage::instance()->setTaskHighSpeed(id, on); });
}

void setDownloadTask(int count) {
    guard([&] { WorkImplement::instance(); DownloadManage::instance()->setDownloadTask(count); });
}

}  // extern "C"
