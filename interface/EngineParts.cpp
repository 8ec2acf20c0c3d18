#include "interface/EngineParts.h"

EngineParts& EngineParts::get() {
    // Never destroyed: pool threads may read it during static destruction.
    static EngineParts* parts = new EngineParts;
    return *parts;
}
