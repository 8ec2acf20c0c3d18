// Suggestion exports: suggestion requests and the keyword history, all answered (when at
// all) on the suggestion worker.
#include "interface/WorkImplement.h"
#include "interface/export_guard.h"
#include "suggest/AssociateManage.h"

using exports::guard;
using exports::text;

extern "C" {

int associate(const char* keyword) {
    return guard(0, [&] { return AssociateManage::associateNew(text(keyword)); });
}

int associateHistory(void) {
    return guard(0, [&] { return AssociateManage::associateHistoryNew(); });
}

void saveAssociateHistory(const char* keyword) {
    guard([&] {
        WorkImplement::instance();
        AssociateManage::instance()->saveHistory(text(keyword));
    });
}

void eraseAssociateHistory(const char* keyword) {
    guard([&] {
        WorkImplement::instance();
        AssociateManage::instance()->eraseHistory(text(keyword));
    });
}

}  // extern "C"
