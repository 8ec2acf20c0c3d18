// File subcommands: query, rename, delete, move, movedir, size.
#include <iostream>

#include "host/Host.h"

namespace {

int needArgs(const std::vector<std::string>& a, size_t n, const char* usage) {
    if (a.size() < n) {
        std::cerr << "usage: " << usage << "\n";
        return 2;
    }
    return 0;
}

HOST_COMMAND("query", "PATH", [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 1, "query PATH")) return rc;
    int id = host::fn<int (*)(const char*)>("queryFileDownloadedInformation")(a[0].c_str());
    host::printEvent("id", {{"id", host::num(id)}});
    bool ok = host::waiter().waitFor([&] {
        std::lock_guard<std::mutex> g(host::events().m);
        return host::events().codes.count(id) > 0;
    }, 10000);
    return ok ? 0 : 1;
});

HOST_COMMAND("rename", "FROM TO", [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 2, "rename FROM TO")) return rc;
    host::fn<void (*)(const char*, const char*)>("renamefile")(a[0].c_str(), a[1].c_str());
    return 0;
});

HOST_COMMAND("delete", "PATH", [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 1, "delete PATH")) return rc;
    host::fn<void (*)(const char*)>("deletefile")(a[0].c_str());
    return 0;
});

HOST_COMMAND("move", "FILE FOLDER", [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 2, "move FILE FOLDER")) return rc;
    host::fn<void (*)(const char*, const char*)>("movefile")(a[0].c_str(), a[1].c_str());
    return 0;
});

HOST_COMMAND("movedir", "FROM TO", [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 2, "movedir FROM TO")) return rc;
    host::fn<void (*)(const char*, const char*)>("movedir")(a[0].c_str(), a[1].c_str());
    return 0;
});

HOST_COMMAND("size", "PATH", [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 1, "size PATH")) return rc;
    int size = host::fn<int (*)(const char*)>("getfilesize")(a[0].c_str());
    host::printEvent("size", {{"path", host::str(a[0].c_str())}, {"size", host::num(size)}});
    return 0;
});

}  // namespace
