// The system's one diagnostic sink: each message goes to the debugger output with "\r\n".
// Callable from any thread; never throws. Never pass it a secret (credentials, cookies).
#pragma once

#include <boost/format.hpp>

#include <initializer_list>
#include <string>

void debugLog(const std::string& message);

// Whether a message would go anywhere (FERROTUNE_DEBUG_LOG names a sink, or a test hook is
// set), so that callers on hot paths build their texts only then.
bool debugLogEnabled();

namespace common {
namespace helper {
namespace detail {
// Logs a format that does not fit its arguments as it stands: a logging slip must not throw
// out of the code that logs.
void debugLogBadFormat(const char* format);
}  // namespace detail
}  // namespace helper
}  // namespace common

// debugLogf("ThreadsDownload start, threadidx: %d", idx): Boost.Format with the arguments in
// order, built only when the sink is on.
template <class... Args>
void debugLogf(const char* format, const Args&... args) {
    if (!debugLogEnabled()) return;
    std::string text;
    try {
        boost::format f(format);
        (void)std::initializer_list<int>{((void)(f % args), 0)...};
        text = f.str();
    } catch (const boost::io::format_error&) {
        common::helper::detail::debugLogBadFormat(format);
        return;
    } catch (...) {
        return;  // out of memory: lost, as debugLog loses it
    }
    debugLog(text);
}
