#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"
#include "codecs/log.h"

namespace {

// Windows-1250 (Central European) code points of the bytes 0x80 to 0xFF; the five bytes
// the code page leaves undefined read as "?".
constexpr uint16_t kCp1250[128] = {
    0x20AC, 0x003F, 0x201A, 0x003F, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x003F, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 0x88
    0x003F, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x003F, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 0x98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // 0xA8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // 0xB8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // 0xC0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // 0xC8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // 0xD0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // 0xD8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // 0xE0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // 0xE8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // 0xF0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // 0xF8
};

void putUtf8(unsigned char*& out, uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
        *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
        *out++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
}

// One character read from text[i..n): its code point and byte length. A malformed
// sequence (a byte that cannot start a character, a lead byte whose continuation is
// missing, out of range or cut off by the end) reads as kMalformed with the length of its
// longest valid beginning, at least 1, so it stands for exactly one character.
constexpr uint32_t kMalformed = 0xFFFFFFFFu;

struct Decoded {
    uint32_t cp;
    size_t length;
};

Decoded decodeUtf8(const unsigned char* text, size_t i, size_t n) {
    const unsigned char c = text[i];
    if (c < 0x80) return {c, 1};
    size_t len;
    uint32_t cp;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c < 0xC2) {
        return {kMalformed, 1};
    } else if (c <= 0xDF) {
        len = 2;
        cp = c & 0x1Fu;
    } else if (c <= 0xEF) {
        len = 3;
        cp = c & 0x0Fu;
        if (c == 0xE0) low = 0xA0;  // shorter forms are overlong
    } else if (c <= 0xF4) {
        len = 4;
        cp = c & 0x07u;
        if (c == 0xF0) low = 0x90;   // overlong
        if (c == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return {kMalformed, 1};
    }
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= n) return {kMalformed, k};
        const unsigned char b = text[i + k];
        const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) return {kMalformed, k};
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return {cp, len};
}

// The reverse of kCp1250 for every code point the table holds (all lie below 0x2200):
// the byte of the first entry holding it, or 0 for none. Built once, on first use.
constexpr uint16_t maxCodePoint() {
    uint16_t m = 0;
    for (uint16_t cp : kCp1250) m = cp > m ? cp : m;
    return m;
}

struct ReverseCp1250 {
    static constexpr uint32_t kLimit = 0x2200;
    static_assert(maxCodePoint() < kLimit);
    unsigned char bytes[kLimit] = {};
    ReverseCp1250() {
        for (unsigned k = 128; k-- > 0;) {
            if (kCp1250[k] >= 0x80) bytes[kCp1250[k]] = static_cast<unsigned char>(0x80 + k);
        }
    }
};

char unicodeToCp1250(uint32_t cp) {
    static const ReverseCp1250 reverse;
    const unsigned char byte = cp < ReverseCp1250::kLimit ? reverse.bytes[cp] : 0;
    return byte ? static_cast<char>(byte) : '?';
}

// The length of the run of bytes below 0x80 at the start of text[0..n) (which holds no
// zero byte): eight bytes at a time, the bulk of any text of markup.
size_t asciiRun(const unsigned char* text, size_t n) {
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, text + i, 8);
        if (w & kHigh) break;
    }
    while (i < n && text[i] < 0x80) ++i;
    return i;
}

}  // namespace

uint16_t gg_cp1250_to_unicode(unsigned char byte) {
    return byte < 0x80 ? byte : kCp1250[byte - 0x80];
}

char* gg_cp_to_utf8(const char* text) {
    if (!text) {
        errno = 14;
        return nullptr;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const size_t n = std::strlen(text);
    size_t size = 0;
    for (size_t i = 0; i < n;) {
        const size_t run = asciiRun(in + i, n - i);
        size += run;
        i += run;
        if (i == n) break;
        const uint16_t cp = gg_cp1250_to_unicode(in[i++]);
        size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
    }
    auto* result = static_cast<unsigned char*>(std::malloc(size + 1));
    if (!result) {
        gg_codecs_log(GG_CODECS_LOG_MISC, "// gg_cp_to_utf8() not enough memory\n");
        errno = 12;
        return nullptr;
    }
    unsigned char* out = result;
    for (size_t i = 0; i < n;) {
        const size_t run = asciiRun(in + i, n - i);
        std::memcpy(out, in + i, run);
        out += run;
        i += run;
        if (i == n) break;
        putUtf8(out, gg_cp1250_to_unicode(in[i++]));
    }
    *out = 0;
    return reinterpret_cast<char*>(result);
}

namespace {

// Converts in[0..n) (no zero byte in it) to CP1250 at out, which may be `in` itself: each
// character takes at least one byte and gives exactly one, so the output never overtakes
// what is still to be read. Answers the bytes written.
size_t utf8ToCp(const unsigned char* in, size_t n, char* out) {
    char* const start = out;
    bool malformed = false;
    for (size_t i = 0; i < n;) {
        const size_t run = asciiRun(in + i, n - i);
        std::memmove(out, in + i, run);
        out += run;
        i += run;
        if (i == n) break;
        const Decoded d = decodeUtf8(in, i, n);
        i += d.length;
        if (d.cp == kMalformed) {
            malformed = true;
            *out++ = '?';
        } else if (d.cp < 0x80) {
            *out++ = static_cast<char>(d.cp);
        } else {
            *out++ = unicodeToCp1250(d.cp);
        }
    }
    if (malformed) gg_codecs_log(GG_CODECS_LOG_MISC, "// gg_utf8_to_cp() illegal character!\n");
    return static_cast<size_t>(out - start);
}

// The length up to the first zero byte of text[0..n).
size_t untilZero(const char* text, size_t n) {
    const void* zero = std::memchr(text, 0, n);
    return zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : n;
}

}  // namespace

char* gg_utf8_to_cp(const char* text, size_t length) {
    if (!text) {
        errno = 14;
        return nullptr;
    }
    // Conversion stops at a zero byte.
    const size_t n = untilZero(text, length ? length : std::strlen(text));
    // At most one byte per input byte.
    char* result = static_cast<char*>(std::malloc(n + 1));
    if (!result) {
        gg_codecs_log(GG_CODECS_LOG_MISC, "// gg_utf8_to_cp() not enough memory\n");
        errno = 12;
        return nullptr;
    }
    const size_t written = utf8ToCp(reinterpret_cast<const unsigned char*>(text), n, result);
    result[written] = 0;
    return result;
}

size_t gg_utf8_to_cp_in_place(char* text, size_t length) {
    if (!text) return 0;
    const size_t n = untilZero(text, length);
    return utf8ToCp(reinterpret_cast<const unsigned char*>(text), n, text);
}

size_t gg_utf8_cut(const char* text, size_t length, size_t limit) {
    if (!text) return 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    if (const void* zero = std::memchr(in, 0, length)) {
        length = static_cast<size_t>(static_cast<const unsigned char*>(zero) - in);
    }
    if (length <= limit) return length;
    // Whole characters (and whole malformed sequences, each one "?" later) while they fit.
    size_t at = 0;
    while (at < length) {
        const size_t next = at + decodeUtf8(in, at, length).length;
        if (next > limit) break;
        at = next;
    }
    return at;
}
