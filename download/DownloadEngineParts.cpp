// How the facade reaches the download engine (start-up, the query thread's prefill,
// terminationAll and the remote-request jobs).
#include <boost/make_shared.hpp>

#include "download/DownloadManage.h"
#include "download/http/PerformTask.h"
#include "interface/EngineParts.h"

FT_REGISTER_ENGINE_PART([](EngineParts& p) {
    p.startDownload = [] { DownloadManage::instance(); };
    p.prefillCurlHandles = [] { DownloadManage::instance()->fillCurlPool(true); };
    p.stopAllDownloads = [] { DownloadManage::instance()->stopAll(); };
    p.stopDownloadPools = [] { DownloadManage::instance()->stopPools(); };
    p.performRequest = [](int id, const std::string& url, const std::string& data, bool post, int& code,
                          std::string& body) {
        auto task = boost::make_shared<PerformTask>(id);
        body = task->perform(url, data, post);
        code = task->getStatus();
    };
});
