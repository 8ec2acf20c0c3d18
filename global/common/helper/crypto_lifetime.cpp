#include "global/common/helper/crypto_lifetime.h"

#include <openssl/crypto.h>

namespace common {
namespace helper {

void keepCryptoLibraryUntilExit() {
    // Only the first initialisation of the process decides whether the handler is registered.
    static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)done;
}

}  // namespace helper
}  // namespace common
