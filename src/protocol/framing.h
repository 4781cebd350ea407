// Packet framing on the session's socket.
//
// A frame is an 8-byte header (type, body length; both u32 little-endian) followed by the
// body. A received body may be at most 65535 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct gg_session;

struct gg_header {
    uint32_t type;
    uint32_t length;  // body bytes, the header not counted
};
static_assert(sizeof(gg_header) == 8);

// Little-endian reads and writes of wire integers at any alignment.
inline uint16_t gg_get16(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t gg_get32(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline uint64_t gg_get64(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return gg_get32(b) | (static_cast<uint64_t>(gg_get32(b + 4)) << 32);
}
inline void gg_put16(void* p, uint16_t v) {
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
}
inline void gg_put32(void* p, uint32_t v) {
    auto* b = static_cast<unsigned char*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void gg_put64(void* p, uint64_t v) {
    gg_put32(p, static_cast<uint32_t>(v));
    gg_put32(static_cast<unsigned char*>(p) + 4, static_cast<uint32_t>(v >> 32));
}
// IPv4 addresses travel in network order: the four bytes as they are.
inline uint32_t gg_get_ip(const void* p) {
    uint32_t a;
    std::memcpy(&a, p, 4);
    return a;
}
inline void gg_put_ip(void* p, uint32_t a) {
    std::memcpy(p, &a, 4);
}

// Bytes asked for by one receive of gg_recv_packet.
inline constexpr size_t GG_RECV_BLOCK = 65536;

// Reads one whole frame, blocking. Returns a malloc'ed buffer of 8 + length + 1 bytes: the
// header as received, the body at offset 8, and a zero byte after the body; the caller
// frees it. Null on failure with errno: 14 no session, 34 length above 65535 (the header
// is taken; reading goes on after it), 10054 the peer closed (mid-frame included; partial
// data is discarded), 12 no memory, or the socket's code (a partial frame is discarded).
// The socket is read in blocks of up to GG_RECV_BLOCK bytes into the session's receive
// buffer (protocol/frame_decoder.h decodes them), and a frame already held is returned
// without another receive. Only the reading thread calls it.
char* gg_recv_packet(gg_session* session);

// True when bytes already received from the socket wait in the session's receive buffer
// (a whole frame among them, as a rule). Those bytes never make the socket readable again:
// a caller that waits for the socket before each gg_watch_fd asks this first.
bool gg_recv_held(const gg_session* session);

// As gg_recv_packet, but the frame stays the session's: it is valid until the next receive
// on the session (or its end) and is not freed. What the connected state reads with, so a
// stream of frames costs no allocation per frame.
const char* gg_recv_frame(gg_session* session);

// Writes all `length` bytes with as many send calls as needed, under the session's write
// lock (frames of different threads never interleave). Returns length, or -1 with errno.
int gg_write(gg_session* session, const char* buffer, int length);

// One piece of an outgoing body.
struct gg_piece {
    const void* data;
    size_t length;
};

// Sends one frame whose body is the first `count` pieces up to (not including) the first
// piece with a null pointer. 0 on success, -1 with errno.
int gg_send_pieces(gg_session* session, uint32_t type, const gg_piece* pieces, size_t count);

namespace gg_detail {
inline void collect(gg_piece*, size_t&, std::nullptr_t) {}
template <class P, class L, class... Rest>
void collect(gg_piece* out, size_t& n, P data, L length, Rest... rest) {
    static_assert(std::is_pointer_v<P> || std::is_null_pointer_v<P>,
                  "a piece starts with a pointer");
    static_assert(std::is_integral_v<L>, "a piece pointer is followed by its length");
    if constexpr (std::is_signed_v<L>) {
        out[n++] = {data, length < 0 ? SIZE_MAX : static_cast<size_t>(length)};
    } else {
        out[n++] = {data, static_cast<size_t>(length)};
    }
    collect(out, n, rest...);
}
}  // namespace gg_detail

// gg_send_packet(session, type, piece, length, piece, length, ..., nullptr): the body is
// the pieces concatenated in argument order; the list ends at the first null piece
// pointer (a piece pointer that is null at run time ends it as well). A non-null piece of
// length 0 adds nothing; no pieces at all send an empty body. A negative length fails
// with 22. Returns 0, or -1 with errno.
template <class... Args>
int gg_send_packet(gg_session* session, uint32_t type, Args... args) {
    static_assert(sizeof...(Args) % 2 == 1, "pieces come in pairs and the list ends with nullptr");
    gg_piece pieces[sizeof...(Args) / 2 + 1] = {};
    size_t n = 0;
    gg_detail::collect(pieces, n, args...);
    return gg_send_pieces(session, type, pieces, n);
}

// Writes the dump line of a frame at GG_DEBUG_DUMP: `prefix`, " %.2x" per byte, "\n". The
// password hash of a GG_LOGIN80 frame is written as " xx" per byte.
void gg_debug_dump(gg_session* session, const char* prefix, const void* frame, size_t length);
