#include "interface/FunCallback.h"

boost::shared_ptr<FunCallback> FunCallback::instance() {
    // Never destroyed: library threads may fire callbacks during static destruction.
    static boost::shared_ptr<FunCallback>* inst =
        new boost::shared_ptr<FunCallback>(new FunCallback);
    return *inst;
}
