// Copies of bytes taken out of packet bodies, for the handlers of the connected state.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/errors.h"

// A new text holding the bytes of p[0..n) up to the first zero byte, terminated; null with
// errno 12 when out of memory.
inline char* gg_copy_text(const char* p, size_t n) {
    const void* zero = n ? std::memchr(p, 0, n) : nullptr;
    if (zero) n = static_cast<size_t>(static_cast<const char*>(zero) - p);
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) {
        errno = GG_ERR_NOMEM;
        return nullptr;
    }
    if (n) std::memcpy(out, p, n);
    out[n] = 0;
    return out;
}

// A new buffer holding all n bytes of p followed by a zero byte; null with errno 12.
inline char* gg_copy_bytes(const void* p, size_t n) {
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) {
        errno = GG_ERR_NOMEM;
        return nullptr;
    }
    if (n) std::memcpy(out, p, n);
    out[n] = 0;
    return out;
}
