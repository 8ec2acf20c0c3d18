// Runs a shell command line for a test and collects what it writes to stdout.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ftest {

// The command's stdout; *rc (when given) gets its exit status, -1 when it could not be
// started or did not exit normally.
std::string runCommand(const std::string& cmd, int* rc = nullptr);

// Starts the host program (with --lib naming the built library) and these arguments as a
// child process whose standard output goes to /dev/null; its pid, or -1.
pid_t startHostProgram(const std::vector<std::string>& args);
// The child's exit status (128 + the signal when one ended it), or -1 when it has not
// ended within timeoutMs (it is killed then).
int waitChild(pid_t pid, int timeoutMs);

}  // namespace ftest
