/*
 * Wraps one libcrypto EVP digest context: the constructor starts it, update feeds it and hex
 * finishes it. failed_ is the latch they share, and once set it makes later calls give false or an
 * empty string. Built without TESSU_HAVE_SHA256, the same members are stubs that start out failed.
 */
#include "support/sha256.h"

#ifdef TESSU_HAVE_SHA256
#include <openssl/evp.h>
#endif

namespace tessel {

#ifdef TESSU_HAVE_SHA256

bool sha256_available() { return true; }

Sha256::Sha256() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) failed_ = true;
    context_ = context;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

bool Sha256::update(const void* bytes, std::size_t n) {
    if (failed_ || context_ == nullptr) return false;
    // An empty chunk skips the library call and counts as success.
    if (n > 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes, n) != 1) failed_ = true;
    return !failed_;
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || context_ == nullptr ||
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length) != 1 || length != 32) {
        failed_ = true;
        return {};
    }
    // Set on success too: the context is finalized, so a second hex gives an empty string.
    failed_ = true;   // the stream has ended
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xA7 becomes "a7".
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

#else

bool sha256_available() { return false; }
Sha256::Sha256() : failed_(true) {}
Sha256::~Sha256() = default;
bool Sha256::update(const void*, std::size_t) { return false; }
std::string Sha256::hex() { return {}; }

#endif

}  // namespace tessel
