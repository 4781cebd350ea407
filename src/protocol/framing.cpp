#include "protocol/framing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/socket.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/frame_decoder.h"
#include "protocol/packets.h"
#include "protocol/session.h"

namespace net = plover::net;

void gg_debug_dump(gg_session* session, const char* prefix, const void* frame, size_t length) {
    // The text takes three characters a byte, so none is built unless the dump level is on or a
    // handler is installed.
    if (!(gg_debug_level & GG_DEBUG_DUMP) && !gg_debug_handler && !gg_debug_handler_session) {
        return;
    }
    std::string line(prefix);
    line.reserve(line.size() + length * 3 + 1);
    static const char kHex[] = "0123456789abcdef";
    const auto* b = static_cast<const unsigned char*>(frame);
    // The login packet's hash (64 bytes at body offset 7) with the seed dumped before it
    // is enough for an offline guess of the password: it never reaches a log.
    size_t maskFrom = length, maskTo = length;
    // The default range is empty and masks nothing. For a login frame it covers bytes 15 to 78: 8
    // of header plus offset 7, then 64 bytes. A shorter frame needs no special case, as the loop
    // stops at length.
    if (length >= 8 && gg_get32(b) == GG_LOGIN80) {
        maskFrom = 8 + GG_LOGIN80_HASH_OFFSET;
        maskTo = maskFrom + GG_LOGIN80_HASH_SIZE;
    }
    for (size_t i = 0; i < length; ++i) {
        line += ' ';
        if (i >= maskFrom && i < maskTo) {
            line += "xx";
            continue;
        }
        line += kHex[b[i] >> 4];
        line += kHex[b[i] & 15];
    }
    line += '\n';
    gg_debug_session(session, GG_DEBUG_DUMP, "%s", line.c_str());
}

namespace {

void dumpReceived(gg_session* session, const char* packet) {
    if (!(gg_debug_level & GG_DEBUG_DUMP)) return;
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "// gg_recv_packet(%.2x)", gg_get32(packet));
    gg_debug_dump(session, prefix, packet, 8 + gg_get32(packet + 4));
}

// The end of the stream (n == 0) or a receive error: null with errno (10054 for the end),
// the partial frame discarded.
char* receiveFailed(gg_session* session, long n, bool inBody) {
    // An orderly end sets no errno, so a code is supplied for it; a real error is copied before
    // the logging and the reset can change it.
    const int saved = n == 0 ? GG_ERR_CONN_RESET : errno;
    if (n == 0) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_recv_packet() %s recv() failed: connection broken\n",
                         inBody ? "body" : "header");
    } else if (inBody) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_recv_packet() body recv() failed (errno=%d, %s)\n", saved,
                         gg_strerror(saved));
    } else {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_recv_packet() header recv() failed: errno=%d, %s\n", saved,
                         gg_strerror(saved));
    }
    gg_frame_decoder_reset(&session->decoder);
    errno = saved;
    return nullptr;
}

}  // namespace

char* gg_recv_packet(gg_session* session) {
    const char* frame = gg_recv_frame(session);
    if (!frame) return nullptr;
    const size_t bytes = 8 + static_cast<size_t>(gg_get32(frame + 4)) + 1;
    char* packet = static_cast<char*>(std::malloc(bytes));
    if (!packet) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_recv_packet() not enough memory for packet data\n");
        errno = GG_ERR_NOMEM;
        return nullptr;
    }
    std::memcpy(packet, frame, bytes);
    return packet;
}

bool gg_recv_held(const gg_session* session) {
    return session && session->recv_pos < session->recv_length;
}

const char* gg_recv_frame(gg_session* session) {
    if (gg_debug_wanted(GG_DEBUG_FUNCTION)) {
        gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_recv_packet(%p);\n",
                         static_cast<void*>(session));
    }
    if (!session) {
        errno = GG_ERR_MISSING;
        return nullptr;
    }
    gg_frame_decoder* decoder = &session->decoder;
    // The frame handed out last is done with: its terminator's byte goes back.
    if (decoder->covered_at) {
        *decoder->covered_at = decoder->covered;
        decoder->covered_at = nullptr;
    }
    for (;;) {
        // A frame that lies whole in the received block is handed out where it lies, its
        // terminator put over the byte after it (the buffer has a spare byte at its end).
        const size_t held = session->recv_length - session->recv_pos;
        if (held >= 8 && !gg_frame_decoder_partial(decoder)) {
            char* frame = session->recv_buffer + session->recv_pos;
            const uint32_t length = gg_get32(frame + 4);
            if (length <= GG_MAX_PACKET_BODY && held - 8 >= length) {
                char* end = frame + 8 + length;
                decoder->covered = *end;
                decoder->covered_at = end;
                *end = 0;
                session->recv_pos += 8 + static_cast<size_t>(length);
                dumpReceived(session, frame);
                return frame;
            }
        }
        // Decode what is held first: a frame already received is handed over without
        // another receive, so a reader never waits for bytes it does not need.
        if (session->recv_pos < session->recv_length) {
            size_t used = 0;
            const char* packet = nullptr;
            const gg_decode_result r =
                gg_frame_decode_view(decoder, session->recv_buffer + session->recv_pos,
                                     session->recv_length - session->recv_pos, &used, &packet);
            session->recv_pos += used;
            if (r == GG_DECODE_ERROR) {
                if (errno == GG_ERR_RANGE) {
                    gg_debug_session(session, GG_DEBUG_MISC,
                                     "// gg_recv_packet() invalid packet length (%d)\n",
                                     static_cast<int>(gg_get32(decoder->header + 4)));
                } else {
                    gg_debug_session(session, GG_DEBUG_MISC,
                                     "// gg_recv_packet() not enough memory for packet data\n");
                }
                return nullptr;
            }
            if (r == GG_DECODE_FRAME) {
                dumpReceived(session, packet);
                return packet;
            }
        }
        // Everything held is decoded: receive the next block.
        if (!session->recv_buffer) {
            session->recv_buffer = static_cast<char*>(std::malloc(GG_RECV_BLOCK + 1));
            if (!session->recv_buffer) {
                gg_debug_session(session, GG_DEBUG_MISC,
                                 "// gg_recv_packet() not enough memory for packet data\n");
                errno = GG_ERR_NOMEM;
                return nullptr;
            }
        }
        const bool inBody = gg_frame_decoder_in_body(decoder);
        const int fd = session->fd.load();
        // A long body is received straight into the frame, never past its end.
        size_t room = 0;
        char* space = gg_frame_decoder_body_space(decoder, &room);
        if (room >= GG_RECV_BLOCK / 4) {
            const long n = net::recvSome(fd, space, room);
            if (n < 0 && errno == GG_ERR_INTERRUPTED) continue;
            if (n > 0) {
                if (gg_debug_wanted(GG_DEBUG_MISC)) {
                    gg_debug_session(session, GG_DEBUG_MISC,
                                     "// gg_recv_packet() body recv(%d,%p,%d) = %ld\n", fd,
                                     static_cast<void*>(space), static_cast<int>(room), n);
                }
                const char* packet = nullptr;
                if (gg_frame_decoder_body_received(decoder, static_cast<size_t>(n), &packet) ==
                    GG_DECODE_FRAME) {
                    dumpReceived(session, packet);
                    return packet;
                }
                continue;
            }
            return receiveFailed(session, n, true);
        }
        const long n = net::recvSome(fd, session->recv_buffer, GG_RECV_BLOCK);
        if (n < 0 && errno == GG_ERR_INTERRUPTED) continue;
        if (n > 0) {
            if (gg_debug_wanted(GG_DEBUG_MISC)) {
                gg_debug_session(
                    session, GG_DEBUG_MISC, "// gg_recv_packet() %s recv(%d,%p,%d) = %ld\n",
                    inBody ? "body" : "header", fd, static_cast<void*>(session->recv_buffer),
                    static_cast<int>(GG_RECV_BLOCK), n);
            }
            session->recv_pos = 0;
            session->recv_length = static_cast<size_t>(n);
            continue;
        }
        return receiveFailed(session, n, inBody);
    }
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
    // The lock covers the whole loop, since one frame may take several sends. It is still held
    // when gg_session_cancel runs below, so that function must not lock it again on this thread.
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
                // In other states, or when the first send fails with another code, the session is
                // left as it is and just the error is returned. The code is saved because
                // cancelling may change it.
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
    if (gg_debug_wanted(GG_DEBUG_FUNCTION)) {
        gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_send_packet(%p, 0x%.2x, ...);\n",
                         static_cast<void*>(session), type);
    }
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
