// The small codecs that touch sockets, files or settings: line reading, connecting, name
// resolution, the proxy authorization line, base64, URL encoding and CRC-32.
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/socket.h"
#include "protocol/codecs.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/settings.h"

namespace net = plover::net;

// Packs three bytes into a 24-bit value and emits it as four 6-bit alphabet indexes. For "Ma" the
// value is 0x4D6100, the indexes are 19, 22 and 4, and the missing third byte becomes padding:
// "TWE=".
char* gg_base64_encode(const char* text) {
    if (!text) {
        errno = GG_ERR_MISSING;
        return nullptr;
    }
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Read as unsigned, because a negative char would spread its sign bits over the neighbouring
    // bytes when shifted.
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const size_t n = std::strlen(text);
    // Every started group of three takes four characters, plus the terminator: 4 bytes give (4 +
    // 2) / 3 * 4 + 1 = 9.
    char* out = static_cast<char*>(std::malloc((n + 2) / 3 * 4 + 1));
    if (!out) {
        errno = GG_ERR_NOMEM;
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

// Works in two passes, the first measuring and the second writing. Both must classify bytes alike,
// or the buffer would not fit the output.
char* gg_urlencode(const char* text) {
    if (!text) {
        errno = GG_ERR_MISSING;
        return nullptr;
    }
    const auto keep = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_' || c == '~';
    };
    size_t size = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // The conditional applies to the whole "or" expression. "a b&" counts 1 + 1 + 1 + 3 = 6
        // and is written as "a+b%26".
        size += keep(*p) || *p == ' ' ? 1 : 3;
    }
    char* out = static_cast<char*>(std::malloc(size + 1));
    if (!out) {
        errno = GG_ERR_NOMEM;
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
        // zlib takes the length as a uInt, which may be narrower than size_t, so long data goes
        // through in pieces of at most 1 GiB, each continuing from the last result. A length of 0
        // returns crc unchanged.
        const uInt chunk = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        crc = static_cast<uint32_t>(::crc32(crc, p, chunk));
        p += chunk;
        length -= chunk;
    }
    return crc;
}

// An empty file also gives 0, so that result alone does not tell a failure from an empty file.
uint32_t gg_file_crc32(FILE* file) {
    if (!file) return 0;
    if (std::fseek(file, 0, SEEK_END) != 0) return 0;
    const long size = std::ftell(file);
    // The size serves only as a check that the file can be measured; the loop below reads until
    // fread returns nothing.
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return 0;
    uint32_t crc = 0;
    unsigned char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0) crc = gg_crc32(crc, block, n);
    return crc;
}

// Receiving single bytes keeps whatever follows the line feed in the socket, so the next reader
// starts exactly after the line.
char* gg_read_line(int socket, char* buffer, int size) {
    if (!buffer || size <= 0) {
        errno = GG_ERR_INVALID;
        return nullptr;
    }
    int have = 0;
    // One place is kept for the terminator. With a size of 1 nothing is received and the result is
    // an empty text.
    while (have < size - 1) {
        char c;
        const long n = net::recvSome(socket, &c, 1);
        if (n < 0 && errno == GG_ERR_INTERRUPTED) continue;
        if (n <= 0) {
            buffer[have] = 0;
            if (n == 0) {
                gg_debug(GG_DEBUG_MISC, "// gg_read_line() eof reached\n");
            } else {
                // gg_debug restores errno, so the caller still finds the receive error there after
                // this note.
                gg_debug(GG_DEBUG_MISC, "// gg_read_line() error on read (errno=%d, %s)\n", errno,
                         gg_strerror(errno));
            }
            return nullptr;
        }
        buffer[have++] = c;
        if (c == '\n') break;
    }
    buffer[have] = 0;
    return buffer;
}

// The order matters: "ab\r\n" becomes "ab", while "ab\n\r" loses only the carriage return and
// keeps its line feed.
void gg_chomp(char* line) {
    if (!line) return;
    size_t n = std::strlen(line);
    // Decrementing n here lets the next test look at the character before the removed line feed.
    if (n > 0 && line[n - 1] == '\n') line[--n] = 0;
    if (n > 0 && line[n - 1] == '\r') line[--n] = 0;
}

// On success the socket belongs to the caller. Every failure after its creation closes it before
// returning -1.
int gg_connect(uint32_t address, int port, int nonblocking) {
    char dotted[16];
    gg_debug(GG_DEBUG_FUNCTION, "** gg_connect(%s, %d, %d);\n", net::formatAddress(address, dotted),
             port, nonblocking);
    // The range test must come before the cast to uint16_t below, which would turn 65536 into port
    // 0.
    if (nonblocking || port < 0 || port > 65535) {
        errno = GG_ERR_INVALID;
        return -1;
    }
    const int s = net::tcpSocket();
    if (s < 0) {
        gg_debug(GG_DEBUG_MISC, "// gg_connect() socket() failed (errno=%d, %s)\n", errno,
                 gg_strerror(errno));
        return -1;
    }
    if (net::bindTo(s, gg_local_ip, 0) < 0) {
        // Kept aside so that closing the socket cannot replace the code the caller is to see.
        const int saved = errno;
        gg_debug(GG_DEBUG_MISC, "// gg_connect() bind() failed (errno=%d, %s)\n", saved,
                 gg_strerror(saved));
        net::closeSocket(s);
        errno = saved;
        return -1;
    }
    if (net::connectTo(s, address, static_cast<uint16_t>(port)) < 0) {
        const int saved = errno;
        gg_debug(GG_DEBUG_MISC, "// gg_connect() connect() failed (errno=%d, %s)\n", saved,
                 gg_strerror(saved));
        net::closeSocket(s);
        errno = saved;
        return -1;
    }
    return s;
}

uint32_t* gg_gethostbyname(const char* name) {
    // Resolving into a local first means nothing is allocated, or left to release, when the name
    // does not resolve.
    uint32_t address;
    if (!net::resolveHost(name, &address)) return nullptr;
    auto* out = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
    if (!out) {
        errno = GG_ERR_NOMEM;
        return nullptr;
    }
    *out = address;
    return out;
}

void gg_free_secret(char* text) {
    if (!text) return;
    // The volatile pointer keeps the compiler from dropping these writes as useless just before
    // the free. Only the bytes up to the terminator are overwritten.
    volatile char* p = text;
    while (*p) *p++ = 0;
    std::free(text);
}

char* gg_proxy_auth() {
    return gg_proxy_auth(nullptr);
}

// Builds "user:password", encodes it and puts the result into the header line. Both intermediate
// texts hold the credential, so they are released with gg_free_secret. A failed allocation gives
// null, the same result as having no proxy login configured.
char* gg_proxy_auth(const gg_settings* settings) {
    const gg_settings s = settings ? *settings : gg_settings_current();
    if (!s.proxy_enabled || !s.proxy_username || !s.proxy_password) return nullptr;
    // The 1 is for the colon: "u" and "pw" give 4, and the buffer gets one byte more for the
    // terminator.
    const size_t n = std::strlen(s.proxy_username) + 1 + std::strlen(s.proxy_password);
    char* pair = static_cast<char*>(std::malloc(n + 1));
    if (!pair) return nullptr;
    std::snprintf(pair, n + 1, "%s:%s", s.proxy_username, s.proxy_password);
    char* encoded = gg_base64_encode(pair);
    // Wiped before the result is checked, so the plain pair is also cleared when encoding fails.
    gg_free_secret(pair);
    if (!encoded) return nullptr;
    static const char kHead[] = "Proxy-Authorization: Basic ";
    // sizeof counts the terminator of kHead, hence the - 1; the + 2 is for the line end and the +
    // 1 for the new terminator. For "u:pw", encoded in 8 characters, that is 27 + 8 + 2 + 1 = 38.
    const size_t size = sizeof kHead - 1 + std::strlen(encoded) + 2 + 1;
    char* line = static_cast<char*>(std::malloc(size));
    if (line) std::snprintf(line, size, "%s%s\r\n", kHead, encoded);
    gg_free_secret(encoded);
    return line;
}
