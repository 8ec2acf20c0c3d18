// UpdateSignature: checks an update archive against its detached Ed25519 signature with
// OpenSSL's EVP interface. The public key is a PEM file (FERROTUNE_UPDATE_PUBKEY, read by
// the updater). Stateless and reentrant: any thread, no lock.
#pragma once

#include <string>

namespace UpdateSignature {

// True when sigFile holds the 64-byte Ed25519 signature of file's bytes made with the key of
// publicKeyPem. Otherwise false, with the reason in why.
bool verify(const std::string& file, const std::string& sigFile, const std::string& publicKeyPem,
            std::string& why);

}  // namespace UpdateSignature
