// The facade's extraction requests: each draws an id and queues a task on the extractor
// bridge; the answer comes later through the task's callback.
#include "extractor/RunPythonManage.h"
#include "extractor/YoutubeDlUpdateTask.h"
#include "interface/ExtractionRequest.h"
#include "interface/WorkImplement.h"

int WorkImplement::parseUtubedlUrl(const std::string& url, const std::string& cookies) {
    int id = newId();
    return RunPythonManage::instance()->addParseTask(id, url, cookies);
}

int WorkImplement::search(const std::string& keyword, const std::string& cookies) {
    int id = newId();
    return RunPythonManage::instance()->addSearchTask(id, keyword, cookies);
}

int WorkImplement::parseUrl(int filetype, const std::string& sourceUrl, int quality,
                            const std::string& subtitleFormat, const std::string& subtitleLan,
                            const std::string& savelocation, const std::string& cookiesfile,
                            bool usehightquality, const std::string& param) {
    int id = newId();
    std::string json = buildTaskJson(filetype, sourceUrl, quality, subtitleFormat, subtitleLan,
                                     savelocation, cookiesfile, usehightquality, param);
    return RunPythonManage::instance()->addParseDownloadTask(id, json, param);
}

int WorkImplement::requestFromRemoteWwebServer(const std::string& request,
                                               const std::string& cookiesfile) {
    ExtractionRequest r = parseExtractionRequest(request);
    return parseUrl(r.filetype, r.url, r.quality, "vtt", r.subtitleLan, "", cookiesfile, true,
                    r.param);
}

void WorkImplement::unzipfile(const std::string& zipPath) {
    // Beside the archive: its path up to and including the last '/', or the whole path.
    size_t slash = zipPath.rfind('/');
    std::string dest = slash == std::string::npos ? zipPath : zipPath.substr(0, slash + 1);
    YoutubeDlUpdateTask::unzip(zipPath, dest);
}
