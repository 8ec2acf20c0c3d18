// The crypto library's global state, kept for the whole process.
// By default OpenSSL frees its global tables in an exit handler; the engine's pool threads are
// never joined and can still hash a name or run a TLS transfer while the process exits, and
// would then read freed memory (a crash at exit). Called once at start-up, before anything
// initialises OpenSSL; a host that initialised it earlier keeps its own choice. Any thread.
#pragma once

namespace common {
namespace helper {

void keepCryptoLibraryUntilExit();

}  // namespace helper
}  // namespace common
