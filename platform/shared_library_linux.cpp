#include "platform/shared_library.h"

#include <dlfcn.h>

namespace platform {

bool exposeLibrarySymbols(const void* symbol, std::string& error) {
    Dl_info info{};
    if (!dladdr(symbol, &info) || !info.dli_fname) {
        error = "no loaded library holds the symbol";
        return false;
    }
    // RTLD_NOLOAD: only the library already in the process, now with global scope. The extra
    // reference is kept on purpose: the library stays for the life of the process.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
    if (!handle) {
        const char* why = dlerror();
        error = why ? why : "dlopen failed";
        return false;
    }
    return true;
}

}  // namespace platform
