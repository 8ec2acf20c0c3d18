// RSA for the host: encrypt with the public key, decrypt with the private key, PKCS#1 v1.5
// padding, over OpenSSL's EVP interface. The key pair comes from two PEM files named by
// FERROTUNE_RSA_PUBLIC_KEY and FERROTUNE_RSA_PRIVATE_KEY (the names are read once, the files
// on every call); with a setting missing the answer is "". No lock, nothing shared between
// calls: any number of threads may call at once.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "global/common/helper/never_destroyed.h"
#include "interface/WorkImplement.h"

namespace {

const size_t kWorkBuffer = 4098;

std::string settingPath(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

const std::string& publicKeyFile() {
    return common::helper::neverDestroyed<const std::string>(
        [] { return new std::string(settingPath("FERROTUNE_RSA_PUBLIC_KEY")); });
}

const std::string& privateKeyFile() {
    return common::helper::neverDestroyed<const std::string>(
        [] { return new std::string(settingPath("FERROTUNE_RSA_PRIVATE_KEY")); });
}

// A key file protected by a passphrase is refused: OpenSSL's default would ask for one on
// the terminal and block the host's thread.
int noPassphrase(char*, int, int, void*) { return 0; }

bool readPem(const std::string& path, std::string& pem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// One RSA operation on the bytes of in before its zero; the result text (the output up to
// its first zero byte) and its zero go to out. Failures give "".
void rsaCall(const std::string& keyFile, bool encrypt, const char* in, char* out) {
    if (!out) return;
    unsigned char work[kWorkBuffer];
    std::memset(work, 0, sizeof work);
    bool ok = false;
    std::string pem;
    if (!keyFile.empty()) {
        BIO* bio = readPem(keyFile, pem) ? BIO_new_mem_buf(pem.c_str(), -1) : nullptr;
        if (!bio) {
            std::printf("Failed to create key BIO");
            std::fflush(stdout);
        }
        EVP_PKEY* key = nullptr;
        if (bio) {
            key = encrypt ? PEM_read_bio_PUBKEY(bio, nullptr, noPassphrase, nullptr)
                          : PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr);
            if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
                std::printf("Failed to create RSA");
                std::fflush(stdout);
            }
        }
        EVP_PKEY_CTX* ctx = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
        if (ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0) {
            // Newer OpenSSL answers a bad padding with random bytes unless told not to;
            // OpenSSL 3.0 does not know the setting and always fails such a text.
            if (!encrypt) EVP_PKEY_CTX_ctrl_str(ctx, "rsa_pkcs1_implicit_rejection", "0");
            const unsigned char* data = reinterpret_cast<const unsigned char*>(in ? in : "");
            size_t outLen = sizeof work - 2;  // the result always keeps a zero after it
            ok = (encrypt ? EVP_PKEY_encrypt(ctx, work, &outLen, data, std::strlen(in ? in : ""))
                          : EVP_PKEY_decrypt(ctx, work, &outLen, data, std::strlen(in ? in : ""))) > 0;
        }
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        BIO_free(bio);
    }
    const char* result = ok ? reinterpret_cast<const char*>(work) : "";
    std::memcpy(out, result, std::strlen(result) + 1);
}

}  // namespace

void WorkImplement::rsaEncrypt(const char* in, char* out) { rsaCall(publicKeyFile(), true, in, out); }

void WorkImplement::rsaDecrypt(const char* in, char* out) { rsaCall(privateKeyFile(), false, in, out); }
