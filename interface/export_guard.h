// Helpers for the thin export files: every export is a guard around one call.
#pragma once

#include "interface/ferrotune.h"

namespace exports {

// The host must pass texts; a null one counts as "" rather than crashing the process.
inline const char* text(const char* s) { return s ? s : ""; }

// Runs f; no exception ever reaches the host (the fallback is returned instead).
template <class R, class F>
R guard(R fallback, F f) {
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

template <class F>
void guard(F f) {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace exports
