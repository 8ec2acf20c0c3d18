// Our small stand-in for the few operating-system services the engine needs.
// Everything OS-specific lives behind this header; a port replaces platform/*.cpp only.
// All functions are thread-safe and never throw unless stated.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Debugger output: one write per message, bytes kept as given ("\r\n" included).
// Off unless FERROTUNE_DEBUG_LOG names "stderr" or a file path (created mode 0600).
void debugOutput(const std::string& text);

// Tests capture the sink in-process; an empty function removes the hook.
// While a hook is set it receives every message (the configured sink still writes too).
void setDebugHook(std::function<void(const std::string&)> hook);

// Whether a message would go anywhere (the configured sink or a hook), so that hot paths
// build their texts only then.
bool debugOutputOn();

// Code pages: 0 (CP_ACP) is the process's ANSI code page, which is UTF-8 here.
constexpr unsigned kCodePageAnsi = 0;
constexpr unsigned kCodePageGbk = 936;
constexpr unsigned kCodePageUtf8 = 65001;

// Converts bytes of one code page into UTF-32 wide text. Returns false when the code page
// is unknown; undecodable bytes become U+FFFD, as the OS does by default.
bool multiByteToWide(unsigned codePage, const std::string& in, std::wstring& out);
// Converts UTF-32 wide text into a code page; unmappable characters become '?'.
bool wideToMultiByte(unsigned codePage, const std::wstring& in, std::string& out);

void sleepMs(int64_t ms);
// Steady clock for intervals, in milliseconds from an arbitrary origin.
int64_t steadyMs();
// Wall clock: milliseconds since 1970-01-01 UTC, for time stamps and ids.
int64_t epochMs();
// The calling thread's last system error code (errno here), as an unsigned 32-bit value.
uint32_t lastError();

// Blocks SIGPIPE on the calling thread, so a dropped TLS connection cannot end the process.
void blockSigpipe();

// Renames from to to only when nothing (of any kind) stands at to, so that no entry is ever
// replaced. 0 on success, else the system error code (EEXIST when to is taken); on failure
// both paths stay as they were.
int renameNoReplace(const std::string& from, const std::string& to);

}  // namespace platform
