// The login state machine: hub query, connection to the server (optionally through an HTTP
// proxy tunnel), seed, password hash, GG_LOGIN80 and the verdict.
#include "protocol/login.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "codecs/codecs.h"
#include "platform/sha1.h"
#include "platform/socket.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/framing.h"
#include "protocol/hub.h"
#include "protocol/packets.h"
#include "protocol/requests.h"
#include "protocol/settings.h"
#include "protocol/socket_helpers.h"

namespace net = plover::net;

namespace {

// Logs a session in by stepping it through states: gg_login_begin makes the first connection, and
// gg_watch_fd then runs one step function per call, chosen by the session's state. Through the hub
// the path is query, reply, tunnel, seed, verdict; with a given server it starts at the tunnel
// step. Steps hand results on through the session (server_addr, port, proxy_port) and report
// through the event. A failing step ends in failStep, which closes the socket and parks the
// session in GG_STATE_IDLE. gg_login_run repeats the steps until the session is connected or
// failed, and gg_login joins both halves.
const char* stateName(int state) {
    switch (state) {
        case GG_STATE_IDLE:
            return "GG_STATE_IDLE";
        case GG_STATE_READING_DATA:
            return "GG_STATE_READING_DATA";
        case GG_STATE_CONNECTING_HUB:
            return "GG_STATE_CONNECTING_HUB";
        case GG_STATE_CONNECTING_GG:
            return "GG_STATE_CONNECTING_GG";
        case GG_STATE_READING_KEY:
            return "GG_STATE_READING_KEY";
        case GG_STATE_READING_REPLY:
            return "GG_STATE_READING_REPLY";
        case GG_STATE_CONNECTED:
            return "GG_STATE_CONNECTED";
        default:
            return "unknown state";
    }
}

// The only place the login machine changes state.
void setState(gg_session* s, gg_state_t next) {
    // Logged before the store below, because the old state is read from the session itself.
    gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() %s -> %s\n", stateName(s->state.load()),
                     stateName(next));
    s->state = next;
}

// Releases what the event owns and makes it GG_EVENT_NONE again.
void resetEvent(gg_event* e) {
    // A hub system message may already sit in the event when a later part of the same step fails,
    // so its buffers are freed before the memset drops the pointers to them.
    if (e->type == GG_EVENT_MSG) {
        std::free(e->event.msg.message);
        std::free(e->event.msg.recipients);
        std::free(e->event.msg.formats);
    }
    std::memset(e, 0, sizeof *e);
}

// The failure step: socket closed (errno kept), GG_EVENT_CONN_FAILED, GG_STATE_IDLE. A
// cancelled login fails the same way whatever the step saw of the cancel (a closed stream,
// a failed write): GG_FAILURE_CONNECTING, errno 10053.
void failStep(gg_session* s, gg_event* e, gg_failure_t reason) {
    if (s->cancelled.load()) {
        reason = GG_FAILURE_CONNECTING;
        errno = net::kSockAborted;
    }
    gg_session_close_socket(s);
    s->failure = reason;
    resetEvent(e);
    e->type = GG_EVENT_CONN_FAILED;
    e->event.failure = reason;
    setState(s, GG_STATE_IDLE);
}

// Zeroes a buffer that held credentials or a hash. The volatile pointer keeps the writes from
// being dropped as dead stores when the buffer goes out of scope right afterwards.
void wipe(void* p, size_t n) {
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n--) *b++ = 0;
}

// Opens a connection and makes it the session's socket; false (errno set) when the
// session was cancelled before or while connecting, or the connection failed.
bool openSocket(gg_session* s, uint32_t address, int port) {
    // Checked first so that a cancelled session does not start another connection, which could
    // block for a while.
    if (s->cancelled.load()) {
        errno = net::kSockAborted;
        return false;
    }
    const int fd = gg_connect(address, port, 0);
    return fd >= 0 && gg_session_set_socket(s, fd) == 0;
}

// Writes a whole text; false on a short write.
bool writeText(gg_session* s, const char* text) {
    const int n = static_cast<int>(std::strlen(text));
    return gg_write(s, text, n) == n;
}

// Lines of the hub's reply, received in blocks. The hub closes the connection after its
// reply and nothing else is read from it, so reading ahead takes nothing from anyone.
// Cuts lines exactly as gg_read_line does.
class SocketLines final : public gg_hub_line_source {
  public:
    explicit SocketLines(int fd) : fd_(fd) {}
    char* read_line(char* buffer, int size) override {
        int have = 0;
        // One byte stays reserved for the terminator: with size 1024 a call returns at most 1023
        // bytes, and the rest of a longer line comes with the next call.
        while (have < size - 1) {
            if (pos_ == length_ && !fill()) {
                // A last line without a line feed ends here: its bytes are terminated and left in
                // the buffer, but the result is null, so a caller that wants them must look at the
                // buffer.
                buffer[have] = 0;
                return nullptr;
            }
            const char c = block_[pos_++];
            buffer[have++] = c;
            if (c == '\n') break;
        }
        buffer[have] = 0;
        return buffer;
    }

  private:
    // Called only when the block is used up, since it overwrites the block from the start. Returns
    // true with at least one byte available, or false once the stream has ended or failed.
    bool fill() {
        if (ended_) return false;
        for (;;) {
            const long n = net::recvSome(fd_, block_, sizeof block_);
            // An interrupted receive is no end of data, so it is simply repeated.
            if (n < 0 && errno == GG_ERR_INTERRUPTED) continue;
            if (n > 0) {
                pos_ = 0;
                length_ = static_cast<size_t>(n);
                return true;
            }
            if (n == 0) {
                gg_debug(GG_DEBUG_MISC, "// gg_read_line() eof reached\n");
            } else {
                gg_debug(GG_DEBUG_MISC, "// gg_read_line() error on read (errno=%d, %s)\n", errno,
                         gg_strerror(errno));
            }
            // Remembered so that later calls return false at once instead of receiving again on a
            // finished or broken socket.
            ended_ = true;
            return false;
        }
    }

    int fd_;
    char block_[4096];
    size_t pos_ = 0, length_ = 0;
    bool ended_ = false;
};

// GG_STATE_CONNECTING_HUB: send the hub query.
void stepSendHubQuery(gg_session* s, gg_event* e) {
    gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() connected to hub, sending query\n");
    char logged[GG_HUB_QUERY_SIZE];
    // The query is built twice. This first form, with null for the authorization line, is the only
    // one that reaches the debug log. It also settles whether the client version can be encoded
    // and whether the query fits without credentials; errno tells the two failures apart.
    if (gg_hub_query_build(s, nullptr, logged) < 0) {
        if (errno == GG_ERR_INVALID) {
            gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() hub query too long\n");
            failStep(s, e, GG_FAILURE_WRITING);
            return;
        }
        gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() out of memory for client version\n");
        failStep(s, e, GG_FAILURE_CONNECTING);
        return;
    }
    gg_debug_session(s, GG_DEBUG_TRAFFIC,
                     "=> -----BEGIN-HTTP-QUERY-----\n%s\n=> -----END-HTTP-QUERY-----\n", logged);
    char* auth = gg_proxy_auth(&s->settings);
    char query[GG_HUB_QUERY_SIZE];
    const int n = gg_hub_query_build(s, auth, query);
    gg_free_secret(auth);
    if (n < 0) {
        // The authorization line made it too long: never sent cut.
        gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() hub query too long\n");
        // Set explicitly because releasing the authorization line and writing the log come between
        // the failed build and this point.
        errno = GG_ERR_INVALID;
        failStep(s, e, GG_FAILURE_WRITING);
        return;
    }
    const bool ok = gg_write(s, query, n) == n;
    // The query may contain proxy credentials. It is wiped before the result is examined, so both
    // the success and the failure path leave the stack buffer cleared.
    wipe(query, sizeof query);
    if (!ok) {
        gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() sending query failed\n");
        failStep(s, e, GG_FAILURE_WRITING);
        return;
    }
    setState(s, GG_STATE_READING_DATA);
}

// A proxy asks for credentials with 407; some answer 401 instead, which through a proxy
// can only be the proxy's (the hub asks for none).
bool isCredentialStatus(int status) {
    return status == 407 || status == 401;
}

// GG_STATE_READING_DATA: read the hub's answer and connect to the server it names.
void stepReadHubReply(gg_session* s, gg_event* e) {
    SocketLines lines(s->fd.load());
    gg_hub_reply reply;
    gg_hub_reply_read(lines, &reply);
    if (!reply.http_ok) {
        std::free(reply.sysmsg);
        gg_debug_session(s, GG_DEBUG_MISC,
                         "// gg_watch_fd() invalid http reply, connection failed\n");
        // Through a proxy a 407 (or 401) is the proxy's own answer: it wants credentials.
        const bool viaProxy = s->proxy_addr && s->proxy_port;
        failStep(s, e,
                 viaProxy && isCredentialStatus(reply.status) ? GG_FAILURE_PROXY_AUTH
                                                              : GG_FAILURE_CONNECTING);
        return;
    }
    if (reply.sysmsg_number != 0) {
        e->type = GG_EVENT_MSG;
        e->event.msg.sender = 0;
        e->event.msg.msgclass = static_cast<uint32_t>(reply.sysmsg_number);
        e->event.msg.message = reply.sysmsg;  // the event owns it now
    }
    gg_session_close_socket(s);
    gg_debug_session(s, GG_DEBUG_TRAFFIC, "// gg_watch_fd() received http data (%s)\n",
                     reply.first_line);

    if (reply.notoperating) {
        gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() service unavailable\n");
        failStep(s, e, GG_FAILURE_UNAVAILABLE);
        return;
    }
    if (!reply.address_ok) {
        gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() invalid server address from hub\n");
        errno = GG_ERR_INVALID;
        failStep(s, e, GG_FAILURE_CONNECTING);
        return;
    }
    s->server_addr = reply.server_addr;

    if (s->proxy_addr && s->proxy_port && !s->settings.proxy_http_only) {
        // The tunnel goes to the named server on the session's port.
        if (!openSocket(s, s->proxy_addr, s->proxy_port)) {
            gg_debug_session(s, GG_DEBUG_MISC,
                             "// gg_watch_fd() connection to proxy failed (errno=%d, %s)\n", errno,
                             gg_strerror(errno));
            failStep(s, e, GG_FAILURE_CONNECTING);
            return;
        }
    } else {
        s->port = reply.server_port;
        bool connected = openSocket(s, s->server_addr, s->port);
        if (!connected && !s->cancelled.load()) {
            gg_debug_session(s, GG_DEBUG_MISC,
                             "// gg_watch_fd() connection failed (errno=%d, %s), trying https\n",
                             errno, gg_strerror(errno));
            s->port = s->settings.https_port;
            connected = openSocket(s, s->server_addr, s->port);
        }
        if (!connected) {
            gg_debug_session(s, GG_DEBUG_MISC,
                             "// gg_watch_fd() connection failed (errno=%d, %s)\n", errno,
                             gg_strerror(errno));
            failStep(s, e, GG_FAILURE_CONNECTING);
            return;
        }
    }
    setState(s, GG_STATE_CONNECTING_GG);
}

// GG_STATE_CONNECTING_GG: open the proxy tunnel, if any.
void stepOpenTunnel(gg_session* s, gg_event* e) {
    gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() connected\n");
    // Clearing the port switches off both the CONNECT below and the wait for the proxy's answer in
    // stepReadSeed; the two must agree, or that step would take the server's seed for proxy lines.
    if (s->settings.proxy_http_only) s->proxy_port = 0;
    if (s->proxy_addr && s->proxy_port) {
        char dotted[16];
        // Large enough for the longest request: 8 bytes of "CONNECT ", a 15-character address, a
        // colon, a 5-digit port, 9 for " HTTP/1.0" and 2 for the line ending make 40, plus the
        // terminator.
        char request[64];
        net::formatAddress(s->server_addr ? s->server_addr : s->hub_addr, dotted);
        std::snprintf(request, sizeof request, "CONNECT %s:%d HTTP/1.0\r\n", dotted, s->port);
        gg_debug_session(s, GG_DEBUG_TRAFFIC, "// gg_watch_fd() proxy request:\n//   %s", request);
        // One write for the whole request: back-to-back small writes would wait on the
        // proxy's delayed acknowledgements.
        char* auth = gg_proxy_auth(&s->settings);
        const size_t requestLength = std::strlen(request),
                     authLength = auth ? std::strlen(auth) : 0;
        // The added 2 bytes are the empty line that ends the request; malloc takes one more for
        // the terminator, which writeText needs to measure the text. The authorization line has to
        // bring its own line ending, or the closing bytes would only end that line.
        const size_t total = requestLength + authLength + 2;
        char* whole = static_cast<char*>(std::malloc(total + 1));
        bool ok = whole != nullptr;
        if (ok) {
            std::memcpy(whole, request, requestLength);
            if (auth) std::memcpy(whole + requestLength, auth, authLength);
            // Copies 3 bytes: carriage return, line feed and the literal's terminator.
            std::memcpy(whole + requestLength + authLength, "\r\n", 3);
            ok = writeText(s, whole);
            // Released as a secret because it holds a copy of the authorization line.
            gg_free_secret(whole);
        }
        gg_free_secret(auth);
        if (!ok) {
            gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() can't send proxy request\n");
            failStep(s, e, GG_FAILURE_CONNECTING);
            return;
        }
    }
    setState(s, GG_STATE_READING_KEY);
}

// The proxy's answer to CONNECT: a 2xx status line opens the tunnel, and its lines are
// read up to the first empty one; any other status refuses it, and nothing after the
// status line is read. A line longer than the buffer arrives in pieces; only a piece that
// starts a line can be the empty line. 0 when the tunnel is open; otherwise the failure:
// the stream ended first (GG_FAILURE_READING), the proxy refused (GG_FAILURE_PROXY, or
// GG_FAILURE_PROXY_AUTH for 407 or 401), or the first line is no status line (GG_FAILURE_INVALID).
int readProxyAnswer(gg_session* s) {
    char line[99];
    bool lineStart = true;
    bool first = true;
    for (;;) {
        if (!gg_read_line(s->fd.load(), line, sizeof line)) return GG_FAILURE_READING;
        const size_t n = std::strlen(line);
        const bool complete = n > 0 && line[n - 1] == '\n';
        gg_chomp(line);
        gg_debug_session(s, GG_DEBUG_TRAFFIC, "// gg_watch_fd() proxy response:\n//   %s\n", line);
        if (first) {
            first = false;
            const int status = gg_http_status(line);
            if (status == 0) return GG_FAILURE_INVALID;
            if (isCredentialStatus(status)) return GG_FAILURE_PROXY_AUTH;
            if (status < 200 || status > 299) return GG_FAILURE_PROXY;
        } else if (lineStart && complete && line[0] == 0) {
            return 0;
        }
        lineStart = complete;
    }
}

// GG_STATE_READING_KEY: the proxy's answer, then the seed; answer with GG_LOGIN80.
void stepReadSeed(gg_session* s, gg_event* e) {
    if (s->proxy_addr && s->proxy_port) {
        const int failure = readProxyAnswer(s);
        if (failure == GG_FAILURE_READING) {
            gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() proxy answer incomplete\n");
            if (errno == 0) errno = GG_ERR_CONN_RESET;
            failStep(s, e, GG_FAILURE_READING);
            return;
        }
        if (failure != 0) {
            gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() proxy refused the tunnel\n");
            errno = GG_ERR_INVALID;
            failStep(s, e, static_cast<gg_failure_t>(failure));
            return;
        }
        s->proxy_port = 0;
        return;
    }
    char* packet = gg_recv_packet(s);
    if (!packet) {
        gg_debug_session(s, GG_DEBUG_MISC,
                         "// gg_watch_fd() didn't receive packet (errno=%d, %s)\n", errno,
                         gg_strerror(errno));
        failStep(s, e, GG_FAILURE_READING);
        return;
    }
    if (gg_get32(packet) != GG_SEED || gg_get32(packet + 4) < 4) {
        std::free(packet);
        gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() invalid packet received\n");
        errno = GG_ERR_INVALID;
        failStep(s, e, GG_FAILURE_INVALID);
        return;
    }
    const uint32_t seed = gg_get32(packet + 8);
    std::free(packet);

    unsigned char hash[20] = {};
    size_t hashLength;
    if (s->hash_type == GG_HASH_GG32) {
        gg_put32(hash, gg_login_hash(reinterpret_cast<const unsigned char*>(s->password), seed));
        hashLength = 4;
    } else {
        gg_login_hash_sha1(s->password, seed, hash);
        hashLength = 20;
    }
    gg_free_secret(s->password);
    s->password = nullptr;

    const uint32_t descrLength =
        s->initial_descr ? static_cast<uint32_t>(std::strlen(s->initial_descr)) : 0;
    unsigned char login[GG_LOGIN80_FIXED_SIZE];
    gg_login80_build(login, s->uin, s->hash_type, hash, hashLength, s->initial_status,
                     s->image_size, descrLength);
    wipe(hash, sizeof hash);
    gg_debug_session(s, GG_DEBUG_TRAFFIC, "// gg_watch_fd() sending GG_LOGIN80 packet\n");
    const int res =
        gg_send_packet(s, GG_LOGIN80, login, sizeof login, s->initial_descr, descrLength, nullptr);
    wipe(login, sizeof login);
    const int saved = errno;
    std::free(s->initial_descr);
    s->initial_descr = nullptr;
    errno = saved;
    if (res == -1) {
        gg_debug_session(s, GG_DEBUG_MISC,
                         "// gg_watch_fd() sending packet failed. (errno=%d, %s)\n", errno,
                         gg_strerror(errno));
        failStep(s, e, GG_FAILURE_WRITING);
        return;
    }
    setState(s, GG_STATE_READING_REPLY);
}

// GG_STATE_READING_REPLY: the verdict.
void stepReadVerdict(gg_session* s, gg_event* e) {
    char* packet = gg_recv_packet(s);
    if (!packet) {
        gg_debug_session(s, GG_DEBUG_MISC,
                         "// gg_watch_fd() didn't receive packet (errno=%d, %s)\n", errno,
                         gg_strerror(errno));
        failStep(s, e, GG_FAILURE_READING);
        return;
    }
    // Only the packet's type decides the outcome, so the body is released unread.
    const uint32_t type = gg_get32(packet);
    std::free(packet);
    int error = 0;
    const int reason = gg_login_verdict(type, &error);
    if (reason == 0) {
        gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() login succeded\n");
        e->type = GG_EVENT_CONN_SUCCESS;
        // The same substitution as in gg_login80_build, where a status of 0 also goes out as
        // GG_STATUS_AVAIL; the session thus records what the server was told.
        s->status = s->initial_status ? s->initial_status : GG_STATUS_AVAIL;
        setState(s, GG_STATE_CONNECTED);
        return;
    }
    if (reason == GG_FAILURE_PASSWORD) {
        gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() login failed\n");
    } else if (reason == GG_FAILURE_INTRUDER) {
        gg_debug_session(s, GG_DEBUG_MISC,
                         "// gg_watch_fd() too many incorrect password attempts\n");
    } else {
        gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() invalid packet\n");
    }
    // Assigned after the log calls and directly before failStep, which preserves it for the caller
    // unless the login was cancelled.
    errno = error;
    failStep(s, e, static_cast<gg_failure_t>(reason));
}

// A zero-terminated copy of the text's first `length` bytes (all of it by default).
char* copyText(const char* text, size_t length = SIZE_MAX) {
    if (!text) return nullptr;
    if (length == SIZE_MAX) length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// Resolves a host name or dotted address; false when unknown.
bool lookUp(const char* host, uint32_t* address) {
    // A dotted address is taken as it stands; the resolver, which may block, is asked only for
    // real names.
    if (host && net::parseAddress(host, address)) return true;
    uint32_t* found = host ? gg_gethostbyname(host) : nullptr;
    if (!found) {
        gg_debug(GG_DEBUG_MISC, "// gg_login() host \"%s\" not found\n", host ? host : "");
        // A null host never reached the resolver, so errno is given a value here; for an unknown
        // name it stays as the lookup and the log call left it.
        if (!host) errno = GG_ERR_MISSING;
        return false;
    }
    *address = *found;
    std::free(found);
    return true;
}

}  // namespace

// Mixes each password byte into y with wrapping 32-bit arithmetic, then rotates y by its own low
// five bits. For "a" (0x61) and seed 0, y runs through 0x61, 0xC2, 0x61C2, 0xFF9F61C2 and
// 0x9E9F61C2; the low five bits are 2, so the result is 0x7A7D870A. A null or empty password
// returns the seed unchanged.
uint32_t gg_login_hash(const unsigned char* password, uint32_t seed) {
    uint32_t x = 0, y = seed;
    for (const unsigned char* p = password; p && *p; ++p) {
        // Only the low byte is replaced. The three shifts have moved the previous character to the
        // top byte, so after "a" a following "b" gives x = 0x61000062.
        x = (x & 0xffffff00u) | *p;
        y ^= x;
        y += x;
        x <<= 8;
        y ^= x;
        x <<= 8;
        y -= x;
        x <<= 8;
        y ^= x;
        y = std::rotl(y, static_cast<int>(y & 0x1f));
    }
    return y;
}

// The length of the password is not part of the input: an 8-character password gives 12 hashed
// bytes, the last four being the seed. A null password hashes the seed alone.
void gg_login_hash_sha1(const char* password, uint32_t seed, unsigned char digest[20]) {
    unsigned char seedBytes[4];
    gg_put32(seedBytes, seed);
    plover::crypto::Sha1 sha;
    if (password) sha.update(password, std::strlen(password));
    sha.update(seedBytes, sizeof seedBytes);
    if (!sha.finish(digest)) std::memset(digest, 0, 20);
}

// Fills the packet by fixed offsets with no padding, so moving one field shifts all that follow.
// The buffer must hold GG_LOGIN80_FIXED_SIZE bytes. The description text itself is not included:
// stepReadSeed passes it to gg_send_packet as a second part, and only its length is stored here.
void gg_login80_build(unsigned char out[138], uint32_t uin, int hash_type,
                      const unsigned char* hash, size_t hash_length, uint32_t status,
                      int image_size, uint32_t description_length) {
    // Zeroing first supplies the unused tail of the hash field and the address fields that are
    // never written below.
    std::memset(out, 0, GG_LOGIN80_FIXED_SIZE);
    gg_put32(out + 0, uin);
    out[4] = 'p';
    out[5] = 'l';
    out[6] = static_cast<unsigned char>(hash_type);
    // The field spans offsets 7 to 70, 64 bytes. A longer hash is cut so that it cannot run into
    // the status at 71; a 4-byte GG32 hash leaves offsets 11 to 70 zero.
    if (hash) std::memcpy(out + 7, hash, hash_length > 64 ? 64 : hash_length);
    gg_put32(out + 71, status ? status : GG_STATUS_AVAIL);
    gg_put32(out + 75, 0);  // flags
    gg_put32(out + 79, GG_FEATURES80);
    // local address and port, external address and port: all zero (83..94)
    out[95] = static_cast<unsigned char>(image_size);
    out[96] = 0x64;
    gg_put32(out + 97, sizeof GG_CLIENT_VERSION80 - 1);
    // The text is stored without its terminator, its length standing in front of it. The room from
    // 101 up to the description length at 134 is 33 bytes.
    std::memcpy(out + 101, GG_CLIENT_VERSION80, sizeof GG_CLIENT_VERSION80 - 1);
    gg_put32(out + 134, description_length);
}

// Pure mapping with no session involved. An unknown type counts as a failure, never as acceptance.
// `error` may be null; on acceptance it receives 0.
int gg_login_verdict(uint32_t packet_type, int* error) {
    int code = 0, reason = 0;
    switch (packet_type) {
        case GG_LOGIN80_OK:
        case GG_LOGIN_OK_ALT:
            break;
        case GG_LOGIN_FAILED:
            code = GG_ERR_LOGIN_REFUSED;
            reason = GG_FAILURE_PASSWORD;
            break;
        case GG_LOGIN_INTRUDER:
            code = GG_ERR_LOGIN_REFUSED;
            reason = GG_FAILURE_INTRUDER;
            break;
        default:
            code = GG_ERR_INVALID;
            reason = GG_FAILURE_INVALID;
            break;
    }
    if (error) *error = code;
    return reason;
}

// Runs the step for the current state, which may block on the network. An event that is still
// empty is normal and means the machine only moved on. In GG_STATE_IDLE nothing happens, so
// callers that loop must stop there themselves.
gg_event* gg_watch_fd(gg_session* s) {
    gg_debug_session(s, GG_DEBUG_FUNCTION, "** gg_watch_fd(%p);\n", static_cast<void*>(s));
    if (!s) {
        errno = GG_ERR_MISSING;
        return nullptr;
    }
    gg_event* e = gg_event_new();
    if (!e) {
        gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() not enough memory for event data\n");
        return nullptr;
    }
    const int state = s->state.load();
    // Catches a cancel that arrived between two steps. A connected session is past the login and
    // an idle one has nothing to fail, so both are excluded.
    if (s->cancelled.load() && state != GG_STATE_CONNECTED && state != GG_STATE_IDLE) {
        gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd() login cancelled\n");
        failStep(s, e, GG_FAILURE_CONNECTING);
        return e;
    }
    switch (state) {
        case GG_STATE_CONNECTING_HUB:
            stepSendHubQuery(s, e);
            break;
        case GG_STATE_READING_DATA:
            stepReadHubReply(s, e);
            break;
        case GG_STATE_CONNECTING_GG:
            stepOpenTunnel(s, e);
            break;
        case GG_STATE_READING_KEY:
            stepReadSeed(s, e);
            break;
        case GG_STATE_READING_REPLY:
            stepReadVerdict(s, e);
            break;
        case GG_STATE_CONNECTED:
            s->last_event = static_cast<uint32_t>(std::time(nullptr));
            if (gg_watch_fd_connected(s, e) == -1) {
                // Null is the result here, so the event is released on the spot, with errno
                // carried across the release.
                const int saved = errno;
                gg_event_free(e);
                errno = saved;
                return nullptr;
            }
            break;
        default:
            break;
    }
    return e;
}

gg_session* gg_login_begin(const gg_login_params* p) {
    gg_debug(GG_DEBUG_FUNCTION, "** gg_login(%p: [uin=%u, async=%d, ...]);\n",
             static_cast<const void*>(p), p ? p->uin : 0u, 0);
    if (!p || !p->uin || !p->password) {
        gg_debug(GG_DEBUG_MISC, "// gg_login() invalid arguments. uin and password needed\n");
        errno = GG_ERR_MISSING;
        return nullptr;
    }
    if (p->hash_type != 0 && p->hash_type != GG_HASH_GG32 && p->hash_type != GG_HASH_SHA1) {
        gg_debug(GG_DEBUG_MISC, "// gg_login() invalid arguments. unknown hash type (%d)\n",
                 p->hash_type);
        errno = GG_ERR_MISSING;
        return nullptr;
    }
    gg_session* s = gg_session_new();
    if (!s) {
        gg_debug(GG_DEBUG_MISC, "// gg_login() not enough memory for session data\n");
        return nullptr;
    }
    s->password = copyText(p->password);
    if (!s->password) {
        gg_debug(GG_DEBUG_MISC, "// gg_login() not enough memory for password\n");
        gg_free_session(s);
        errno = GG_ERR_NOMEM;
        return nullptr;
    }
    // The description goes out cut as every status change cuts it.
    if (p->status_descr &&
        !(s->initial_descr = copyText(p->status_descr, gg_status_descr_length(p->status_descr)))) {
        gg_debug(GG_DEBUG_MISC, "// gg_login() not enough memory for status\n");
        gg_free_session(s);
        errno = GG_ERR_NOMEM;
        return nullptr;
    }
    s->uin = p->uin;
    // Sequence numbers of this login start afresh (0x0174xxxx), from a source no other
    // login or run shares, so acknowledgements of one login never match another's.
    s->seq = 0x01740000u | (std::random_device{}() & 0xffffu);
    s->initial_status = p->status;
    s->image_size = p->image_size;
    s->server_addr = p->server_addr;
    s->settings = p->settings ? *p->settings : gg_settings_current();
    const gg_settings& settings = s->settings;
    s->port = p->server_port ? p->server_port
                             : (settings.proxy_enabled ? settings.https_port : GG_DEFAULT_PORT);
    s->hash_type = p->hash_type ? p->hash_type : GG_HASH_SHA1;

    // The first connection: the proxy (unless it only carries the hub query and there is
    // no hub query), else the given server, else the hub.
    const bool direct = s->server_addr != 0;
    const bool viaProxy = settings.proxy_enabled && !(direct && settings.proxy_http_only);
    uint32_t address = 0;
    int port;
    if (viaProxy) {
        if (!lookUp(settings.proxy_host, &address)) {
            gg_free_session(s);
            return nullptr;
        }
        port = settings.proxy_port;
        s->proxy_addr = address;
        s->proxy_port = static_cast<uint16_t>(settings.proxy_port);
    } else if (direct) {
        address = s->server_addr;
        port = s->port;
    } else {
        if (!lookUp(settings.hub_host, &address)) {
            gg_free_session(s);
            return nullptr;
        }
        port = settings.hub_port;
    }
    s->hub_addr = address;

    bool connected = openSocket(s, address, port);
    if (!connected && direct && !viaProxy) {
        gg_debug(GG_DEBUG_MISC, "// gg_login() connection failed (errno=%d, %s)\n", errno,
                 gg_strerror(errno));
        s->port = port = settings.https_port;
        connected = openSocket(s, address, port);
    }
    if (!connected) {
        gg_debug(GG_DEBUG_MISC, "// gg_login() connection failed (errno=%d, %s)\n", errno,
                 gg_strerror(errno));
        gg_free_session(s);
        return nullptr;
    }
    setState(s, direct ? GG_STATE_CONNECTING_GG : GG_STATE_CONNECTING_HUB);
    return s;
}

// Leaves the session allocated on failure, because the caller, and possibly a cancelling thread,
// still hold the pointer.
int gg_login_run(gg_session* s) {
    if (!s) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    while (s->state.load() != GG_STATE_CONNECTED) {
        gg_event* e = gg_watch_fd(s);
        if (!e) {
            gg_debug(GG_DEBUG_MISC, "// gg_login() critical error in gg_watch_fd()\n");
            const int saved = errno;
            gg_session_close_socket(s);
            errno = saved;
            return -1;
        }
        // Read before the event is released. The test for GG_STATE_IDLE also ends the loop for a
        // session that was idle from the start: its steps return empty events without changing
        // state, and the loop would never finish.
        const bool failed = e->type == GG_EVENT_CONN_FAILED || s->state.load() == GG_STATE_IDLE;
        gg_event_free(e);
        if (failed) {
            gg_debug(GG_DEBUG_MISC, "// gg_login() could not login\n");
            gg_session_close_socket(s);
            // The detailed errno of the failed step is replaced, so the caller learns only whether
            // the login was cancelled or did not succeed.
            errno = s->cancelled.load() ? net::kSockAborted : GG_ERR_LOGIN_REFUSED;
            return -1;
        }
    }
    return 0;
}

// Nobody else can reach the session during this call, so on failure it is freed here; a caller
// that needs to cancel has to use the two halves separately.
gg_session* gg_login(const gg_login_params* p) {
    gg_session* s = gg_login_begin(p);
    if (!s) return nullptr;
    if (gg_login_run(s) == -1) {
        gg_free_session(s);  // keeps errno
        return nullptr;
    }
    return s;
}
