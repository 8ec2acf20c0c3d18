// The bounded wait of the tests.
#pragma once

#include <functional>

namespace ftest {

// Polls pred every stepMs until it holds or timeoutMs passed; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs, int stepMs = 20);

}  // namespace ftest
