// Feeds a sequence of transfer-control packets to one session's handler, as the connected
// state would hand them over: offers, acceptances, refusals, id replies and connection
// information in any order and any length.
//
// Input layout, repeated: a selector byte (index into the packet types below), a u16
// (little-endian) body length L (cut to what is left), then L body bytes.
//
// The session has no socket, so nothing is sent, and every connection a packet asks for
// goes to the socket seam, which refuses it: no input reaches any network or port.
//
// Checks: the handler never fails; every event is a transfer event; an offer's event
// names the session's current record, whose file name fits its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/socket.h"
#include "protocol/events.h"
#include "protocol/packets.h"
#include "protocol/session.h"
#include "transfer/dcc8.h"
#include "transfer/packets.h"
#include "transfer/settings.h"

namespace {

const uint32_t kTypes[] = {GG_DCC7_INFO, GG_DCC7_NEW, GG_DCC7_ACCEPT, GG_DCC7_REJECT,
                           GG_DCC7_ID_REPLY};

[[noreturn]] void fail() {
    std::abort();
}

// Every socket is one end of a local pair whose other end is closed; every connect is
// refused.
int openLocal(void*) {
    int pair[2];
    if (plover::net::localSocketPair(pair) != 0) fail();
    plover::net::closeSocket(pair[1]);
    return pair[0];
}
int refuse(void*, int, uint32_t, uint16_t) {
    return plover::net::kSockRefused;
}
const plover::net::ConnectSeam kNoNetwork{&openLocal, &refuse, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plover::net::setConnectSeam(&kNoNetwork);
    gg_relay_host = "";
    gg_dcc8_connect_timeout = 100;
    gg_session* s = gg_session_new();
    if (!s) return 0;
    s->uin = 1002;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint32_t type = kTypes[data[at] % (sizeof kTypes / sizeof kTypes[0])];
        size_t length = data[at + 1] | size_t{data[at + 2]} << 8;
        at += 3;
        if (length > size - at) length = size - at;
        std::string body(reinterpret_cast<const char*>(data + at), length);
        at += length;
        // A buffer of exactly the body's size, so a read past it shows.
        char* copy = static_cast<char*>(std::malloc(length ? length : 1));
        std::memcpy(copy, body.data(), length);
        gg_event e{};
        if (gg_dcc8_handle_packet(s, type, copy, length, &e) != 0) fail();
        std::free(copy);
        switch (e.type) {
            case GG_EVENT_NONE:
            case GG_EVENT_DCC7_ACCEPT:
            case GG_EVENT_DCC7_REJECT:
            case GG_EVENT_DCC7_CONNECTED:
            case GG_EVENT_DCC7_ERROR:
                break;
            case GG_EVENT_DCC7_NEW:
                if (e.event.dcc7_new != s->dcc8 || std::strlen(s->dcc8->filename) > 255) fail();
                break;
            default:
                fail();
        }
    }
    if (s->dcc8) gg_dcc8_free(s->dcc8);
    gg_free_session(s);
    return 0;
}
