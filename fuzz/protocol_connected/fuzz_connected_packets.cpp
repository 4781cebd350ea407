// Feeds a sequence of server packets to the connected-state dispatch of one session, as
// gg_watch_fd_connected would after reading them: user-list parts join across packets,
// image chunks fill the queue entries primed below.
//
// Input layout, repeated: a selector byte (index into the packet types below), a u16
// (little-endian) body length L (cut to what is left), then L body bytes.
//
// Checks: a fatal result comes only from the packets that may be fatal; every event is of
// a type that packet can produce; owned lengths never exceed the body they came from
// (the joined user list excepted, which is checked against the bytes fed so far).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/protocol.h"

namespace {

const uint32_t kTypes[] = {
    GG_STATUS,
    GG_MSG_ACK,
    GG_PONG,
    GG_RECV_MSG,
    GG_DISCONNECT_WARNING,
    GG_NOTIFY_REPLY,
    GG_PUBDIR50_REPLY,
    GG_STATUS14,
    GG_USERLIST_REPLY,
    GG_NOTIFY_REPLY14,
    GG_STATUS18,
    GG_NOTIFY_REPLY18,
    GG_DCC7_INFO,
    GG_DCC7_NEW,
    GG_DCC7_ACCEPT,
    GG_DCC7_REJECT,
    GG_DCC7_ID_REPLY,
    GG_DCC7_SYNC,
    GG_XML_EVENT,
    GG_RECV_MSG80,
    GG_USERLIST_REPLY80,
    GG_STATUS80,
    GG_NOTIFY_REPLY80,
    0x42,
};

[[noreturn]] void fail() {
    std::abort();
}

void prime(gg_session* s, uint32_t sender, uint32_t size, uint32_t crc) {
    auto* e = static_cast<gg_image_queue_entry*>(std::calloc(1, sizeof(gg_image_queue_entry)));
    e->sender = sender;
    e->size = size;
    e->crc32 = crc;
    e->image = static_cast<char*>(std::malloc(size ? size : 1));
    e->next = s->images;
    s->images = e;
}

void check(uint32_t type, const gg_event* e, size_t length, size_t fedUserlist) {
    const auto& v = e->event;
    switch (e->type) {
        case GG_EVENT_NONE:
            return;
        case GG_EVENT_STATUS:
            if (type != GG_STATUS || (v.status.descr && std::strlen(v.status.descr) > length))
                fail();
            return;
        case GG_EVENT_STATUS_EXT:
            if (type != GG_STATUS14 && type != GG_STATUS18) fail();
            if (v.status_ext.uin > 0xffffff) fail();
            return;
        case GG_EVENT_STATUS80:
            if (type != GG_STATUS80) fail();
            return;
        case GG_EVENT_NOTIFY_EXT: {
            if (type != GG_NOTIFY_REPLY14 && type != GG_NOTIFY_REPLY18 && type != GG_NOTIFY_REPLY80)
                fail();
            size_t n = 0, text = 0;
            for (const gg_notify_ext_entry* p = v.notify_ext; p->uin; ++p, ++n) {
                if (p->descr) text += std::strlen(p->descr);
            }
            if (n * 14 + text > length) fail();
            return;
        }
        case GG_EVENT_NOTIFY:
        case GG_EVENT_NOTIFY_DESCR:
            if (type != GG_NOTIFY_REPLY) fail();
            return;
        case GG_EVENT_USERLIST:
            if (type != GG_USERLIST_REPLY && type != GG_USERLIST_REPLY80) fail();
            if (v.userlist.length > fedUserlist || (v.userlist.length && !v.userlist.reply)) fail();
            return;
        case GG_EVENT_MSG:
            if (type != GG_RECV_MSG && type != GG_RECV_MSG80) fail();
            if (static_cast<size_t>(v.msg.formats_length) > length ||
                static_cast<size_t>(v.msg.recipients_count) * 4 > length || !v.msg.message)
                fail();
            return;
        case GG_EVENT_IMAGE_REQUEST:
        case GG_EVENT_IMAGE_REPLY:
        case GG_EVENT_MSG_UNREADABLE:
            if (type != GG_RECV_MSG && type != GG_RECV_MSG80) fail();
            return;
        case GG_EVENT_PUBDIR50_SEARCH_REPLY:
        case GG_EVENT_PUBDIR50_READ:
        case GG_EVENT_PUBDIR50_WRITE:
            if (type != GG_PUBDIR50_REPLY || !v.pubdir50) fail();
            return;
        case GG_EVENT_ACK:
        case GG_EVENT_PONG:
        case GG_EVENT_DISCONNECT:
        case GG_EVENT_XML_EVENT:
            return;
        default:
            fail();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gg_session* s = gg_session_new();
    if (!s) return 0;
    s->userlist_blocks = 1;
    prime(s, 77, 100, 0x1234);
    prime(s, 77, 2500, 0x1234);
    size_t fedUserlist = 0;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint32_t type = kTypes[data[at] % (sizeof kTypes / sizeof kTypes[0])];
        size_t length = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        if (length > size - at) length = size - at;
        // A buffer of exactly the body's size: an overread shows under ASan.
        std::unique_ptr<char[]> body(new char[length ? length : 1]);
        if (length) std::memcpy(body.get(), data + at, length);
        at += length;
        if ((type == GG_USERLIST_REPLY || type == GG_USERLIST_REPLY80) && length > 1) {
            fedUserlist += length - 1;
        }

        gg_event* e = gg_event_new();
        if (!e) break;
        const int result = gg_handle_packet(s, type, body.get(), length, e);
        if (result == -1 && type != GG_NOTIFY_REPLY && type != GG_PUBDIR50_REPLY) fail();
        if (result == 0) check(type, e, length, fedUserlist);
        if (e->type == GG_EVENT_USERLIST) fedUserlist = 0;
        gg_event_free(e);
        if (s->userlist_blocks.load() == 0) s->userlist_blocks = 1 + (length & 1);
    }
    gg_free_session(s);
    return 0;
}
