// The frame reader fed through a loopback socket pair in chunks whose sizes come from the
// input's first byte: every frame returned must be whole, terminated and within limits.
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/socket.h"
#include "protocol/framing.h"
#include "protocol/session.h"

namespace net = plover::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t rng = data[0] * 2654435761u + 1;
    ++data;
    --size;
    int pair[2];
    if (net::socketPair(pair) != 0) abort();
    net::setNoDelay(pair[1]);
    gg_session* s = gg_session_new();
    s->fd = pair[0];
    std::thread writer([&] {
        size_t at = 0;
        while (at < size) {
            rng = rng * 1103515245u + 12345u;
            size_t chunk = 1 + (rng >> 16) % 64;
            if (chunk > size - at) chunk = size - at;
            if (net::sendSome(pair[1], data + at, chunk) <= 0) break;
            at += chunk;
            if (rng & 0x100) std::this_thread::yield();
        }
        net::shutdownBoth(pair[1]);
    });
    size_t consumed = 0;
    while (char* p = gg_recv_packet(s)) {
        const uint32_t length = gg_get32(p + 4);
        if (length > 65535 || p[8 + length] != 0) abort();
        consumed += 8 + length;
        if (consumed > size) abort();
        free(p);
    }
    writer.join();
    net::closeSocket(pair[1]);
    gg_free_session(s);
    return 0;
}
