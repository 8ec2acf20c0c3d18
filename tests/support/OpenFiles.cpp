/*
 * Compares each descriptor's link target with the path as plain text, so the path must be the
 * absolute, link-free name the kernel reports, or an open file goes unnoticed.
 */
#include "support/OpenFiles.h"

#include <dirent.h>
#include <unistd.h>

namespace ftest {

bool isOpenHere(const std::string& path) {
    bool open = false;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char target[4096];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, size_t(n)) == path) open = true;
        }
        ::closedir(d);
    }
    return open;
}

}  // namespace ftest
