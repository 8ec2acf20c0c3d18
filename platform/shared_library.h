// Loaded shared libraries. Part of the OS layer: thread-safe, never throws.
#pragma once

#include <string>

namespace platform {

// Makes the symbols of the already loaded library that holds `symbol` visible to libraries
// loaded later. An embedded interpreter needs this when the host loaded us with local scope:
// the interpreter's extension modules find its functions only in the global scope.
// Returns false (with a reason) when the library cannot be found or promoted.
bool exposeLibrarySymbols(const void* symbol, std::string& error);

}  // namespace platform
