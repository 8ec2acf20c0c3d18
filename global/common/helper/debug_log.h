// The system's one diagnostic sink: each message goes to the debugger output with "\r\n".
// Callable from any thread; never throws. Never pass it a secret (credentials, cookies).
#pragma once

#include <string>

void debugLog(const std::string& message);

// Whether a message would go anywhere (FERROTUNE_DEBUG_LOG names a sink, or a test hook is
// set), so that callers on hot paths build their texts only then.
bool debugLogEnabled();
