// The built library exports exactly the C names the host binds to, and nothing else leaks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

std::set<std::string> mapNames() {
    std::ifstream f(std::string(FT_SOURCE_DIR) + "/interface/ferrotune.map");
    std::set<std::string> names;
    std::string line;
    while (std::getline(f, line)) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        line = line.substr(start);
        if (line.size() < 2 || line.back() != ';' || line.find_first_of(":}") != std::string::npos) continue;
        names.insert(line.substr(0, line.size() - 1));
    }
    return names;
}

std::set<std::string> dynamicSymbols() {
    std::set<std::string> out;
    std::string cmd = std::string("nm -D --defined-only ") + FT_LIBRARY_PATH;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[1024];
    while (p && fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        auto sp = l.rfind(' ');
        std::string name = l.substr(sp + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        out.insert(name);
    }
    if (p) pclose(p);
    return out;
}

}  // namespace

TEST(Exports, TheVersionScriptListsTheFiftySevenNames) {
    auto names = mapNames();
    EXPECT_EQ(names.size(), 57u);
    for (const char* n : {"cancelDownoad", "checkUpdateYoutbueDl", "parseUtubedlUrl", "isSearchMixedUlr",
                          "setHightSpeedDownload", "requestFromRemoteWwebServer", "getfilesize",
                          "setSitesLoginUrlInfoCallback", "terminationAll"})
        EXPECT_TRUE(names.count(n)) << n;
}

TEST(Exports, EveryDefinedSymbolIsAnExportAndEachResolvesByItsPlainName) {
    void* lib = dlopen(FT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto names = mapNames();
    auto defined = dynamicSymbols();
    ASSERT_FALSE(defined.empty());
    for (const std::string& s : defined) EXPECT_TRUE(names.count(s)) << "leaked symbol " << s;
    // Every name the host binds to is defined, and resolves.
    for (const std::string& n : names) {
        EXPECT_TRUE(defined.count(n)) << "missing export " << n;
        EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
    }
    // The foundation's exports exist from the start.
    for (const char* n : {"setDownloadingCallback", "setProxyServer", "terminationAll",
                          "queryFileDownloadedInformation", "renamefile", "deletefile", "movefile",
                          "movedir", "getfilesize", "performRemoteUrl"})
        EXPECT_NE(dlsym(lib, n), nullptr) << n;
    EXPECT_EQ(dlsym(lib, "_Z8debugLogRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"), nullptr);
}

TEST(Exports, NullTextsCountAsEmptyAndNeverCrashTheHost) {
    void* lib = dlopen(FT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto getsize = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "getfilesize"));
    auto rename = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(lib, "renamefile"));
    auto del = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "deletefile"));
    auto move = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(lib, "movefile"));
    auto movedir = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(lib, "movedir"));
    auto proxy = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(lib, "setProxyServer"));
    auto query = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "queryFileDownloadedInformation"));
    auto perform = reinterpret_cast<int (*)(const char*, const char*, bool)>(dlsym(lib, "performRemoteUrl"));
    EXPECT_EQ(getsize(nullptr), 0);
    rename(nullptr, nullptr);
    del(nullptr);
    move(nullptr, nullptr);
    movedir(nullptr, nullptr);
    proxy(nullptr, nullptr);
    EXPECT_GT(query(nullptr), 0);
    EXPECT_GT(perform(nullptr, nullptr, true), 0);
}
