/*
 * Turns requests made on a session into packets handed to gg_send_packet, and reports failure as
 * -1 with the reason in errno. A request first passes loggedIn, then checks its arguments, lays
 * out its head and option blocks in local buffers and sends them as a list of pieces ended by a
 * null pointer. Messages and image chunks draw numbers from one counter in the session, guarded by
 * seq_lock; peer image sizes sit in a map under peer_image_lock. Asking for an image also leaves
 * an entry on the session's image queue, which incoming chunks later fill. Logging off sends its
 * status before the socket is shut down, since nothing can be sent afterwards.
 */
#include "protocol/requests.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "codecs/codecs.h"
#include "platform/regular_file.h"
#include "platform/socket.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "protocol/recv_msg.h"
#include "protocol/session.h"

namespace {

// The preconditions shared by every request.
bool loggedIn(gg_session* session) {
    // Tested before the state, which is read through the pointer.
    if (!session) {
        errno = GG_ERR_MISSING;
        return false;
    }
    if (session->state.load() != GG_STATE_CONNECTED) {
        errno = GG_ERR_NOT_CONNECTED;
        return false;
    }
    return true;
}

// The 12-byte head of GG_SEND_MSG: recipient, sequence number, class.
struct SendMsgHead {
    // The fields lie at offsets 0, 4 and 8, so the array can be handed over as the first piece of
    // the packet.
    unsigned char bytes[12];
    SendMsgHead(uint32_t recipient, uint32_t seq, uint32_t msgclass) {
        gg_put32(bytes, recipient);
        gg_put32(bytes + 4, seq);
        gg_put32(bytes + 8, msgclass);
    }
};

// A 16-bit random value from the runtime's generator (whose range may be 15 bits).
uint32_t random16() {
    // With a 15-bit generator one call could never set bit 15; the shifted call supplies it from
    // its own bit 7 (0x0080 becomes 0x8000). The mask drops what the shift pushed above 16 bits.
    return (static_cast<uint32_t>(std::rand()) << 8 ^ static_cast<uint32_t>(std::rand())) & 0xffff;
}

// Shared by both status requests. A null descr ends the piece list right after the head, so the
// packet then carries a zero length and no text.
int sendStatus(gg_session* session, int status, const char* descr, size_t length) {
    unsigned char head[12];
    gg_put32(head, static_cast<uint32_t>(status));
    gg_put32(head + 4, 1);
    gg_put32(head + 8, static_cast<uint32_t>(length));
    if (gg_send_packet(session, GG_NEW_STATUS80, head, sizeof head, descr, length, nullptr) < 0) {
        return -1;
    }
    // Stored only after a successful send, so a failed change leaves the previous status in place
    // for gg_logoff to judge by.
    session->status = static_cast<uint32_t>(status);
    return 0;
}

// Sends one contact as the number in bytes 0 to 3 and the type in byte 4, the same five-byte
// layout gg_notify_ex uses for its lists.
int sendNotifyEntry(gg_session* session, uint32_t type, uint32_t uin, char contact_type) {
    unsigned char entry[5];
    gg_put32(entry, uin);
    entry[4] = static_cast<unsigned char>(contact_type);
    return gg_send_packet(session, type, entry, sizeof entry, nullptr);
}

}  // namespace

size_t gg_status_descr_length(const char* descr) {
    // The result counts bytes, not characters, and leaves out the terminating zero.
    return descr ? gg_utf8_cut(descr, std::strlen(descr), GG_STATUS_DESCR_MAXSIZE) : 0;
}

uint32_t gg_take_seq(gg_session* session) {
    std::lock_guard<std::mutex> lock(session->seq_lock);
    // Zero means that no number has been drawn yet. Seeding happens under the same lock as the
    // step, so two threads making the first draw cannot both seed the counter.
    if (session->seq == 0) session->seq = 0x01740000u | random16();
    const uint32_t seq = session->seq;
    // The step is 768 plus 0 to 767. After 0x01740010 the next number therefore lies between
    // 0x01740310 and 0x0174060f. The unsigned addition wraps at 32 bits, and landing on 0 would
    // simply seed the counter again.
    session->seq += 768 + static_cast<uint32_t>(std::rand() % 768);
    return seq;
}

int gg_change_status(gg_session* session, int status) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_change_status(%p, %d);\n",
                     static_cast<void*>(session), status);
    if (!loggedIn(session)) return -1;
    return sendStatus(session, status, nullptr, 0);
}

int gg_change_status_descr(gg_session* session, int status, const char* descr) {
    // The substitute text is needed because a null pointer for %s is undefined, and this line runs
    // before descr is checked.
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_change_status_descr(%p, %d, \"%s\");\n",
                     static_cast<void*>(session), status, descr ? descr : "(null)");
    if (!loggedIn(session)) return -1;
    // Unlike gg_change_status, this refuses a null text; an empty string passes and goes out with
    // length 0.
    if (!descr) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    return sendStatus(session, status, descr, gg_status_descr_length(descr));
}

int gg_send_message_richtext(gg_session* session, uint32_t recipient, const char* html,
                             size_t html_length, const char* plain, size_t plain_length,
                             const void* format, size_t format_length, uint32_t* seq_out) {
    gg_debug_session(session, GG_DEBUG_FUNCTION,
                     "** gg_send_message_richtext(%p, %u, %p, %d, %p, %d, %p, %d);\n",
                     static_cast<void*>(session), recipient, static_cast<const void*>(html),
                     static_cast<int>(html_length), static_cast<const void*>(plain),
                     static_cast<int>(plain_length), format, static_cast<int>(format_length));
    if (!loggedIn(session)) return -1;
    if (!html) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    // The same bytes then travel twice, as both parts. This has to precede the limit check and the
    // offsets, which both use plain_length.
    if (!plain) {
        plain = html;
        plain_length = html_length;
    }
    // Keeps a length passed along with a null block from counting against the limit.
    if (!format) format_length = 0;
    // The offsets are u32 on the wire and the frame goes out in one write.
    constexpr size_t kLimit = 0x7fffff00;
    // Compares by subtraction, because adding the three lengths could wrap around. Each difference
    // is taken only after the earlier test has shown that it cannot go below zero.
    if (html_length > kLimit || plain_length > kLimit - html_length ||
        format_length > kLimit - html_length - plain_length) {
        errno = GG_ERR_INVALID;
        return -1;
    }
    // Drawn after the checks, so a refused message uses up no number.
    const uint32_t seq = gg_take_seq(session);
    unsigned char head[20];
    gg_put32(head, recipient);
    gg_put32(head + 4, seq);
    gg_put32(head + 8, GG_CLASS_CHAT);
    // Offsets count from the start of the body, and the head itself takes 20 bytes. With 10 bytes
    // of HTML and 5 of plain text, the plain part starts at 30 and the options at 35.
    gg_put32(head + 12, static_cast<uint32_t>(20 + html_length));
    gg_put32(head + 16, static_cast<uint32_t>(20 + html_length + plain_length));
    // A null format ends the piece list: nothing follows the plain part then.
    if (gg_send_packet(session, GG_SEND_MSG80, head, sizeof head, html, html_length, plain,
                       plain_length, format, format_length, nullptr) < 0) {
        return -1;
    }
    if (seq_out) *seq_out = seq;
    return 0;
}

namespace {

// Writes the conference block of the message to uins[i] into `block` (room for 5 + 4 *
// (count - 1) bytes): the option, the count of the other members and their numbers. Its
// length.
size_t conferenceBlockFor(unsigned char* block, const uint32_t* uins, int count, int i) {
    // For the numbers 10, 20, 30 and i = 1, the block holds the count 2, then 10 and 30, and the
    // result is 5 + 2 * 4 = 13. A single participant gives a 5-byte block with count 0.
    block[0] = GG_MSG_OPTION_CONFERENCE;
    gg_put32(block + 1, static_cast<uint32_t>(count - 1));
    size_t at = 5;
    for (int j = 0; j < count; ++j) {
        // Skips by position, not by number. A number listed twice is still written for its other
        // place, so the entries always match the count stored above.
        if (j == i) continue;
        gg_put32(block + at, uins[j]);
        at += 4;
    }
    return at;
}

}  // namespace

int gg_send_message_confer_richtext(gg_session* session, int count, const uint32_t* uins,
                                    const char* text, uint32_t* seq_out) {
    gg_debug_session(session, GG_DEBUG_FUNCTION,
                     "** gg_send_message_confer_richtext(%p, %d, %p, %p);\n",
                     static_cast<void*>(session), count, static_cast<const void*>(uins),
                     static_cast<const void*>(text));
    if (!loggedIn(session)) return -1;
    if (!text || !uins || count < 1 || count > 0xffff) {
        errno = GG_ERR_INVALID;
        return -1;
    }
    // Count is at least 1 here, so this cannot wrap. The upper bound of 65535 keeps the block at 5
    // + 4 * 65534 = 262141 bytes or less.
    const size_t others = static_cast<size_t>(count) - 1;
    auto* block = static_cast<unsigned char*>(std::malloc(5 + 4 * others));
    if (!block) {
        errno = GG_ERR_NOMEM;
        return -1;
    }
    // Drawn once, outside the loop, so that all copies of the message carry the same number.
    const uint32_t seq = gg_take_seq(session);
    int result = 0;
    for (int i = 0; i < count; ++i) {
        // Every participant's block has the same length, so one allocation is rewritten for each
        // copy.
        const size_t at = conferenceBlockFor(block, uins, count, i);
        const SendMsgHead head(uins[i], seq, GG_CLASS_CHAT);
        if (gg_send_packet(session, GG_SEND_MSG, head.bytes, sizeof head.bytes, text,
                           std::strlen(text) + 1, block, at, nullptr) < 0) {
            // Participants earlier in the list have already been sent their copy by now; the
            // caller gets -1 and no sequence number.
            result = -1;
            break;
        }
    }
    // Freeing memory may change errno, and the caller needs the value the failed send left there.
    const int saved = errno;
    std::free(block);
    errno = saved;
    if (result == 0 && seq_out) *seq_out = seq;
    return result;
}

int gg_send_message_confer(gg_session* session, int count, const uint32_t* uins, const char* text,
                           uint32_t* seq) {
    return gg_send_message_confer_richtext(session, count, uins, text, seq);
}

int gg_send_message_confer80(gg_session* session, int count, const uint32_t* uins, const char* html,
                             size_t html_length, const char* plain, size_t plain_length,
                             const void* format, size_t format_length, uint32_t* seq_out) {
    gg_debug_session(session, GG_DEBUG_FUNCTION,
                     "** gg_send_message_confer80(%p, %d, %p, %p, %d, %p, %d, %p, %d);\n",
                     static_cast<void*>(session), count, static_cast<const void*>(uins),
                     static_cast<const void*>(html), static_cast<int>(html_length),
                     static_cast<const void*>(plain), static_cast<int>(plain_length), format,
                     static_cast<int>(format_length));
    if (!loggedIn(session)) return -1;
    if (!html || !uins || count < 1 || count > 0xffff) {
        errno = GG_ERR_INVALID;
        return -1;
    }
    // As in gg_send_message_richtext, the HTML bytes then serve as both parts, so this must come
    // before the offsets are worked out.
    if (!plain) {
        plain = html;
        plain_length = html_length;
    }
    if (!format) format_length = 0;
    const size_t others = static_cast<size_t>(count) - 1;
    // The offsets are u32 on the wire and each frame goes out in one write.
    constexpr size_t kLimit = 0x7fffff00;
    const size_t blockSize = 5 + 4 * others;
    if (html_length > kLimit || plain_length > kLimit - html_length ||
        format_length > kLimit - html_length - plain_length - blockSize) {
        errno = GG_ERR_INVALID;
        return -1;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(blockSize));
    if (!block) {
        errno = GG_ERR_NOMEM;
        return -1;
    }
    // One number for the whole conference, drawn only once the block has been allocated.
    const uint32_t seq = gg_take_seq(session);
    int result = 0;
    for (int i = 0; i < count; ++i) {
        // Only the recipient and this block differ between the copies; the texts, the format and
        // both offsets stay the same.
        const size_t at = conferenceBlockFor(block, uins, count, i);
        unsigned char head[20];
        gg_put32(head, uins[i]);
        gg_put32(head + 4, seq);
        gg_put32(head + 8, GG_CLASS_CHAT);
        gg_put32(head + 12, static_cast<uint32_t>(20 + html_length));
        // Marks where the options begin, which is where the conference block lands, with the
        // format directly behind it.
        gg_put32(head + 16, static_cast<uint32_t>(20 + html_length + plain_length));
        // The conference block first, so that the format's pointer may end the piece list.
        if (gg_send_packet(session, GG_SEND_MSG80, head, sizeof head, html, html_length, plain,
                           plain_length, block, at, format, format_length, nullptr) < 0) {
            result = -1;
            break;
        }
    }
    // Keeps the send's errno across the release of the block.
    const int saved = errno;
    std::free(block);
    errno = saved;
    if (result == 0 && seq_out) *seq_out = seq;
    return result;
}

uint32_t gg_image_accept_limit(const gg_session* session) {
    if (!session) return 0;
    // What this session said at login (the low byte, KiB), or its cap when that is larger:
    // the announcement asks peers to send no more, but a peer may send a larger picture
    // anyway, and the cap, not the announcement, bounds the memory.
    const uint32_t announced = static_cast<uint32_t>(session->image_size & 0xff) * 1024;
    const int cap = session->settings.image_accept_max;
    // A cap can only raise the limit. With 20 KiB announced (20480 bytes), a cap of 100000 gives
    // 100000, while a cap of 10000 still gives 20480. A cap of zero or less counts as none.
    return cap > 0 ? std::max(static_cast<uint32_t>(cap), announced) : announced;
}

int gg_image_request(gg_session* session, uint32_t recipient, int size, uint32_t crc32) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_image_request(%p, %u, %d, 0x%.8x);\n",
                     static_cast<void*>(session), recipient, size, crc32);
    if (!loggedIn(session)) return -1;
    // The buffer is reserved at the size the peer's message named, never beyond the limit.
    if (size < 0 || static_cast<uint32_t>(size) > gg_image_accept_limit(session)) {
        // A negative size is ruled out before the cast to unsigned, which would turn it into a
        // huge value.
        errno = GG_ERR_INVALID;
        return -1;
    }
    // Zero-filled, so the fields not set below start as zero.
    auto* entry = static_cast<gg_image_queue_entry*>(std::calloc(1, sizeof(gg_image_queue_entry)));
    if (!entry) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_image_request() not enough memory for image queue\n");
        errno = GG_ERR_NOMEM;
        return -1;
    }
    // Size 0 is allowed, and malloc(0) may return null, which would be mistaken for running out of
    // memory; one byte avoids that.
    entry->image = static_cast<char*>(std::malloc(size ? static_cast<size_t>(size) : 1));
    if (!entry->image) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_image_request() not enough memory for image\n");
        std::free(entry);
        errno = GG_ERR_NOMEM;
        return -1;
    }
    // These three values are what gg_image_queue_parse matches incoming chunks against, so they
    // must equal the ones sent in the request.
    entry->sender = recipient;
    entry->size = static_cast<uint32_t>(size);
    entry->crc32 = crc32;

    // Uses the fixed number 0 and leaves the session's counter alone.
    const SendMsgHead head(recipient, 0, GG_CLASS_MSG);
    // The message text is empty: its terminating zero alone stands between the head and the option
    // block.
    const char text = 0;
    unsigned char block[9];
    block[0] = GG_MSG_OPTION_IMAGE_REQUEST;
    gg_put32(block + 1, static_cast<uint32_t>(size));
    gg_put32(block + 5, crc32);
    if (gg_send_packet(session, GG_SEND_MSG, head.bytes, sizeof head.bytes, &text, 1, block,
                       sizeof block, nullptr) < 0) {
        // The entry is not on the queue yet, so it is still owned here, and both allocations must
        // be released without losing the send's errno.
        const int saved = errno;
        std::free(entry->image);
        std::free(entry);
        errno = saved;
        return -1;
    }
    // Hands the entry and its buffer over to the queue. Neither may be touched afterwards, as the
    // queue can release entries to stay within its bounds.
    gg_image_queue_add(session, entry);
    return 0;
}

int gg_image_reply(gg_session* session, uint32_t recipient, const char* path, int size,
                   uint32_t crc32, uint32_t* seq_out) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_image_reply(%p, %u, \"%s\", %d, 0x%.8x);\n",
                     static_cast<void*>(session), recipient, path ? path : "(null)", size, crc32);
    if (!loggedIn(session)) return -1;
    if (!path) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    // Only a regular file: a device could be read for ever, and a FIFO's open waits.
    std::FILE* file = plover::platform::openRegularFile(path);
    if (!file) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    // Declared ahead of the lambda, which captures it by reference and so frees whatever it holds
    // at the time of the failure; while it is still null, the free does nothing.
    char* cp_name = nullptr;
    // The one way out after a failure once the file is open. The code is passed by value and
    // stored last, so closing and freeing cannot overwrite it, even when the caller passes errno
    // itself.
    auto fail = [file, &cp_name](int code) {
        std::fclose(file);
        std::free(cp_name);
        errno = code;
        return -1;
    };
    if (size < 1) return fail(GG_ERR_MISSING);
    // Ends up behind the last separator of either kind, so "a/b\c.png" gives "c.png". A path
    // without one is used whole.
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    // The name travels in CP1250, as the text of the packet it rides in.
    cp_name = gg_utf8_to_cp(base);
    if (!cp_name) return fail(GG_ERR_NOMEM);
    const char* name = cp_name;
    const size_t name_length = std::strlen(name);
    // The length is checked after conversion, in the bytes that are sent. The bound also
    // guarantees room in the first chunk: 10 bytes of fields and at most 1025 of name and zero
    // leave at least 875 of 1910 for file data.
    if (name_length == 0 || name_length > GG_IMAGE_FILENAME_MAX) return fail(GG_ERR_INVALID);

    // Data area of one chunk: the empty text's zero, kind, size, CRC-32, in the first
    // chunk the name with its zero, then file data.
    unsigned char area[GG_IMAGE_CHUNK_SIZE];
    // Counts down from the caller's size, not the file's length, so bytes beyond size are not
    // read.
    size_t left = static_cast<size_t>(size);
    bool first = true;
    uint32_t seq = 0;
    while (left > 0) {
        size_t at = 0;
        area[at++] = 0;
        area[at++] = first ? GG_MSG_OPTION_IMAGE_REPLY : GG_MSG_OPTION_IMAGE_REPLY_MORE;
        // Size and CRC-32 are repeated in every chunk, because the receiver finds the waiting
        // entry by them. The CRC is the caller's value and is not compared with the file.
        gg_put32(area + at, static_cast<uint32_t>(size));
        gg_put32(area + at + 4, crc32);
        at += 8;
        if (first) {
            std::memcpy(area + at, name, name_length + 1);
            at += name_length + 1;
        }
        // With the name "cat.png" the first chunk has 18 bytes before the data and carries 1892;
        // later chunks have 10 and carry up to 1900. An image of 3000 bytes thus goes out as 1892
        // and 1108.
        const size_t n = left < sizeof area - at ? left : sizeof area - at;
        // A short read means the file holds less than size or could not be read. Chunks sent
        // before that are not taken back.
        if (std::fread(area + at, 1, n, file) != n) return fail(GG_ERR_INVALID);
        left -= n;
        first = false;
        // Each chunk is a message with its own number, and the last one is what seq_out reports.
        seq = gg_take_seq(session);
        const SendMsgHead head(recipient, seq, GG_CLASS_MSG);
        if (gg_send_packet(session, GG_SEND_MSG, head.bytes, sizeof head.bytes, area, at + n,
                           nullptr) < 0) {
            return fail(errno);
        }
    }
    std::fclose(file);
    std::free(cp_name);
    if (seq_out) *seq_out = seq;
    return 0;
}

void gg_peer_image_size_seen(gg_session* session, uint32_t uin, uint32_t kib) {
    // Only the low byte counts, as only that is stored: 0x100 is ignored like 0, and 0x1ff is
    // noted as 255. No zero is stored here, so a noted size never yields a limit of 0.
    if (!session || !uin || !(kib & 0xff)) return;
    std::lock_guard lock(session->peer_image_lock);
    auto& sizes = session->peer_image_sizes;
    const auto known = sizes.find(uin);
    // Known contacts are updated even when the map is full; only new ones are turned away, which
    // bounds the memory however many numbers appear.
    if (known != sizes.end()) {
        known->second = static_cast<uint8_t>(kib);
    } else if (sizes.size() < GG_PEER_IMAGE_SIZES_MAX) {
        sizes.emplace(uin, static_cast<uint8_t>(kib));
    }
}

uint32_t gg_peer_image_limit(gg_session* session, uint32_t uin) {
    if (!session) return GG_PEER_IMAGE_LIMIT_DEFAULT;
    std::lock_guard lock(session->peer_image_lock);
    const auto known = session->peer_image_sizes.find(uin);
    // Also the answer for a contact that was not noted because the map was full.
    if (known == session->peer_image_sizes.end()) return GG_PEER_IMAGE_LIMIT_DEFAULT;
    return static_cast<uint32_t>(known->second) * 1024;
}

int gg_notify(gg_session* session) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_notify(%p);\n",
                     static_cast<void*>(session));
    if (!loggedIn(session)) return -1;
    return gg_send_packet(session, GG_LIST_EMPTY, nullptr);
}

int gg_notify_ex(gg_session* session, const uint32_t* uins, const char* types, int count) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_notify_ex(%p, %p, %p, %d);\n",
                     static_cast<void*>(session), static_cast<const void*>(uins),
                     static_cast<const void*>(types), count);
    if (!loggedIn(session)) return -1;
    // Comes before the check of types, so an empty list needs no types.
    if (!uins || count <= 0) return gg_send_packet(session, GG_LIST_EMPTY, nullptr);
    if (!types) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    // One part at five bytes per entry, refilled on every pass of the loop below.
    unsigned char part[GG_NOTIFY_PART_MAX * 5];
    int done = 0;
    while (done < count) {
        const int left = count - done;
        const int n = left > GG_NOTIFY_PART_MAX ? GG_NOTIFY_PART_MAX : left;
        for (int i = 0; i < n; ++i) {
            gg_put32(part + 5 * i, uins[done + i]);
            part[5 * i + 4] = static_cast<unsigned char>(types[done + i]);
        }
        // The comparison is strict, so a remainder that exactly fills a part is already the last
        // one. At 400 entries a part, 1000 go out as 400 and 400 marked first and 200 marked last,
        // and 800 need no empty closing part.
        const uint32_t type = left > GG_NOTIFY_PART_MAX ? GG_NOTIFY_FIRST : GG_NOTIFY_LAST;
        if (gg_send_packet(session, type, part, static_cast<size_t>(n) * 5, nullptr) < 0) {
            // Parts already sent stay sent; the list then lacks its closing part.
            return -1;
        }
        done += n;
    }
    return 0;
}

int gg_add_notify_ex(gg_session* session, uint32_t uin, char type) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_add_notify_ex(%p, %u, %d);\n",
                     static_cast<void*>(session), uin, type);
    if (!loggedIn(session)) return -1;
    return sendNotifyEntry(session, GG_ADD_NOTIFY, uin, type);
}

int gg_remove_notify_ex(gg_session* session, uint32_t uin, char type) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_remove_notify_ex(%p, %u, %d);\n",
                     static_cast<void*>(session), uin, type);
    if (!loggedIn(session)) return -1;
    return sendNotifyEntry(session, GG_REMOVE_NOTIFY, uin, type);
}

int gg_userlist_request(gg_session* session, char type, const void* data, size_t length) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_userlist_request(%p, %d, %p, %d);\n",
                     static_cast<void*>(session), type, data, static_cast<int>(length));
    if (!loggedIn(session)) return -1;
    // Both fields are set before the send, so they are in place by the time a reply can arrive on
    // a reading thread.
    session->userlist_blocks = 1;
    if (type == GG_USERLIST_GET) session->userlist_get_pending = true;
    // A null data ends the piece list, leaving the type byte as the whole body.
    return gg_send_packet(session, GG_USERLIST_REQUEST80, &type, 1, data, data ? length : 0,
                          nullptr);
}

int gg_ping(gg_session* session) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_ping(%p);\n", static_cast<void*>(session));
    if (!loggedIn(session)) return -1;
    return gg_send_packet(session, GG_PING, nullptr);
}

void gg_logoff(gg_session* session) {
    gg_debug_session(session, GG_DEBUG_FUNCTION, "** gg_logoff(%p);\n",
                     static_cast<void*>(session));
    if (!session) return;
    // The flag is masked out so that a not-available status is recognised with or without it.
    const uint32_t status = session->status.load() & ~static_cast<uint32_t>(GG_STATUS_FRIENDS_MASK);
    if (status == GG_STATUS_NOT_AVAIL || status == GG_STATUS_NOT_AVAIL_DESCR) {
        // The result is not checked: if the session is not connected or the send fails, the
        // shutdown below still has to happen. With any other status no packet is sent.
        gg_change_status(session, GG_STATUS_NOT_AVAIL);
    }
    // Shut down, never closed here: another thread (the session thread reading) may still
    // hold the socket's number, and a closed number can be reused by the next socket.
    // The owner closes it (gg_free_session).
    gg_session_cancel(session);
}
