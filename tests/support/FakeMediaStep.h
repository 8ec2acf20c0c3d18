// FakeMediaStep: an end step (mp3 conversion, merge) of the tests' own, handed to a download
// through EngineParts::makeConvertMp3Step or makeMergeStep. It touches no file: run() lasts
// `ms` milliseconds (a negative ms: until `release` is set), ends early on cancel(), and the
// step succeeds when it ran, was not cancelled and `succeed` is set (FakeMediaStep(0, false):
// a step that fails at once, as a conversion of a file it cannot read does). The flags are atomic: the
// download's thread runs the step while the test reads and sets them.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "interface/EngineParts.h"

namespace ftest {

class FakeMediaStep : public MediaStepJob {
public:
    explicit FakeMediaStep(int ms = 300, bool succeed = true) : ms_(ms), succeed(succeed) {}
    void run() override {
        ran = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_ > 0 ? ms_ : 0);
        while (!cancelled && !release && (ms_ < 0 || std::chrono::steady_clock::now() < end))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void cancel() override { cancelled = true; }
    bool isCancelled() const override { return cancelled; }
    bool succeeded() const override { return ran && !cancelled && succeed; }

    std::atomic<bool> ran{false}, cancelled{false}, release{false};

private:
    const int ms_;

public:
    std::atomic<bool> succeed;
};

}  // namespace ftest
