// The connected-state step: one packet read, dispatched by type (protocol/dispatch.cpp).
#include "protocol/connected.h"

#include <cerrno>
#include <cstdlib>

#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/framing.h"
#include "protocol/login.h"
#include "protocol/packets.h"

int gg_watch_fd_connected(gg_session* s, gg_event* e) {
    if (!s || !e) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    // The frame stays the session's until the next receive: nothing to free.
    const char* packet = gg_recv_frame(s);
    if (!packet) {
        gg_debug_session(s, GG_DEBUG_MISC,
                         "// gg_watch_fd_connected() gg_recv_packet failed (errno=%d, %s)\n", errno,
                         gg_strerror(errno));
        return -1;
    }
    const uint32_t type = gg_get32(packet);
    const uint32_t length = gg_get32(packet + 4);
    return gg_handle_packet(s, type, packet + 8, length, e);
}
