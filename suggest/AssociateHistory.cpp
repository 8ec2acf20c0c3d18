#include "suggest/AssociateHistory.h"

#include <json/json.h>

#include "interface/FunCallback.h"
#include "suggest/AssociateManage.h"

void AssociateHistory::run() {
    Json::Value report;
    {
        common::helper::xlock_guard g(manager->historyLock);
        std::vector<std::string>& list = manager->history;
        if (list.empty()) {
            if (!AssociateManage::loadHistoryFile(path, list)) return;  // not JSON: no answer
        } else if (list.size() > AssociateManage::kMaxEntries) {
            list.resize(AssociateManage::kMaxEntries);
        }
        for (const std::string& keyword : list) report.append(keyword);
    }
    const std::string text = Json::StyledWriter().write(report);
    FunCallback::instance()->fireAssociateHistory(id, text.c_str());
}
