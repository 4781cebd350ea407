// User-list replies: the parts of a reply are joined in the session until the last one.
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

int gg_handle_userlist_reply(gg_session* session, const char* body, size_t length,
                             gg_event* event) {
    if (length < 1) return 0;
    uint8_t type = static_cast<uint8_t>(body[0]);
    if (type == GG_USERLIST_PUT_REPLY || type == GG_USERLIST_PUT_MORE_REPLY) {
        // One reply block per request part: the event comes with the last one.
        int blocks = session->userlist_blocks.load();
        while (blocks > 0 && !session->userlist_blocks.compare_exchange_weak(blocks, blocks - 1)) {
        }
        if (blocks > 1) return 0;
        type = GG_USERLIST_PUT_REPLY;
    }

    if (length > 1) {
        const size_t add = length - 1;
        const size_t have = session->userlist_reply_length;
        char* joined = nullptr;
        if (have <= SIZE_MAX - add - 1) {
            joined = static_cast<char*>(std::realloc(session->userlist_reply, have + add + 1));
        }
        if (!joined) {
            gg_debug_session(session, GG_DEBUG_MISC,
                             "// gg_watch_fd_connected() not enough memory for userlist reply\n");
            std::free(session->userlist_reply);
            session->userlist_reply = nullptr;
            session->userlist_reply_length = 0;
            errno = GG_ERR_NOMEM;
            return -1;
        }
        std::memcpy(joined + have, body + 1, add);
        joined[have + add] = 0;
        session->userlist_reply = joined;
        session->userlist_reply_length = have + add;
    }

    if (type == GG_USERLIST_GET_MORE_REPLY) return 0;

    event->type = GG_EVENT_USERLIST;
    event->event.userlist.type = type;
    event->event.userlist.reply = session->userlist_reply;
    event->event.userlist.length = session->userlist_reply_length;
    session->userlist_reply = nullptr;
    session->userlist_reply_length = 0;
    return 0;
}
