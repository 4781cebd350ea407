// The login's seed and verdict steps against a server that sends arbitrary bytes: the
// first input byte chooses the hash type and whether a proxy answer comes first. Every
// step ends logged in, in a failure with a known reason (a proxy's refusal only through a
// proxy), or still waiting for data. The server is the far end of a local socket pair: no
// network port per execution.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/socket.h"
#include "protocol/login.h"
#include "protocol/packets.h"

namespace net = plover::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 60000) return 0;
    const uint8_t mode = data[0];
    int pair[2];
    if (net::localSocketPair(pair) != 0) abort();
    // All of the server's bytes are sent up front, then the server stops writing.
    for (size_t at = 1; at < size;) {
        const long n = net::sendSome(pair[1], data + at, size - at);
        if (n <= 0) abort();
        at += static_cast<size_t>(n);
    }
    net::setReceiveTimeout(pair[0], 2000);
    gg_session* s = gg_session_new();
    s->fd = pair[0];
    s->uin = 1;
    s->password = strdup("password");
    s->hash_type = (mode & 1) ? GG_HASH_GG32 : GG_HASH_SHA1;
    if (mode & 2) s->initial_descr = strdup("opis");
    if (mode & 4) {
        s->proxy_addr = net::kLoopback;
        s->proxy_port = 3128;
    }
    s->state = GG_STATE_READING_KEY;
    // Stop writing so every read ends; the client's writes still go through.
    net::shutdownSend(pair[1]);
    for (int step = 0; step < 4; ++step) {
        gg_event* e = gg_watch_fd(s);
        if (!e) abort();
        const int type = e->type;
        const int reason = e->event.failure;
        gg_event_free(e);
        if (type == GG_EVENT_CONN_FAILED) {
            // A proxy's refusal of the tunnel only comes through a proxy.
            const bool proxyRefusal = reason == GG_FAILURE_PROXY || reason == GG_FAILURE_PROXY_AUTH;
            if (reason != GG_FAILURE_READING && reason != GG_FAILURE_INVALID &&
                reason != GG_FAILURE_PASSWORD && reason != GG_FAILURE_INTRUDER &&
                reason != GG_FAILURE_WRITING && !(proxyRefusal && (mode & 4))) {
                abort();
            }
            if (s->fd != -1 || s->state != GG_STATE_IDLE) abort();
            break;
        }
        if (type == GG_EVENT_CONN_SUCCESS) {
            if (s->state != GG_STATE_CONNECTED) abort();
            break;
        }
        if (type != GG_EVENT_NONE) abort();
    }
    net::closeSocket(pair[1]);
    gg_free_session(s);
    return 0;
}
