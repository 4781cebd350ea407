// SHA-1 (FIPS 180-1), served by the platform's crypto library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plover::crypto {

inline constexpr size_t kSha1Size = 20;

// Incremental SHA-1. Not copyable; finish() may be called once.
class Sha1 {
  public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(const void* data, size_t length);
    // Writes the 20-byte digest. False when the crypto library failed.
    bool finish(unsigned char digest[kSha1Size]);

  private:
    void* state_;
    bool ok_;
};

// One-shot digest of one buffer. False when the crypto library failed.
bool sha1(const void* data, size_t length, unsigned char digest[kSha1Size]);

}  // namespace plover::crypto
