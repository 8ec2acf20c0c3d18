// Download control exports: pause, resume, stop, cancel, high-speed mode, concurrent downloads.
#include "interface/WorkImplement.h"
#include "interface/export_guard.h"

using exports::guard;

extern "C" {

// Passes each control call to the WorkImplement singleton on the caller's thread. The id, switch
// or count goes on unchecked, so this layer rejects nothing. As the exports return void, a
// swallowed exception looks like success to the host.
void pauseDownload(int id) {
    guard([&] { WorkImplement::instance()->pauseDownload(id); });
}

void goonDownload(int id) {
    guard([&] { WorkImplement::instance()->goonDownload(id); });
}

void stopDownload(int id) {
    guard([&] { WorkImplement::instance()->stopDownload(id); });
}

void cancelDownoad(int id) {
    guard([&] { WorkImplement::instance()->cancelDownoad(id); });
}

void setHightSpeedDownload(int id, int on) {
    guard([&] { WorkImplement::instance()->setHightSpeedDownload(id, on); });
}

void setDownloadTask(int count) {
    guard([&] { WorkImplement::instance()->setDownloadTask(count); });
}

}  // extern "C"
