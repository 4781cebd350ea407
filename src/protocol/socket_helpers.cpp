// The socket helpers of the protocol client: line reading, connecting, name resolution,
// the proxy authorization line.
#include "protocol/socket_helpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"
#include "platform/socket.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/settings.h"

namespace net = plover::net;

// Reading single bytes means nothing past the line feed is taken from the socket, so whatever
// follows the line is still there for the next reader. A line longer than size - 1 comes back in
// pieces: only a piece that ends in a line feed finishes it.
char* gg_read_line(int socket, char* buffer, int size) {
    if (!buffer || size <= 0) {
        errno = GG_ERR_INVALID;
        return nullptr;
    }
    int have = 0;
    // One byte is kept for the terminator. With size 1 nothing is received and the result is an
    // empty text.
    while (have < size - 1) {
        char c;
        const long n = net::recvSome(socket, &c, 1);
        if (n < 0 && errno == GG_ERR_INTERRUPTED) continue;
        if (n <= 0) {
            buffer[have] = 0;
            if (n == 0) {
                gg_debug(GG_DEBUG_MISC, "// gg_read_line() eof reached\n");
            } else {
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

// The order matters: "ab\r\n" loses the line feed, then the carriage return, and becomes "ab",
// while "ab\n\r" loses only the carriage return.
void gg_chomp(char* line) {
    if (!line) return;
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = 0;
    if (n > 0 && line[n - 1] == '\r') line[--n] = 0;
}

int gg_connect(uint32_t address, int port, int nonblocking) {
    // Room for the longest dotted address, 15 characters, and its terminator.
    char dotted[16];
    gg_debug(GG_DEBUG_FUNCTION, "** gg_connect(%s, %d, %d);\n", net::formatAddress(address, dotted),
             port, nonblocking);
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
    // Port 0 leaves the choice of the local port to the system.
    if (net::bindTo(s, gg_local_ip, 0) < 0) {
        // Saved first, because logging and closing the socket may change errno before the caller
        // reads it.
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
    // Small writes go out at once: the second part of a notify list, for one, would
    // otherwise wait for the server's delayed acknowledgement of the first (40 ms).
    if (net::setNoDelay(s) < 0) {
        gg_debug(GG_DEBUG_MISC, "// gg_connect() setsockopt(TCP_NODELAY) failed (errno=%d, %s)\n",
                 errno, gg_strerror(errno));
    }
    return s;
}

// The caller owns the buffer and releases it with free().
uint32_t* gg_gethostbyname(const char* name) {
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
    // Volatile keeps the compiler from dropping writes to memory that is about to be freed. Wiping
    // stops at the first zero byte, so this suits terminated texts only.
    volatile char* p = text;
    while (*p) *p++ = 0;
    std::free(text);
}

char* gg_proxy_auth() {
    return gg_proxy_auth(nullptr);
}

// Builds "user:password", encodes it and puts the header around it, wiping each intermediate copy
// as soon as it has been used. Null can mean that no authorization is configured or that memory
// ran out; the caller cannot tell which.
char* gg_proxy_auth(const gg_settings* settings) {
    const gg_settings s = settings ? *settings : gg_settings_current();
    if (!s.proxy_enabled || !s.proxy_username || !s.proxy_password) return nullptr;
    const size_t n = std::strlen(s.proxy_username) + 1 + std::strlen(s.proxy_password);
    char* pair = static_cast<char*>(std::malloc(n + 1));
    if (!pair) return nullptr;
    std::snprintf(pair, n + 1, "%s:%s", s.proxy_username, s.proxy_password);
    char* encoded = gg_base64_encode(pair);
    gg_free_secret(pair);
    if (!encoded) return nullptr;
    static const char kHead[] = "Proxy-Authorization: Basic ";
    // Header without its terminator, encoded text, "\r\n" and a terminator: "user:pass" encodes to
    // 12 characters, giving 27 + 12 + 2 + 1 = 42 bytes.
    const size_t size = sizeof kHead - 1 + std::strlen(encoded) + 2 + 1;
    char* line = static_cast<char*>(std::malloc(size));
    if (line) std::snprintf(line, size, "%s%s\r\n", kHead, encoded);
    gg_free_secret(encoded);
    return line;
}
