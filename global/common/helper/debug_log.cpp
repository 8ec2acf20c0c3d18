#include "global/common/helper/debug_log.h"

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

bool debugLogEnabled() { return platform::debugOutputOn(); }

namespace common {
namespace helper {
namespace detail {
void debugLogBadFormat(const char* format) {
    debugLog(std::string("(arguments do not fit the format) ") + (format ? format : ""));
}
}  // namespace detail
}  // namespace helper
}  // namespace common
