#include "protocol/framing.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/socket.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/packets.h"
#include "protocol/session.h"

namespace net = plover::net;

namespace {

// Receives exactly `length` bytes. 0 on success; -1 with errno (10054 when the peer
// closed before all of them arrived).
int recvAll(int fd, char* into, size_t length, const char* what) {
    size_t have = 0;
    while (have < length) {
        const long n = net::recvSome(fd, into + have, length - have);
        if (n < 0 && errno == GG_ERR_INTERRUPTED) continue;
        if (n == 0) {
            gg_debug(GG_DEBUG_MISC, "// gg_recv_packet() %s recv() failed: connection broken\n",
                     what);
            errno = GG_ERR_CONN_RESET;
            return -1;
        }
        if (n < 0) {
            if (what[0] == 'h') {
                gg_debug(GG_DEBUG_MISC, "// gg_recv_packet() header recv() failed: errno=%d, %s\n",
                         errno, gg_strerror(errno));
            } else {
                gg_debug(GG_DEBUG_MISC, "// gg_recv_packet() body recv() failed (errno=%d, %s)\n",
                         errno, gg_strerror(errno));
            }
            return -1;
        }
        if (what[0] == 'b') {
            gg_debug(GG_DEBUG_MISC, "// gg_recv_packet() body recv(%d,%p,%d) = %ld\n", fd,
                     static_cast<void*>(into + have), static_cast<int>(length - have), n);
        }
        have += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

void gg_debug_dump(gg_session* session, const char* prefix, const void* frame, size_t length) {
    if (!(gg_debug_level & GG_DEBUG_DUMP) && !gg_debug_handler && !gg_debug_handler_session) {
        return;
    }
    std::string line(prefix);
    line.reserve(line.size() + length * 3 + 1);
    static const char kHex[] = "0123456789abcdef";
    const auto* b = static_cast<const unsigned char*>(frame);
    for (size_t i = 0; i < length; ++i) {
        line += ' ';
        line += kHex[b[i] >> 4];
        line += kHex[b[i] & 15];
    }
    line += '\n';
    gg_debug_session(session, GG_DEBUG_DUMP, "%s", line.c_str());
}

char* gg_recv_packet(gg_session* session) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_recv_packet(%p);\n",
                     static_cast<void*>(session));
    if (!session) {
        errno = GG_ERR_MISSING;
        return nullptr;
    }
    const int fd = session->fd.load();
    unsigned char header[8];
    if (recvAll(fd, reinterpret_cast<char*>(header), sizeof header, "header") < 0) return nullptr;
    const uint32_t type = gg_get32(header);
    const uint32_t length = gg_get32(header + 4);
    if (length > GG_MAX_PACKET_BODY) {
        gg_debug_session(session, GG_DEBUG_MISC, "// gg_recv_packet() invalid packet length (%d)\n",
                         static_cast<int>(length));
        errno = GG_ERR_RANGE;
        return nullptr;
    }
    char* packet = static_cast<char*>(std::malloc(8 + length + 1));
    if (!packet) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_recv_packet() not enough memory for packet data\n");
        errno = GG_ERR_NOMEM;
        return nullptr;
    }
    std::memcpy(packet, header, 8);
    if (recvAll(fd, packet + 8, length, "body") < 0) {
        const int saved = errno;
        std::free(packet);
        errno = saved;
        return nullptr;
    }
    packet[8 + length] = 0;
    if (gg_debug_level & GG_DEBUG_DUMP) {
        char prefix[40];
        std::snprintf(prefix, sizeof prefix, "// gg_recv_packet(%.2x)", type);
        gg_debug_dump(session, prefix, packet, 8 + length);
    }
    return packet;
}

int gg_write(gg_session* session, const char* buffer, int length) {
    if (!session || (!buffer && length > 0)) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    if (length < 0) {
        errno = GG_ERR_INVALID;
        return -1;
    }
    std::lock_guard<std::mutex> lock(session->write_lock);
    const int fd = session->fd.load();
    int written = 0;
    while (written < length) {
        const long n = net::sendSome(fd, buffer + written, static_cast<size_t>(length - written));
        if (n < 0) {
            if (errno == GG_ERR_INTERRUPTED) continue;
            // A frame cut short, or a peer that took nothing for the send time limit,
            // leaves no stream to go on with: the connection ends as a closed one would.
            if (session->state.load() == GG_STATE_CONNECTED &&
                (written > 0 || errno == net::kSockWouldBlock)) {
                const int saved = errno;
                gg_session_cancel(session);
                errno = saved;
            }
            return -1;
        }
        written += static_cast<int>(n);
    }
    return written;
}

int gg_send_pieces(gg_session* session, uint32_t type, const gg_piece* pieces, size_t count) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_send_packet(%p, 0x%.2x, ...);\n",
                     static_cast<void*>(session), type);
    if (!session) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    size_t total = 8;
    size_t used = 0;
    for (; used < count && pieces[used].data; ++used) {
        if (pieces[used].length > static_cast<size_t>(INT32_MAX) - total) {
            errno = GG_ERR_INVALID;
            return -1;
        }
        total += pieces[used].length;
    }
    char* frame = static_cast<char*>(std::malloc(total));
    if (!frame) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_send_packet() not enough memory for packet header\n");
        errno = GG_ERR_NOMEM;
        return -1;
    }
    size_t at = 8;
    for (size_t i = 0; i < used; ++i) {
        if (pieces[i].length) std::memcpy(frame + at, pieces[i].data, pieces[i].length);
        at += pieces[i].length;
    }
    gg_put32(frame, type);
    gg_put32(frame + 4, static_cast<uint32_t>(total - 8));
    if (gg_debug_level & GG_DEBUG_DUMP) {
        char prefix[40];
        std::snprintf(prefix, sizeof prefix, "// gg_send_packet(0x%.2x)", type);
        gg_debug_dump(session, prefix, frame, total);
    }
    const int res = gg_write(session, frame, static_cast<int>(total));
    const int saved = errno;
    std::free(frame);
    if (res == -1) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_send_packet() write() failed. res = %d, errno = %d (%s)\n", res,
                         saved, gg_strerror(saved));
        errno = saved;
        return -1;
    }
    return 0;
}
