// The installed library as an embedder meets it: `cmake --install` into a fresh prefix, then
// the C host built outside the source tree with nothing but pkg-config's flags.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "interface/ferrotune_values.h"
#include "support/Command.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"

namespace {

// Quotes a string for the shell. Nothing is special inside single quotes but the quote itself, so
// each one closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string sq(const std::string& s) {
    std::string o = "'";
    for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}

// Command output ends in a newline, which would otherwise land in the middle of paths built from
// it, such as libdir + "/libferrotune.so".
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

TEST(Install, PrefixHoldsTheVersionedLibraryThePublicHeadersAndAPkgConfigFile) {
    ftest::ScratchDir dir;
    const std::string prefix = dir / "prefix";
    // Starts as a failure, so the check below passes only once a status of 0 has been stored.
    int rc = -1;
    std::string out = ftest::runCommand(std::string(FT_CMAKE_COMMAND) + " --install " + sq(FT_BINARY_DIR) +
                                            " --prefix " + sq(prefix) + " 2>&1",
                                        &rc);
    ASSERT_EQ(rc, 0) << out;

    // Only the three public headers, in their own folder.
    EXPECT_EQ(ftest::entryNames(prefix + "/include"), std::vector<std::string>{"ferrotune"});
    EXPECT_EQ(ftest::entryNames(prefix + "/include/ferrotune"),
              (std::vector<std::string>{"ferrotune.h", "ferrotune_callbacks.h", "ferrotune_values.h"}));

    const std::string pc = trimmed(ftest::runCommand("find " + sq(prefix) + " -name ferrotune.pc"));
    ASSERT_FALSE(pc.empty()) << "no ferrotune.pc under " << prefix;
    // Cuts at the last slash: /p/lib/pkgconfig/ferrotune.pc gives /p/lib/pkgconfig.
    const std::string pcDir = pc.substr(0, pc.rfind('/'));
    const std::string env = "PKG_CONFIG_PATH=" + sq(pcDir) + " ";
    const std::string libdir =
        trimmed(ftest::runCommand(env + "pkg-config --variable=libdir ferrotune", &rc));
    ASSERT_EQ(rc, 0);
    const std::string soname = ftest::runCommand("readelf -d " + sq(libdir + "/libferrotune.so") + " 2>&1");
    // The bracket must follow the digits directly: libferrotune.so.1 matches, while
    // libferrotune.so and libferrotune.so.1.2 do not.
    EXPECT_TRUE(std::regex_search(soname, std::regex("SONAME.*\\[libferrotune\\.so\\.[0-9]+\\]"))) << soname;

    // The embedder: its source alone in a folder of its own, built as the README says.
    ftest::writeFile(dir / "app/app.c", ftest::readFile(std::string(FT_SOURCE_DIR) + "/tests/contract/c_client.c"));
    // The search path is exported because the shell expands $(pkg-config ...) before cc runs; an
    // assignment placed before cc would not reach it.
    out = ftest::runCommand("cd " + sq(dir / "app") + " && export " + env + "&& cc -std=c99 -Wall -Wextra -pedantic -Werror " +
                                FT_SANITIZE_CFLAGS + " app.c $(pkg-config --cflags --libs ferrotune) -o app 2>&1",
                            &rc);
    ASSERT_EQ(rc, 0) << out;
    const std::string needed = ftest::runCommand("readelf -d " + sq(dir / "app/app") + " 2>&1");
    // The linker copies the library's SONAME into the program, so the versioned name is what gets
    // loaded at run time.
    EXPECT_TRUE(std::regex_search(needed, std::regex("NEEDED.*\\[libferrotune\\.so\\.[0-9]+\\]"))) << needed;

    ftest::TestServer srv;
    srv.route("/file.bin", ftest::Reply().size(200000));
    // The loader does not search the scratch prefix by itself, hence LD_LIBRARY_PATH. A hang ends
    // after 90 seconds with a nonzero status.
    out = ftest::runCommand("LD_LIBRARY_PATH=" + sq(libdir) + " timeout 90 " + sq(dir / "app/app") + " " +
                                sq(srv.httpUrl("/file.bin")) + " " + sq(dir / "f.bin") + " " +
                                std::to_string(FT_FLAG_SEGMENTED) + " 2>&1",
                            &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(ftest::readFile(dir / "f.bin"), ftest::pattern(0, 200000));
}

}  // namespace
