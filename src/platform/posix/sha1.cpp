/*
 * Computes SHA-1 through OpenSSL's EVP calls; ok_ carries the first failure along, so update()
 * needs no result and finish() reports it.
 */
#include "platform/sha1.h"

#include <openssl/evp.h>

namespace plover::crypto {

Sha1::Sha1() : state_(EVP_MD_CTX_new()), ok_(false) {
    if (state_) ok_ = EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(state_), EVP_sha1(), nullptr);
}

Sha1::~Sha1() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_));
}

void Sha1::update(const void* data, size_t length) {
    if (ok_ && length) ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, length);
}

bool Sha1::finish(unsigned char digest[kSha1Size]) {
    unsigned int n = 0;
    if (ok_) ok_ = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), digest, &n);
    ok_ = ok_ && n == kSha1Size;
    const bool result = ok_;
    // A finished context takes no more data: later update() calls do nothing and a second finish()
    // returns false.
    ok_ = false;
    return result;
}

bool sha1(const void* data, size_t length, unsigned char digest[kSha1Size]) {
    Sha1 s;
    s.update(data, length);
    return s.finish(digest);
}

}  // namespace plover::crypto
