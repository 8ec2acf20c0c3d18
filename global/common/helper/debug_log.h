// The system's one diagnostic sink: each message goes to the debugger output with "\r\n".
// Callable from any thread; never throws. Never pass it a secret (credentials, cookies).
#pragma once

#include <string>

void debugLog(const std::string& message);
