/*
 * Cuts a byte stream into frames by filling an 8-byte header first and then one buffer sized from
 * it. A non-null packet marks the body phase. The copying path and the path for bytes received in
 * place advance the same body count, so a caller may mix them within a frame. Both end in one
 * completion check, which gives the buffer away and clears the state for the next header.
 */
#include "protocol/frame_decoder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/errors.h"
#include "protocol/framing.h"
#include "protocol/packets.h"

namespace {

// Hands the frame in progress over once its body is whole.
gg_decode_result finishIfWhole(gg_frame_decoder* d, char** frame) {
    // A body length of 0 passes at once, so a header alone can complete a frame.
    if (d->body_have < d->length) return GG_DECODE_MORE;
    d->packet[8 + d->length] = 0;
    *frame = d->packet;
    // The buffer now belongs to the caller; without this, a later reset would free it a second
    // time.
    d->packet = nullptr;
    d->header_have = 0;
    d->length = 0;
    d->body_have = 0;
    return GG_DECODE_FRAME;
}

}  // namespace

gg_decode_result gg_frame_decode(gg_frame_decoder* d, const char* data, size_t size, size_t* used,
                                 char** frame) {
    size_t at = 0;
    *frame = nullptr;
    if (!d->packet) {
        // With 5 header bytes held and 10 offered, 3 are taken here and the other 7 are left for
        // the body.
        const size_t take = size < 8 - d->header_have ? size : 8 - d->header_have;
        std::memcpy(d->header + d->header_have, data, take);
        d->header_have += take;
        at += take;
        if (d->header_have < 8) {
            *used = at;
            return GG_DECODE_MORE;
        }
        const uint32_t length = gg_get32(d->header + 4);
        if (length > GG_MAX_PACKET_BODY) {
            // Just the count is cleared: the header bytes stay, so the caller can still report the
            // refused length.
            d->header_have = 0;
            *used = at;
            errno = GG_ERR_RANGE;
            return GG_DECODE_ERROR;
        }
        d->packet = static_cast<char*>(std::malloc(8 + static_cast<size_t>(length) + 1));
        if (!d->packet) {
            d->header_have = 0;
            *used = at;
            errno = GG_ERR_NOMEM;
            return GG_DECODE_ERROR;
        }
        std::memcpy(d->packet, d->header, 8);
        d->length = length;
        d->body_have = 0;
    }
    const size_t want = d->length - d->body_have;
    const size_t take = size - at < want ? size - at : want;
    if (take) std::memcpy(d->packet + 8 + d->body_have, data + at, take);
    d->body_have += take;
    at += take;
    *used = at;
    return finishIfWhole(d, frame);
}

char* gg_frame_decoder_body_space(gg_frame_decoder* d, size_t* room) {
    if (!d->packet) {
        *room = 0;
        return nullptr;
    }
    *room = d->length - d->body_have;
    return d->packet + 8 + d->body_have;
}

gg_decode_result gg_frame_decoder_body_received(gg_frame_decoder* d, size_t n, char** frame) {
    *frame = nullptr;
    if (!d->packet) return GG_DECODE_MORE;
    const size_t room = d->length - d->body_have;
    d->body_have += n < room ? n : room;
    return finishIfWhole(d, frame);
}

bool gg_frame_decoder_partial(const gg_frame_decoder* d) {
    return d->header_have > 0 || d->packet;
}

bool gg_frame_decoder_in_body(const gg_frame_decoder* d) {
    return d->packet != nullptr;
}

void gg_frame_decoder_reset(gg_frame_decoder* d) {
    // Between frames packet is null, which free ignores.
    std::free(d->packet);
    *d = gg_frame_decoder{};
}
