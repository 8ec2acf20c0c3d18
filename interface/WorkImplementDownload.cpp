// The facade's download work that the download engine implements.
#include "download/DownloadManage.h"
#include "interface/EngineParts.h"
#include "interface/WorkImplement.h"

void WorkImplement::cancelDownoad(int id) {
    // Extractor tasks and downloads share the id counter: at most one of the two finds it.
    EngineParts& parts = EngineParts::get();
    if (parts.cancelExtractorTask) parts.cancelExtractorTask(id);
    DownloadManage::instance()->cancelTask(id);
}
