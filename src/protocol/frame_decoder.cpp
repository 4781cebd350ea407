#include "protocol/frame_decoder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/errors.h"
#include "protocol/framing.h"
#include "protocol/packets.h"

namespace {

// Hands the frame in progress over once its body is whole.
gg_decode_result finishIfWhole(gg_frame_decoder* d, const char** frame) {
    if (d->body_have < d->length) return GG_DECODE_MORE;
    d->buffer[8 + d->length] = 0;
    *frame = d->buffer;
    d->header_have = 0;
    d->in_body = false;
    return GG_DECODE_FRAME;
}

// Room for a frame of `length` body bytes; false when it cannot be had.
bool reserve(gg_frame_decoder* d, uint32_t length) {
    const size_t need = 8 + static_cast<size_t>(length) + 1;
    if (need <= d->capacity) return true;
    // Small frames first make room for a few hundred bytes, so a stream of them that
    // grows a little at a time does not grow the buffer each time.
    const size_t size = need < 512 ? 512 : need;
    char* grown = static_cast<char*>(std::realloc(d->buffer, size));
    if (!grown) return false;
    d->buffer = grown;
    d->capacity = size;
    return true;
}

}  // namespace

gg_decode_result gg_frame_decode_view(gg_frame_decoder* d, const char* data, size_t size,
                                      size_t* used, const char** frame) {
    size_t at = 0;
    *frame = nullptr;
    if (!d->in_body && d->header_have == 0 && size >= 8) {
        // A frame that starts at the piece's start: its header is read where it lies.
        const uint32_t length = gg_get32(data + 4);
        if (length <= GG_MAX_PACKET_BODY && size - 8 >= length) {
            if (!reserve(d, length)) {
                *used = 8;
                errno = GG_ERR_NOMEM;
                return GG_DECODE_ERROR;
            }
            std::memcpy(d->buffer, data, 8 + static_cast<size_t>(length));
            d->buffer[8 + length] = 0;
            *used = 8 + static_cast<size_t>(length);
            *frame = d->buffer;
            return GG_DECODE_FRAME;
        }
    }
    if (!d->in_body) {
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
            d->header_have = 0;
            *used = at;
            errno = GG_ERR_RANGE;
            return GG_DECODE_ERROR;
        }
        if (!reserve(d, length)) {
            d->header_have = 0;
            *used = at;
            errno = GG_ERR_NOMEM;
            return GG_DECODE_ERROR;
        }
        std::memcpy(d->buffer, d->header, 8);
        d->length = length;
        d->body_have = 0;
        d->in_body = true;
    }
    const size_t want = d->length - d->body_have;
    const size_t take = size - at < want ? size - at : want;
    if (take) std::memcpy(d->buffer + 8 + d->body_have, data + at, take);
    d->body_have += take;
    at += take;
    *used = at;
    return finishIfWhole(d, frame);
}

gg_decode_result gg_frame_decode(gg_frame_decoder* d, const char* data, size_t size, size_t* used,
                                 char** frame) {
    const char* view = nullptr;
    *frame = nullptr;
    const gg_decode_result r = gg_frame_decode_view(d, data, size, used, &view);
    if (r != GG_DECODE_FRAME) return r;
    const size_t bytes = 8 + static_cast<size_t>(gg_get32(view + 4)) + 1;
    *frame = static_cast<char*>(std::malloc(bytes));
    if (!*frame) {
        errno = GG_ERR_NOMEM;
        return GG_DECODE_ERROR;
    }
    std::memcpy(*frame, view, bytes);
    return GG_DECODE_FRAME;
}

char* gg_frame_decoder_body_space(gg_frame_decoder* d, size_t* room) {
    if (!d->in_body) {
        *room = 0;
        return nullptr;
    }
    *room = d->length - d->body_have;
    return d->buffer + 8 + d->body_have;
}

gg_decode_result gg_frame_decoder_body_received(gg_frame_decoder* d, size_t n, const char** frame) {
    *frame = nullptr;
    if (!d->in_body) return GG_DECODE_MORE;
    const size_t room = d->length - d->body_have;
    d->body_have += n < room ? n : room;
    return finishIfWhole(d, frame);
}

void gg_frame_decoder_reset(gg_frame_decoder* d) {
    std::free(d->buffer);
    *d = gg_frame_decoder{};
}
