// The connected-state step: one packet read, dispatched by type through a table.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/framing.h"
#include "protocol/login.h"
#include "protocol/packets.h"

namespace {

// A handler turns one packet body into the event. 0, or -1 when the session cannot go on.
using Handler = int (*)(gg_session* session, const char* body, uint32_t length, gg_event* e);

int handlePong(gg_session* s, const char*, uint32_t, gg_event* e) {
    e->type = GG_EVENT_PONG;
    s->last_pong = static_cast<uint32_t>(std::time(nullptr));
    return 0;
}

int handleDisconnect(gg_session*, const char*, uint32_t, gg_event* e) {
    e->type = GG_EVENT_DISCONNECT;
    return 0;
}

struct Row {
    uint32_t type;
    Handler handler;
};

// One row per packet type handled in the connected state.
constexpr Row kHandlers[] = {
    {GG_PONG, handlePong},
    {GG_DISCONNECT_WARNING, handleDisconnect},
};

}  // namespace

int gg_watch_fd_connected(gg_session* s, gg_event* e) {
    if (!s || !e) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    char* packet = gg_recv_packet(s);
    if (!packet) {
        gg_debug_session(s, GG_DEBUG_MISC,
                         "// gg_watch_fd_connected() gg_recv_packet failed (errno=%d, %s)\n", errno,
                         gg_strerror(errno));
        return -1;
    }
    const uint32_t type = gg_get32(packet);
    const uint32_t length = gg_get32(packet + 4);
    int result = 0;
    const Row* row = nullptr;
    for (const Row& r : kHandlers) {
        if (r.type == type) row = &r;
    }
    if (row) {
        result = row->handler(s, packet + 8, length, e);
    } else {
        gg_debug_session(s, GG_DEBUG_MISC,
                         "// gg_watch_fd_connected() received unknown packet 0x%.2x\n", type);
    }
    const int saved = errno;
    std::free(packet);
    errno = saved;
    return result;
}
