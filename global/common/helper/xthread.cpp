#include "global/common/helper/xthread.h"

#include "global/common/helper/trackerr.h"
#include "platform/platform.h"

namespace common {
namespace helper {

// Lets go of and retakes the caller's extra levels in loops, which the analysis cannot follow.
void condition_variable_recursive_mutex::wait(xrecursive_mutex& mtx) NO_THREAD_SAFETY_ANALYSIS {
    // A thread that does not hold mtx must not unlock the levels of the thread that does.
    if (!mtx.held_by_current_thread()) {
        FT_THROW_TRACKERR("common::helper::condition_variable_recursive_mutex::wait", "xthread",
                          "mtx.get_recursion_count() == 1");
    }
    const int n = mtx.get_recursion_count() - 1;
    for (int i = 0; i < n; ++i) mtx.unlock();
    if (mtx.get_recursion_count() != 1) {
        for (int i = 0; i < n; ++i) mtx.lock();
        FT_THROW_TRACKERR("common::helper::condition_variable_recursive_mutex::wait", "xthread",
                          "mtx.get_recursion_count() == 1");
    }
    cv_.wait(mtx);
    for (int i = 0; i < n; ++i) mtx.lock();
}

}  // namespace helper
}  // namespace common
