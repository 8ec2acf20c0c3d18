/*
 * Tests the predicate before each sleep and once more past the deadline, so a condition met during
 * the last sleep still counts.
 */
#include "support/Wait.h"

#include <chrono>
#include <thread>

namespace ftest {

bool waitUntil(const std::function<bool()>& pred, int timeoutMs, int stepMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

}  // namespace ftest
