// The frame decoder fed in memory in chunks whose sizes come from the input's first byte:
// every frame must be whole, terminated, within limits and the stream's own bytes at its
// place, and the frames and refusals must be the same as when the stream is fed whole.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/frame_decoder.h"
#include "protocol/framing.h"

namespace {

// What the decoder gave for one frame of the stream: 'F' with the body length, or 'E' with
// errno for a refused header.
struct Outcome {
    char kind;
    uint32_t value;
    bool operator==(const Outcome&) const = default;
};

// A frame handed over: whole, terminated, within limits, and exactly the stream's bytes at
// the place the frames so far end.
void frame(const uint8_t* data, size_t size, const char* f, size_t& taken,
           std::vector<Outcome>& out) {
    const uint32_t length = gg_get32(f + 4);
    if (length > 65535 || f[8 + length] != 0) abort();
    if (8 + length > size - taken || std::memcmp(f, data + taken, 8 + length) != 0) abort();
    taken += 8 + length;
    out.push_back({'F', length});
}

// Decodes the stream in chunks (rng 0: whole) into `out`.
void decodeAll(const uint8_t* data, size_t size, uint32_t rng, std::vector<Outcome>& out) {
    out.clear();
    gg_frame_decoder d;
    size_t at = 0, taken = 0;
    while (at < size) {
        size_t chunk = size - at;
        if (rng) {
            rng = rng * 1103515245u + 12345u;
            chunk = 1 + (rng >> 16) % 97;
            if (chunk > size - at) chunk = size - at;
        }
        // An exact-size copy, so a read past the chunk shows under ASan.
        const std::vector<char> piece(data + at, data + at + chunk);
        size_t from = 0;
        // Now and then a body takes the chunk straight into its space, as the socket
        // loop does with long bodies.
        size_t room = 0;
        char* space = gg_frame_decoder_body_space(&d, &room);
        if (rng & 0x200 && space && room) {
            const size_t n = room < piece.size() ? room : piece.size();
            std::memcpy(space, piece.data(), n);
            const char* f = nullptr;
            if (gg_frame_decoder_body_received(&d, n, &f) == GG_DECODE_FRAME) {
                frame(data, size, f, taken, out);
            }
            from = n;
        }
        while (from < piece.size()) {
            size_t used = 0;
            // The socket loop's view of the decoder's buffer, or a copy of it.
            char* copy = nullptr;
            const char* f = nullptr;
            const gg_decode_result r =
                rng & 0x400
                    ? gg_frame_decode_view(&d, piece.data() + from, piece.size() - from, &used, &f)
                    : gg_frame_decode(&d, piece.data() + from, piece.size() - from, &used, &copy);
            if (copy) f = copy;
            if (used > piece.size() - from) abort();
            if (r == GG_DECODE_MORE && used != piece.size() - from) abort();
            from += used;
            if (r == GG_DECODE_FRAME) {
                frame(data, size, f, taken, out);
                free(copy);
            } else if (r == GG_DECODE_ERROR) {
                if (errno != 34 && errno != 12) abort();
                taken += 8;
                out.push_back({'E', static_cast<uint32_t>(errno)});
            }
        }
        at += chunk;
    }
    if (taken > size) abort();
    gg_frame_decoder_reset(&d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Kept from input to input: their room is allocated once.
    static std::vector<Outcome> chunked, whole;
    const uint32_t rng = data[0] * 2654435761u + 1;
    decodeAll(data + 1, size - 1, rng, chunked);
    decodeAll(data + 1, size - 1, 0, whole);
    if (chunked != whole) abort();
    return 0;
}
