// A host that leaves while the engine's threads still work: the process ends without those
// threads finding the libraries they use already torn down (the crypto library's global
// state is freed by its own exit handler unless the engine keeps it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "global/common/helper/text_helpers.h"
#include "interface/WorkImplement.h"
#include "support/Wait.h"

// In a child of its own: the engine starts, a thread hashes names as an HLS stream does at
// the end of its run, and the process exits under it. A sanitizer build reports what that
// thread touched after the exit freed it, and the child then ends with its error code.
TEST(ProcessExit, AThreadStillHashingWhenTheProcessExitsFindsTheCryptoLibraryIntact) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WorkImplement::instance();
            static std::atomic<int> hashed{0};
            std::thread([] {
                for (;;) {
                    md5hex("/music/a song.ts", ".old");
                    ++hashed;
                }
            }).detach();
            ftest::waitUntil([] { return hashed.load() > 1000; }, 30000);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
