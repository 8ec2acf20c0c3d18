/*
 * Checks a file against a detached signature and a public key. The key, the signature and the file
 * are read whole into memory, then the key is parsed and OpenSSL does one verification over the
 * bytes. A failure at any stage returns false with its reason in why, which success leaves
 * untouched.
 */
#include "extractor/UpdateSignature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace {

const size_t kEd25519SignatureBytes = 64;

bool readAll(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

bool UpdateSignature::verify(const std::string& file, const std::string& sigFile,
                             const std::string& publicKeyPem, std::string& why) {
    std::string pem, sig, data;
    if (publicKeyPem.empty() || !readAll(publicKeyPem, pem)) {
        why = "cannot read the public key " + publicKeyPem;
        return false;
    }
    // The size must match exactly: raw bytes plus a trailing newline make 65 and are refused, as
    // is a hex or base64 text.
    if (!readAll(sigFile, sig) || sig.size() != kEd25519SignatureBytes) {
        why = "no Ed25519 signature in " + sigFile;
        return false;
    }
    if (!readAll(file, data)) {
        why = "cannot read " + file;
        return false;
    }
    // The BIO reads pem's memory in place, so pem has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    // A well-formed PEM key of another type, such as RSA, parses but stops here.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        why = "not an Ed25519 public key: " + publicKeyPem;
        ERR_clear_error();
        return false;
    }
    // Only a result of 1 counts as success, since OpenSSL reports failures as 0 or negative
    // values. A null context ends the chain before it is used.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 signs the message itself: no digest, one-shot verification.
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    if (!ok) why = "bad signature for " + file;
    ERR_clear_error();  // leave no error behind for the next TLS user of this thread
    return ok;
}
