#include "global/common/helper/debug_log.h"

#include <cstdlib>

#include "platform/platform.h"

void debugLog(const std::string& message) {
    try {
        std::string line;
        line.reserve(message.size() + 2);
        line += message;
        line += "\r\n";
        platform::debugOutput(line);
    } catch (...) {
        // Out of memory while logging: the message is lost, as with no debugger attached.
    }
}

bool debugLogEnabled() {
    static const bool on = [] {
        const char* where = std::getenv("FERROTUNE_DEBUG_LOG");
        return where != nullptr && *where != '\0';
    }();
    return on;
}
