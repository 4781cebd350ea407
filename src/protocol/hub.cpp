#include "protocol/hub.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"
#include "platform/socket.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/packets.h"
#include "protocol/session.h"
#include "protocol/settings.h"
#include "protocol/socket_helpers.h"

namespace {

// Lines of a byte buffer, cut exactly as gg_read_line cuts a stream.
class BufferLines final : public gg_hub_line_source {
  public:
    BufferLines(const char* data, size_t length) : data_(data), length_(length) {}
    char* read_line(char* buffer, int size) override {
        int have = 0;
        while (have < size - 1) {
            if (pos_ >= length_) {
                buffer[have] = 0;
                return nullptr;
            }
            const char c = data_[pos_++];
            buffer[have++] = c;
            if (c == '\n') break;
        }
        buffer[have] = 0;
        return buffer;
    }

  private:
    const char* data_;
    size_t length_;
    size_t pos_ = 0;
};

// The leading decimal integer of a line (an optional sign, then digits), 0 when there is
// none; values beyond int are clamped.
int leadingNumber(const char* s) {
    bool negative = false;
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX) v = INT_MAX;
    }
    return static_cast<int>(negative ? -v : v);
}

}  // namespace

int gg_hub_query_build(const gg_session* session, const char* auth, char* buffer) {
    char* version = gg_urlencode(GG_HUB_CLIENT_VERSION);
    if (!version) {
        errno = GG_ERR_NOMEM;
        return -1;
    }
    // The host as it goes into the URL and the Host line: with its port when the hub is
    // configured on another port than 80.
    char host[GG_HUB_QUERY_SIZE];
    const char* hubHost = session->settings.hub_host ? session->settings.hub_host : "";
    if (session->settings.hub_port == GG_HUB_PORT) {
        std::snprintf(host, sizeof host, "%s", hubHost);
    } else {
        std::snprintf(host, sizeof host, "%s:%d", hubHost, session->settings.hub_port);
    }
    // Through a proxy the request line carries the absolute URL the proxy needs.
    const bool viaProxy = session->proxy_addr && session->proxy_port;
    const int n = std::snprintf(
        buffer, GG_HUB_QUERY_SIZE,
        "GET %s%s/appsvc/appmsg4.asp?fmnumber=%u&version=%s&fmt=2&lastmsg=%d HTTP/1.0\r\n"
        "Host: %s\r\n"
        "User-Agent: Mozilla/4.7 [en] (Win98; I)\r\n"
        "Pragma: no-cache\r\n"
        "%s"
        "\r\n",
        viaProxy ? "http://" : "", viaProxy ? host : "", session->uin, version,
        session->last_sysmsg, host, auth ? auth : "");
    std::free(version);
    if (n < 0) return -1;
    if (n >= GG_HUB_QUERY_SIZE) {
        // Cut, it would lose its closing empty line and the hub would wait for it.
        std::memset(buffer, 0, GG_HUB_QUERY_SIZE);
        errno = GG_ERR_INVALID;
        return -1;
    }
    return n;
}

int gg_http_status(const char* line) {
    // status-line = HTTP-version SP status-code SP [ reason-phrase ]
    if (std::strncmp(line, "HTTP/1.", 7) != 0 || line[7] < '0' || line[7] > '9' || line[8] != ' ') {
        return 0;
    }
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    return line[12] == 0 || line[12] == ' ' ? status : 0;
}

void gg_hub_parse_server(const char* line, gg_hub_reply* out) {
    out->notoperating = false;
    out->address_ok = false;
    out->server_addr = 0;
    out->server_port = GG_DEFAULT_PORT;
    const char* p = line;
    for (int token = 0; token < 2; ++token) {
        while (*p && *p != ' ') ++p;
        while (*p == ' ') ++p;
    }
    const char* end = p;
    while (*end && *end != ' ') ++end;
    char host[GG_HUB_QUERY_SIZE];
    size_t n = static_cast<size_t>(end - p);
    if (n >= sizeof host) n = sizeof host - 1;
    std::memcpy(host, p, n);
    host[n] = 0;

    bool portOk = true;
    if (char* colon = std::strchr(host, ':')) {
        *colon = 0;
        const char* digits = colon + 1;
        long port = 0;
        portOk = *digits != 0;
        for (const char* d = digits; *d && portOk; ++d) {
            if (*d < '0' || *d > '9') {
                portOk = false;
            } else if ((port = port * 10 + (*d - '0')) > 65535) {
                portOk = false;
            }
        }
        if (portOk && port == 0) portOk = false;
        if (portOk) out->server_port = static_cast<uint16_t>(port);
    }
    if (std::strcmp(host, "notoperating") == 0) {
        out->notoperating = true;
        return;
    }
    out->address_ok = portOk && plover::net::parseAddress(host, &out->server_addr);
}

int gg_hub_reply_read(gg_hub_line_source& source, gg_hub_reply* out) {
    std::memset(out, 0, sizeof *out);
    char line[GG_HUB_QUERY_SIZE];

    source.read_line(line, sizeof line);
    gg_chomp(line);
    gg_debug(GG_DEBUG_TRAFFIC, "// gg_watch_fd() received http header (%s)\n", line);
    out->status = gg_http_status(line);
    out->http_ok = std::strlen(line) >= 12 && std::strncmp(line, "HTTP/1.", 7) == 0 &&
                   std::strncmp(line + 9, "200", 3) == 0;
    if (!out->http_ok) return 0;

    // Header lines up to the first line that is exactly CR LF, or the end of the stream. A
    // line longer than the buffer arrives in pieces and is skipped whole: only a piece that
    // starts a line can be the empty line.
    for (bool lineStart = true;;) {
        source.read_line(line, sizeof line);
        if (line[0] == 0) break;
        const size_t n = std::strlen(line);
        if (lineStart && std::strcmp(line, "\r\n") == 0) break;
        lineStart = line[n - 1] == '\n';
    }

    source.read_line(out->first_line, sizeof out->first_line);
    gg_chomp(out->first_line);
    out->sysmsg_number = leadingNumber(out->first_line);

    int result = 0;
    if (out->sysmsg_number != 0) {
        // The text grows geometrically and is capped: it is released unread.
        size_t used = 0, capacity = 0;
        while (source.read_line(line, sizeof line)) {
            const size_t n = std::strlen(line);
            if (n > GG_HUB_SYSMSG_MAX - used) {
                gg_debug(GG_DEBUG_MISC, "// gg_watch_fd() system message too long, cut\n");
                break;
            }
            if (used + n + 1 > capacity) {
                size_t bigger = capacity ? capacity : 1024;
                while (bigger < used + n + 1) bigger *= 2;
                char* grown = static_cast<char*>(std::realloc(out->sysmsg, bigger));
                if (!grown) {
                    gg_debug(GG_DEBUG_MISC,
                             "// gg_watch_fd() out of memory for system message, ignoring\n");
                    result = -1;
                    break;
                }
                out->sysmsg = grown;
                capacity = bigger;
            }
            std::memcpy(out->sysmsg + used, line, n + 1);
            used += n;
        }
    }
    gg_hub_parse_server(out->first_line, out);
    return result;
}

int gg_hub_reply_parse(const char* data, size_t length, gg_hub_reply* out) {
    BufferLines lines(data, data ? length : 0);
    return gg_hub_reply_read(lines, out);
}
