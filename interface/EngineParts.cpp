#include "global/common/helper/never_destroyed.h"
#include "interface/EngineParts.h"

EngineParts& EngineParts::get() {
    // Never destroyed: pool threads may read it during static destruction.
    return common::helper::neverDestroyed<EngineParts>([] { return new EngineParts; });
}
