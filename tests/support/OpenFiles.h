// What this process has open, read from /proc/self/fd.
#pragma once

#include <string>

namespace ftest {

// Whether this process still has path open (some transfer or attempt has not ended).
bool isOpenHere(const std::string& path);

}  // namespace ftest
