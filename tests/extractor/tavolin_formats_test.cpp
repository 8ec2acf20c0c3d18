// The extractor module's own choice of formats, checked by a script with Debian's Python
// against the built scripts folder (the library it wraps is imported, not called).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(TavolinFormats, PicksDownloadsByTypeAndQuality) {
    std::string cmd = std::string("/usr/bin/python3 -I '") + FT_SOURCE_DIR +
                      "/tests/extractor/tavolin_formats_check.py' '" + FT_BINARY_DIR +
                      "/pyruntime/scripts' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_EQ(out, "ok\n");
}
