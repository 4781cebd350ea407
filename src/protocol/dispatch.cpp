// The dispatch of connected-state packets: one row per packet type the server sends.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "protocol/connected.h"
#include "protocol/dcc_seam.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/events.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "protocol/pubdir.h"
#include "protocol/recv_msg.h"
#include "protocol/requests.h"
#include "protocol/session.h"
#include "protocol/textcopy.h"

namespace {

// A handler turns one packet body (at least the row's minimum) into the event. 0, or -1
// when the session cannot go on.
using Handler = int (*)(gg_session* s, uint32_t type, const char* body, size_t length, gg_event* e);

// This and the similar wrappers below adapt handlers with different parameter lists to the one
// Handler signature the table needs.
int handleStatus(gg_session*, uint32_t, const char* body, size_t length, gg_event* e) {
    return gg_handle_status(body, length, e);
}

// Reads 12 bytes without a check of its own, relying on the minimum of 12 in its table row.
// Lowering that minimum would let these reads run past the body.
int handleAck(gg_session*, uint32_t, const char* body, size_t, gg_event* e) {
    e->type = GG_EVENT_ACK;
    e->event.ack.status = gg_get32(body);
    e->event.ack.recipient = gg_get32(body + 4);
    e->event.ack.seq = gg_get32(body + 8);
    return 0;
}

int handlePong(gg_session* s, uint32_t, const char*, size_t, gg_event* e) {
    e->type = GG_EVENT_PONG;
    // The time of arrival on the local clock, in whole seconds; nothing is taken from the packet
    // body.
    s->last_pong = static_cast<uint32_t>(std::time(nullptr));
    return 0;
}

int handleRecvMsg(gg_session* s, uint32_t, const char* body, size_t length, gg_event* e) {
    return gg_handle_recv_msg(body, length, e, s);
}

int handleRecvMsg80(gg_session* s, uint32_t, const char* body, size_t length, gg_event* e) {
    return gg_handle_recv_msg80(body, length, e, s);
}

// Returns 0 although the server is ending the session: the caller learns of it from the event
// type, not from a failure.
int handleDisconnect(gg_session*, uint32_t, const char*, size_t, gg_event* e) {
    e->type = GG_EVENT_DISCONNECT;
    return 0;
}

int handleNotifyReply(gg_session*, uint32_t, const char* body, size_t length, gg_event* e) {
    return gg_handle_notify_reply(body, length, e);
}

int handlePubdir(gg_session*, uint32_t, const char* body, size_t length, gg_event* e) {
    return gg_pubdir50_handle_reply(e, body, length);
}

int handleStatusExt(gg_session* s, uint32_t type, const char* body, size_t length, gg_event* e) {
    if (gg_handle_status_ext(type, body, length, e) != 0) return -1;
    if (e->type == GG_EVENT_STATUS80) {
        gg_peer_image_size_seen(s, e->event.status80.uin, e->event.status80.image_size);
    } else if (e->type == GG_EVENT_STATUS_EXT) {
        gg_peer_image_size_seen(s, e->event.status_ext.uin, e->event.status_ext.image_size);
    }
    return 0;
}

int handleNotifyExt(gg_session* s, uint32_t type, const char* body, size_t length, gg_event* e) {
    if (gg_handle_notify_ext(type, body, length, e) != 0) return -1;
    if (e->type == GG_EVENT_NOTIFY_EXT && e->event.notify_ext) {
        for (const gg_notify_ext_entry* n = e->event.notify_ext; n->uin; ++n) {
            gg_peer_image_size_seen(s, n->uin, n->image_size);
        }
    }
    return 0;
}

int handleUserlist(gg_session* s, uint32_t, const char* body, size_t length, gg_event* e) {
    return gg_handle_userlist_reply(s, body, length, e);
}

// The copy belongs to the event, and gg_event_free releases it by the type set here. The type is
// set only once the copy exists, so a failed copy leaves the event without a claim to data.
int handleXmlEvent(gg_session*, uint32_t, const char* body, size_t length, gg_event* e) {
    char* data = gg_copy_bytes(body, length);
    if (!data) return -1;
    e->type = GG_EVENT_XML_EVENT;
    e->event.xml_event.data = data;
    return 0;
}

// Transfer control: handed to the handler the session's owner set on it.
int handleTransfer(gg_session* s, uint32_t type, const char* body, size_t length, gg_event* e) {
    // The handler is looked up on the session for each packet, so it takes effect from the first
    // packet after it is set.
    const gg_dcc8_packet_handler_t handler = s->dcc8_handler;
    if (!handler) {
        gg_debug_session(s, GG_DEBUG_MISC,
                         "// gg_watch_fd_connected() transfer packet 0x%.2x ignored, no "
                         "transfer layer\n",
                         type);
        return 0;
    }
    return handler(s, type, body, length, e);
}

// The last field read covers bytes 16 to 19, which is why the row demands 20 bytes. The event is
// left untouched, so the caller sees GG_EVENT_NONE.
int handleTransferSync(gg_session* s, uint32_t, const char* body, size_t, gg_event*) {
    gg_debug_session(s, GG_DEBUG_MISC, "// gg_watch_fd_connected() received dcc7 sync %d %d %d\n",
                     static_cast<int>(gg_get32(body + 8)), static_cast<int>(gg_get32(body + 12)),
                     static_cast<int>(gg_get32(body + 16)));
    return 0;
}

// Ties a packet type to the shortest body its handler may be given. A handler can read that many
// bytes unchecked; anything beyond them it must test against the length.
struct Row {
    uint32_t type;
    size_t minimum;  // a shorter body yields GG_EVENT_NONE (handlers that decide otherwise
                     // have 0 here and check for themselves)
    Handler handler;
};

// The order of the rows has no effect as long as each type appears once, because the first match
// wins. The minimums of the transfer rows are also what gg_dcc8_packet_minimum reports, so a
// change here alters both.
constexpr Row kHandlers[] = {
    {GG_STATUS, 8, handleStatus},
    {GG_MSG_ACK, 12, handleAck},
    {GG_PONG, 0, handlePong},
    {GG_RECV_MSG, 16, handleRecvMsg},
    {GG_DISCONNECT_WARNING, 0, handleDisconnect},
    {GG_NOTIFY_REPLY, 0, handleNotifyReply},  // shorter than 20 is fatal
    {GG_PUBDIR50_REPLY, 0, handlePubdir},     // shorter than 5 is fatal
    {GG_STATUS14, 14, handleStatusExt},
    {GG_USERLIST_REPLY, 1, handleUserlist},
    {GG_NOTIFY_REPLY14, 0, handleNotifyExt},
    {GG_STATUS18, 18, handleStatusExt},
    {GG_NOTIFY_REPLY18, 0, handleNotifyExt},
    {GG_DCC7_INFO, GG_DCC7_INFO_SIZE, handleTransfer},
    {GG_DCC7_NEW, GG_DCC7_NEW_SIZE, handleTransfer},
    {GG_DCC7_ACCEPT, 20, handleTransfer},
    {GG_DCC7_REJECT, 16, handleTransfer},
    {GG_DCC7_ID_REPLY, 12, handleTransfer},
    {GG_DCC7_SYNC, 20, handleTransferSync},
    {GG_XML_EVENT, 0, handleXmlEvent},
    {GG_RECV_MSG80, 24, handleRecvMsg80},
    {GG_USERLIST_REPLY80, 1, handleUserlist},
    {GG_STATUS80, 28, handleStatusExt},
    {GG_NOTIFY_REPLY80, 0, handleNotifyExt},
};

// The returned pointer refers to the constant table and stays valid for the whole run; null means
// the type has no row.
const Row* findRow(uint32_t type) {
    for (const Row& r : kHandlers) {
        if (r.type == type) return &r;
    }
    return nullptr;
}

}  // namespace

size_t gg_dcc8_packet_minimum(uint32_t type) {
    // Limits the answer to transfer control, types 0x1f to 0x24. GG_STATUS, for example, has a row
    // with a minimum of 8 but gives 0 here.
    if (type < GG_DCC7_INFO || type > GG_DCC7_SYNC) return 0;
    const Row* row = findRow(type);
    return row ? row->minimum : 0;
}

// Checks the arguments, finds the row, enforces its minimum and returns the handler's result
// unchanged. The event is not cleared here, so the caller must pass it zero-filled for the early
// returns to mean GG_EVENT_NONE.
int gg_handle_packet(gg_session* session, uint32_t type, const char* body, size_t length,
                     gg_event* event) {
    // A null body is accepted only together with a length of 0.
    if (!session || !event || (!body && length)) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    // Gives handlers whose minimum is 0 a valid pointer even for an empty packet, so they need no
    // null test.
    static const char kEmpty[1] = {0};
    if (!body) body = kEmpty;
    const Row* row = findRow(type);
    if (!row) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_watch_fd_connected() received unknown packet 0x%.2x\n", type);
        // An unknown type is not an error, so the session survives packets this client has no row
        // for.
        return 0;
    }
    // An acknowledgement of 11 bytes is dropped here, while one of exactly 12 reaches handleAck.
    if (length < row->minimum) return 0;
    return row->handler(session, type, body, length, event);
}
