// base64, URL encoding and CRC-32: pure functions over bytes.
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"

namespace {
// errno values of the protocol client's table.
constexpr int kNoMemory = 12;
constexpr int kMissing = 14;
}  // namespace

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit indexes into the
// alphabet. Missing bytes count as zero and their characters become "=": "A" gives v = 0x410000,
// indexes 16 and 16, so "QQ==". The result comes from malloc and the caller frees it.
char* gg_base64_encode(const char* text) {
    if (!text) {
        errno = kMissing;
        return nullptr;
    }
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const size_t n = std::strlen(text);
    // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters, plus the
    // terminator.
    char* out = static_cast<char*>(std::malloc((n + 2) / 3 * 4 + 1));
    if (!out) {
        errno = kNoMemory;
        return nullptr;
    }
    char* o = out;
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t b0 = in[i];
        const uint32_t b1 = i + 1 < n ? in[i + 1] : 0;
        const uint32_t b2 = i + 2 < n ? in[i + 2] : 0;
        const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    *o = 0;
    return out;
}

// Form-style encoding: a blank becomes "+" and other bytes outside the kept set become "%XX", so
// "a b/" gives "a+b%2F". The caller frees the result.
char* gg_urlencode(const char* text) {
    if (!text) {
        errno = kMissing;
        return nullptr;
    }
    const auto keep = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_' || c == '~';
    };
    // This pass must count by the same rules as the writing loop below, or the buffer would not
    // fit.
    size_t size = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        size += keep(*p) || *p == ' ' ? 1 : 3;
    }
    char* out = static_cast<char*>(std::malloc(size + 1));
    if (!out) {
        errno = kNoMemory;
        return nullptr;
    }
    static const char kHex[] = "0123456789ABCDEF";
    char* o = out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (keep(*p)) {
            *o++ = static_cast<char>(*p);
        } else if (*p == ' ') {
            *o++ = '+';
        } else {
            *o++ = '%';
            *o++ = kHex[*p >> 4];
            *o++ = kHex[*p & 15];
        }
    }
    *o = 0;
    return out;
}

uint32_t gg_crc32(uint32_t crc, const void* data, size_t length) {
    const auto* p = static_cast<const Bytef*>(data);
    while (length > 0) {
        // zlib takes the length as uInt, so longer data goes in pieces of at most 1 GiB, each
        // continuing from the last checksum.
        const uInt chunk = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        crc = static_cast<uint32_t>(::crc32(crc, p, chunk));
        p += chunk;
        length -= chunk;
    }
    return crc;
}

// Starts from the beginning whatever the current position, and moves that position. An empty file
// gives 0, just as a null or unseekable one does.
uint32_t gg_file_crc32(FILE* file) {
    if (!file) return 0;
    if (std::fseek(file, 0, SEEK_END) != 0) return 0;
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return 0;
    uint32_t crc = 0;
    unsigned char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0) crc = gg_crc32(crc, block, n);
    return crc;
}
