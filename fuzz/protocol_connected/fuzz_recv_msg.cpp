// Feeds messages to gg_handle_recv_msg and gg_handle_recv_msg80 on one session whose image
// queue is primed with images of the sizes and checksums the input names, so that chunks
// are reassembled across messages.
//
// Input layout: a u16 image size and a u32 CRC-32 (both little-endian) for the primed
// entries, then repeated: a kind byte (bit 0: version-8 packet), a u16 body length L (cut
// to what is left) and L body bytes.
//
// Checks: the handlers never fail (only memory exhaustion may); a completed image has the
// size and checksum of its queue entry and leaves the queue; an image event never comes with
// message data; a message's lists fit in its body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/protocol.h"

namespace {

[[noreturn]] void fail() {
    std::abort();
}

size_t queueLength(const gg_session* s) {
    size_t n = 0;
    for (const gg_image_queue_entry* e = s->images; e; e = e->next) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const uint32_t imageSize = data[0] | (data[1] << 8);
    uint32_t crc;
    std::memcpy(&crc, data + 2, 4);
    gg_session* s = gg_session_new();
    if (!s) return 0;
    // Two senders, and an empty image that any first chunk completes.
    for (uint32_t sender : {77u, 78u}) {
        for (uint32_t sz : {imageSize, 0u}) {
            auto* e =
                static_cast<gg_image_queue_entry*>(std::calloc(1, sizeof(gg_image_queue_entry)));
            e->sender = sender;
            e->size = sz;
            e->crc32 = crc;
            e->image = static_cast<char*>(std::malloc(sz ? sz : 1));
            e->next = s->images;
            s->images = e;
        }
    }
    size_t at = 6;
    while (at + 3 <= size) {
        const bool v8 = data[at] & 1;
        size_t length = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        if (length > size - at) length = size - at;
        std::unique_ptr<char[]> body(new char[length ? length : 1]);
        if (length) std::memcpy(body.get(), data + at, length);
        at += length;

        const size_t queued = queueLength(s);
        gg_event* e = gg_event_new();
        if (!e) break;
        const int result = v8 ? gg_handle_recv_msg80(body.get(), length, e, s)
                              : gg_handle_recv_msg(body.get(), length, e, s);
        if (result != 0) fail();
        const auto& v = e->event;
        switch (e->type) {
            case GG_EVENT_NONE:
            case GG_EVENT_IMAGE_REQUEST:
            case GG_EVENT_MSG_UNREADABLE:
                if (queueLength(s) != queued) fail();
                break;
            case GG_EVENT_MSG:
                if (!v.msg.message || static_cast<size_t>(v.msg.formats_length) > length ||
                    static_cast<size_t>(v.msg.recipients_count) * 4 > length)
                    fail();
                break;
            case GG_EVENT_IMAGE_REPLY:
                if (v.image_reply.image) {
                    if (queueLength(s) != queued - 1) fail();
                    if (v.image_reply.size != imageSize && v.image_reply.size != 0) fail();
                    if (v.image_reply.crc32 != crc) fail();
                } else if (v.image_reply.size != 0 || queueLength(s) != queued) {
                    fail();
                }
                break;
            default:
                fail();
        }
        gg_event_free(e);
    }
    gg_free_session(s);
    return 0;
}
