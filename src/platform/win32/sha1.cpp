// SHA-1 from Windows' own crypto API (CNG).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "platform/sha1.h"

namespace plover::crypto {

namespace {

struct CngHash {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;

    // The hash goes before the provider it was created from; handles still null after a failed
    // open or create are skipped.
    ~CngHash() {
        if (hash) ::BCryptDestroyHash(hash);
        if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

// Warning and error codes have the top bit set, so they are negative as an NTSTATUS.
bool succeeded(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

// A failed open skips the create, and ok_ carries the failure through update() to finish().
Sha1::Sha1() : state_(new CngHash), ok_(false) {
    auto* s = static_cast<CngHash*>(state_);
    ok_ = succeeded(
              ::BCryptOpenAlgorithmProvider(&s->algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0)) &&
          succeeded(::BCryptCreateHash(s->algorithm, &s->hash, nullptr, 0, nullptr, 0, 0));
}

Sha1::~Sha1() {
    delete static_cast<CngHash*>(state_);
}

void Sha1::update(const void* data, size_t length) {
    auto* s = static_cast<CngHash*>(state_);
    const auto* bytes = static_cast<const unsigned char*>(data);
    // BCryptHashData takes at most 4 GiB - 1 per call.
    while (ok_ && length) {
        // 5 GiB, for example, goes in as two chunks of 2147483647 bytes and one of 1073741826.
        const ULONG chunk = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<ULONG>(length);
        ok_ = succeeded(::BCryptHashData(s->hash, const_cast<PUCHAR>(bytes), chunk, 0));
        bytes += chunk;
        length -= chunk;
    }
}

bool Sha1::finish(unsigned char digest[kSha1Size]) {
    auto* s = static_cast<CngHash*>(state_);
    if (ok_) ok_ = succeeded(::BCryptFinishHash(s->hash, digest, kSha1Size, 0));
    const bool result = ok_;
    // The object serves one digest: after this, update() does nothing and another finish() returns
    // false, leaving its buffer untouched.
    ok_ = false;
    return result;
}

bool sha1(const void* data, size_t length, unsigned char digest[kSha1Size]) {
    Sha1 s;
    s.update(data, length);
    return s.finish(digest);
}

}  // namespace plover::crypto
