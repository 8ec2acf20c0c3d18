#include "global/common/helper/never_destroyed.h"
#include "interface/FunCallback.h"

boost::shared_ptr<FunCallback> FunCallback::instance() {
    // Never destroyed: library threads may fire callbacks during static destruction.
    return common::helper::neverDestroyedShared<FunCallback>([] { return new FunCallback; });
}
