// Runs a shell command line for a test and collects what it writes to stdout.
#pragma once

#include <string>

namespace ftest {

// The command's stdout; *rc (when given) gets its exit status, -1 when it could not be
// started or did not exit normally.
std::string runCommand(const std::string& cmd, int* rc = nullptr);

}  // namespace ftest
