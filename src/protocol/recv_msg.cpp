#include "protocol/recv_msg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/events.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "protocol/session.h"
#include "protocol/textcopy.h"

namespace {

// What the option blocks of one message carried.
struct Options {
    // Both buffers belong to this struct until finish hands them to the message event; every other
    // way out has to call release.
    uint32_t* recipients = nullptr;
    int recipients_count = 0;
    void* formats = nullptr;
    int formats_length = 0;
    bool image_handled = false;  // an image block decided the event

    // Clears the pointers as well, so a second call does no harm.
    void release() {
        std::free(recipients);
        std::free(formats);
        recipients = nullptr;
        formats = nullptr;
    }
};

// kUnreadable: a conference or attributes block runs past the body, so the message is lost;
// kMalformed: an image block does (the image path reports its own losses).
enum class Parsed { kOk, kMalformed, kUnreadable, kNoMemory };

// The event of a message that was dropped as unreadable.
void unreadable(gg_event* event, const char* body) {
    event->type = GG_EVENT_MSG_UNREADABLE;
    event->event.msg_unreadable.sender = gg_get32(body);
}

// Parses the option blocks from p to end. `name` is the handler's name for the notes.
Parsed parseOptions(const char* p, const char* end, const char* name, gg_event* event,
                    gg_session* session, uint32_t sender, Options& out) {
    while (p < end) {
        const size_t left = static_cast<size_t>(end - p);
        const uint8_t kind = static_cast<uint8_t>(*p);
        switch (kind) {
            case GG_MSG_OPTION_CONFERENCE: {
                if (left < 5) {
                    gg_debug_session(session, GG_DEBUG_MISC, "// %s() packet out of bounds (1)\n",
                                     name);
                    return Parsed::kUnreadable;
                }
                const uint32_t count = gg_get32(p + 1);
                if (count > 0xffff || count * 4u > left - 5) {
                    gg_debug_session(session, GG_DEBUG_MISC, "// %s() packet out of bounds (1.5)\n",
                                     name);
                    return Parsed::kUnreadable;
                }
                auto* uins = static_cast<uint32_t*>(std::malloc(count ? count * 4u : 1));
                if (!uins) {
                    gg_debug_session(session, GG_DEBUG_MISC,
                                     "// %s() not enough memory for recipients data\n", name);
                    return Parsed::kNoMemory;
                }
                for (uint32_t i = 0; i < count; ++i) uins[i] = gg_get32(p + 5 + 4 * i);
                std::free(out.recipients);  // a later block replaces an earlier one
                out.recipients = uins;
                out.recipients_count = static_cast<int>(count);
                p += 5 + count * 4u;
                break;
            }
            case GG_MSG_OPTION_ATTRIBUTES: {
                if (left < 3) {
                    gg_debug_session(session, GG_DEBUG_MISC, "// %s() packet out of bounds (2)\n",
                                     name);
                    return Parsed::kUnreadable;
                }
                const size_t n = gg_get16(p + 1);
                if (n > left - 3) {
                    gg_debug_session(session, GG_DEBUG_MISC, "// %s() packet out of bounds (3)\n",
                                     name);
                    return Parsed::kUnreadable;
                }
                void* formats = std::malloc(n ? n : 1);
                if (!formats) {
                    gg_debug_session(session, GG_DEBUG_MISC,
                                     "// %s() not enough memory for richtext data\n", name);
                    return Parsed::kNoMemory;
                }
                if (n) std::memcpy(formats, p + 3, n);
                std::free(out.formats);
                out.formats = formats;
                out.formats_length = static_cast<int>(n);
                p += 3 + n;
                break;
            }
            case GG_MSG_OPTION_IMAGE_REQUEST:
                if (left < 9) {
                    gg_debug_session(session, GG_DEBUG_MISC, "// %s() packet out of bounds (3)\n",
                                     name);
                    return Parsed::kMalformed;
                }
                out.release();
                event->type = GG_EVENT_IMAGE_REQUEST;
                event->event.image_request.sender = sender;
                event->event.image_request.size = gg_get32(p + 1);
                event->event.image_request.crc32 = gg_get32(p + 5);
                out.image_handled = true;
                return Parsed::kOk;
            case GG_MSG_OPTION_IMAGE_REPLY:
            case GG_MSG_OPTION_IMAGE_REPLY_MORE:
                if (left == 9) {
                    // The sender does not have the image.
                    out.release();
                    event->type = GG_EVENT_IMAGE_REPLY;
                    event->event.image_reply.sender = sender;
                    event->event.image_reply.size = 0;
                    event->event.image_reply.crc32 = gg_get32(p + 5);
                    event->event.image_reply.filename = nullptr;
                    event->event.image_reply.image = nullptr;
                    out.image_handled = true;
                    return Parsed::kOk;
                }
                if (left < 10) {
                    gg_debug_session(session, GG_DEBUG_MISC, "// %s() packet out of bounds (4)\n",
                                     name);
                    return Parsed::kMalformed;
                }
                out.release();
                gg_image_queue_parse(event, p, left, session, sender);
                out.image_handled = true;
                return Parsed::kOk;
            default:
                gg_debug_session(session, GG_DEBUG_MISC, "// %s() unknown payload 0x%.2x\n", name,
                                 kind);
                return Parsed::kOk;
        }
    }
    return Parsed::kOk;
}

// The common tail of both handlers: options, then the message event.
int finish(const char* body, const char* text, size_t text_length, const char* options,
           const char* end, const char* name, gg_event* event, gg_session* session) {
    const uint32_t sender = gg_get32(body);
    Options opts;
    const Parsed parsed = parseOptions(options, end, name, event, session, sender, opts);
    if (parsed == Parsed::kNoMemory) {
        opts.release();
        errno = GG_ERR_NOMEM;
        return -1;
    }
    if (parsed == Parsed::kMalformed || parsed == Parsed::kUnreadable) {
        opts.release();
        if (parsed == Parsed::kUnreadable) unreadable(event, body);
        return 0;
    }
    if (opts.image_handled) return 0;
    char* copy = gg_copy_bytes(text, text_length);
    if (!copy) {
        opts.release();
        return -1;
    }
    event->type = GG_EVENT_MSG;
    auto& m = event->event.msg;
    m.sender = sender;
    m.seq = gg_get32(body + 4);
    m.time = gg_get32(body + 8);
    m.msgclass = gg_get32(body + 12);
    m.message = copy;
    m.recipients_count = opts.recipients_count;
    m.recipients = opts.recipients;
    m.formats_length = opts.formats_length;
    m.formats = opts.formats;
    return 0;
}

// A message whose sequence number and class are both zero is dropped without an event; one of them
// alone being zero is accepted. It reads the first 16 bytes, so callers check the length before
// they call it.
bool isBait(const char* body, const char* name, gg_session* session) {
    if (gg_get32(body + 4) != 0 || gg_get32(body + 12) != 0) return false;
    gg_debug_session(session, GG_DEBUG_MISC, "// %s() oops, silently ignoring the bait\n", name);
    return true;
}

}  // namespace

int gg_handle_recv_msg(const char* body, size_t length, gg_event* event, gg_session* session) {
    static const char kName[] = "gg_handle_recv_msg";
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_handle_recv_msg(%p, %d, %p);\n",
                     static_cast<const void*>(body), static_cast<int>(length),
                     static_cast<void*>(event));
    if (!body || !event || length < 16) return 0;
    if (isBait(body, kName, session)) return 0;
    const char* const end = body + length;
    const char* text = body + 16;
    const char* zero = static_cast<const char*>(std::memchr(text, 0, length - 16));
    if (zero)
        return finish(body, text, static_cast<size_t>(zero - text), zero + 1, end, kName, event,
                      session);
    if (length > 16 && end[-1] == 0x02) {
        gg_debug_session(session, GG_DEBUG_MISC, "// %s() received ctcp packet\n", kName);
        return finish(body, text, length - 16, end, end, kName, event, session);
    }
    gg_debug_session(session, GG_DEBUG_MISC,
                     "// %s() malformed packet, message out of bounds (0)\n", kName);
    unreadable(event, body);
    return 0;
}

int gg_handle_recv_msg80(const char* body, size_t length, gg_event* event, gg_session* session) {
    static const char kName[] = "gg_handle_recv_msg80";
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_handle_recv_msg80(%p, %d, %p);\n",
                     static_cast<const void*>(body), static_cast<int>(length),
                     static_cast<void*>(event));
    if (!body || !event || length < 24) return 0;
    if (isBait(body, kName, session)) return 0;
    const uint32_t text_at = gg_get32(body + 16);
    const uint32_t options_at = gg_get32(body + 20);
    const char* zero = nullptr;
    if (text_at < length) {
        zero = static_cast<const char*>(std::memchr(body + text_at, 0, length - text_at));
    }
    if (!zero || options_at > length) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// %s() malformed packet, message out of bounds (0)\n", kName);
        unreadable(event, body);
        return 0;
    }
    const char* text = body + text_at;
    return finish(body, text, static_cast<size_t>(zero - text), body + options_at, body + length,
                  kName, event, session);
}

void gg_image_queue_add(gg_session* session, gg_image_queue_entry* entry) {
    if (!session || !entry) return;
    entry->next = nullptr;
    size_t count = 0, bytes = 0;
    gg_image_queue_entry** tail = &session->images;
    while (*tail) {
        ++count;
        bytes += (*tail)->size;
        tail = &(*tail)->next;
    }
    *tail = entry;
    while ((count >= GG_IMAGE_QUEUE_MAX || bytes + entry->size > GG_IMAGE_QUEUE_BYTES_MAX) &&
           session->images != entry) {
        gg_image_queue_entry* oldest = session->images;
        session->images = oldest->next;
        bytes -= oldest->size;
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_image_queue_add() queue full, dropping image from %d, size=%d\n",
                         static_cast<int>(oldest->sender), static_cast<int>(oldest->size));
        std::free(oldest->filename);
        std::free(oldest->image);
        std::free(oldest);
        --count;
    }
}

void gg_image_queue_parse(gg_event* event, const char* block, size_t length, gg_session* session,
                          uint32_t sender) {
    if (!event || !block || !session || length < 9) return;
    const uint8_t kind = static_cast<uint8_t>(block[0]);
    const uint32_t size = gg_get32(block + 1);
    const uint32_t crc32 = gg_get32(block + 5);

    // link ends up on the pointer that leads to the entry, so the finished entry can be unlinked
    // later without a second walk, whether it is the head or not. Sender, size and crc32 must all
    // match, as several images may be under way at once.
    gg_image_queue_entry** link = &session->images;
    while (*link &&
           !((*link)->sender == sender && (*link)->size == size && (*link)->crc32 == crc32)) {
        link = &(*link)->next;
    }
    gg_image_queue_entry* entry = *link;
    // An image that was not queued is dropped here with the event unchanged, so its bytes are
    // never stored.
    if (!entry) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_image_queue_parse() unknown image from %d, size=%d, crc32=%.8x\n",
                         static_cast<int>(sender), static_cast<int>(size), crc32);
        return;
    }

    const char* p = block + 9;
    const char* const end = block + length;
    // Only this kind carries a zero-ended filename before the data; in the other kind the data
    // begins right after the nine header bytes.
    if (kind == GG_MSG_OPTION_IMAGE_REPLY) {
        // Progress is reset before the filename is checked, so even a malformed first chunk
        // discards what was collected.
        entry->done = 0;
        const char* zero =
            static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
        if (!zero) {
            gg_debug_session(session, GG_DEBUG_MISC,
                             "// gg_image_queue_parse() malformed packet from %d, unlimited "
                             "filename\n",
                             static_cast<int>(sender));
            return;
        }
        char* name = gg_copy_bytes(p, static_cast<size_t>(zero - p));
        if (!name) {
            gg_debug_session(session, GG_DEBUG_MISC,
                             "// gg_image_queue_parse() not enough memory for filename\n");
            return;
        }
        std::free(entry->filename);  // a repeated first chunk starts the image over
        entry->filename = name;
        p = zero + 1;
    }

    size_t n = static_cast<size_t>(end - p);
    // Copies no more than is still missing: with size 1000 and done 900, a chunk of 300 bytes adds
    // 100 and the rest is ignored. As done never passes size, the subtraction cannot wrap. The
    // image buffer must have room for size bytes from the time it is queued.
    if (n > entry->size - entry->done) n = entry->size - entry->done;
    if (n) std::memcpy(entry->image + entry->done, p, n);
    entry->done += static_cast<uint32_t>(n);
    // An unfinished image stays in the list and yields no event; the next chunk continues at done.
    if (entry->done < entry->size) return;

    event->type = GG_EVENT_IMAGE_REPLY;
    event->event.image_reply.sender = sender;
    event->event.image_reply.size = size;
    event->event.image_reply.crc32 = crc32;
    // The filename and the image buffer pass to the event without a copy, which is why just the
    // entry itself is freed below. It has to leave the list first, or the list would keep a
    // dangling link.
    event->event.image_reply.filename = entry->filename;
    event->event.image_reply.image = entry->image;
    *link = entry->next;
    std::free(entry);
}
