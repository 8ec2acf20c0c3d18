// The debug log file named by FERROTUNE_DEBUG_LOG: owner-only, never reached through a link.
// The sink reads the setting once, so each case runs in its own process (one TEST each).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "global/common/helper/debug_log.h"
#include "support/ScratchDir.h"

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(DebugLogFile, AnExistingFileBecomesOwnerOnly) {
    ftest::ScratchDir dir;
    const std::string log = dir / "debug.log";
    ftest::writeFile(log, "before\n");
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    setenv("FERROTUNE_DEBUG_LOG", log.c_str(), 1);
    debugLog("one line");
    EXPECT_EQ(modeOf(log), mode_t(0600));
    EXPECT_EQ(ftest::readFile(log), "before\none line\r\n");  // appended, nothing lost
}

TEST(DebugLogFile, ALinkAtThePathIsNotFollowed) {
    ftest::ScratchDir dir;
    const std::string target = dir / "victim.txt";
    const std::string log = dir / "debug.log";
    ftest::writeFile(target, "precious\n");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    setenv("FERROTUNE_DEBUG_LOG", log.c_str(), 1);
    debugLog("secret-ish line");
    EXPECT_EQ(ftest::readFile(target), "precious\n");
    EXPECT_EQ(modeOf(target), mode_t(0644));
}

}  // namespace
