/*
 * Reports the stored keywords to the host by copying the list through the manager, writing it as
 * styled JSON and firing the history callback with the job's id.
 */
#include "suggest/AssociateHistory.h"

#include <json/json.h>

#include "interface/FunCallback.h"
#include "suggest/AssociateManage.h"

void AssociateHistory::run() {
    std::vector<std::string> list;
    if (!manager->historyForReport(path, list)) return;  // not JSON: no answer
    Json::Value report;
    for (const std::string& keyword : list) report.append(keyword);
    const std::string text = Json::StyledWriter().write(report);
    FunCallback::instance()->fireAssociateHistory(id, text.c_str());
}
