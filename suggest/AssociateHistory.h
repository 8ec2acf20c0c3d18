// AssociateHistory: one history report. Made on a host thread by
// AssociateManage::associateHistory, run once on the suggestion worker. It reads and fills
// the manager's list through AssociateManage::historyForReport.
#pragma once

#include <string>

#include "suggest/AssociateBase.h"

class AssociateManage;

class AssociateHistory : public AssociateBase {
public:
    AssociateHistory(AssociateManage* manager, const std::string& path) : manager(manager), path(path) {}
    ~AssociateHistory() override = default;
    void run() override;

private:
    AssociateManage* manager;  // the process-wide manager, never destroyed
    std::string path;
};
