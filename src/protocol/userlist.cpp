// User-list replies: the parts of a reply are joined in the session until the last one.
//
// Only a reply that a request asked for is joined (userlist_blocks > 0, or for the parts
// of a fetched list a get request still waiting, userlist_get_pending); parts arriving
// with no request outstanding are dropped. The joined data grows geometrically and is
// capped at the session's userlist_reply_max (GG_USERLIST_REPLY_MAX): a reply passing the cap is
// dropped whole (its later parts too, up to its final part, which yields GG_EVENT_USERLIST_TOO_LONG
// so that the user can be told) and the session goes on.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/connected.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/events.h"
#include "protocol/packets.h"
#include "protocol/session.h"

namespace {

void resetReply(gg_session* session) {
    std::free(session->userlist_reply);
    session->userlist_reply = nullptr;
    session->userlist_reply_length = 0;
    session->userlist_reply_capacity = 0;
}

// Appends to the joined reply, keeping a zero byte after it. 0, 1 past the cap, -1 when
// out of memory.
int append(gg_session* session, const char* data, size_t add) {
    const size_t have = session->userlist_reply_length;
    const size_t cap = session->userlist_reply_max;
    if (add > cap - have) return 1;
    const size_t need = have + add + 1;
    if (need > session->userlist_reply_capacity) {
        size_t capacity =
            session->userlist_reply_capacity ? session->userlist_reply_capacity : 4096;
        while (capacity < need) capacity *= 2;
        if (capacity > cap + 1) capacity = cap + 1;
        char* grown = static_cast<char*>(std::realloc(session->userlist_reply, capacity));
        if (!grown) return -1;
        session->userlist_reply = grown;
        session->userlist_reply_capacity = capacity;
    }
    std::memcpy(session->userlist_reply + have, data, add);
    session->userlist_reply[have + add] = 0;
    session->userlist_reply_length = have + add;
    return 0;
}

}  // namespace

int gg_handle_userlist_reply(gg_session* session, const char* body, size_t length,
                             gg_event* event) {
    if (length < 1) return 0;
    uint8_t type = static_cast<uint8_t>(body[0]);
    const bool put = type == GG_USERLIST_PUT_REPLY || type == GG_USERLIST_PUT_MORE_REPLY;
    const bool requested =
        session->userlist_blocks.load() > 0 || (!put && session->userlist_get_pending.load());
    if (!requested) {
        gg_debug_session(session, GG_DEBUG_MISC,
                         "// gg_watch_fd_connected() unrequested userlist reply dropped\n");
        return 0;
    }
    bool last = type != GG_USERLIST_GET_MORE_REPLY;
    if (put) {
        // One reply block per request part: the event comes with the last one.
        int blocks = session->userlist_blocks.load();
        while (blocks > 0 && !session->userlist_blocks.compare_exchange_weak(blocks, blocks - 1)) {
        }
        if (blocks > 1) return 0;
        type = GG_USERLIST_PUT_REPLY;
    } else if (last) {
        session->userlist_blocks = 0;
        session->userlist_get_pending = false;
    }

    if (length > 1 && !session->userlist_discarding) {
        const int res = append(session, body + 1, length - 1);
        if (res < 0) {
            gg_debug_session(session, GG_DEBUG_MISC,
                             "// gg_watch_fd_connected() not enough memory for userlist reply\n");
            resetReply(session);
            errno = GG_ERR_NOMEM;
            return -1;
        }
        if (res > 0) {
            gg_debug_session(session, GG_DEBUG_MISC,
                             "// gg_watch_fd_connected() userlist reply too long, dropped\n");
            resetReply(session);
            session->userlist_discarding = true;
        }
    }
    if (!last) return 0;
    if (session->userlist_discarding) {
        session->userlist_discarding = false;
        event->type = GG_EVENT_USERLIST_TOO_LONG;
        event->event.userlist.type = type;
        return 0;
    }

    event->type = GG_EVENT_USERLIST;
    event->event.userlist.type = type;
    event->event.userlist.reply = session->userlist_reply;
    event->event.userlist.length = session->userlist_reply_length;
    session->userlist_reply = nullptr;
    session->userlist_reply_length = 0;
    session->userlist_reply_capacity = 0;
    return 0;
}
