// Feeds a sequence of transfer-control packets to one session's handler, as the connected
// state would hand them over: offers, acceptances, refusals, id replies and connection
// information in any order and any length.
//
// Input layout, repeated: a selector byte (index into the packet types below), a u16
// (little-endian) body length L (cut to what is left), then L body bytes.
//
// The session has no socket, so nothing is sent. A connection text that would name an
// address is pointed at the loopback address first, so no input reaches another host.
//
// Checks: the handler never fails; every event is a transfer event; an offer's event
// names the session's current record, whose file name fits its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Points an address in a type-1 connection text at 127.0.0.1, keeping the rest.
void keepOnLoopback(std::string& body) {
    if (body.size() < kDcc7InfoSize) return;
    Dcc7Info info;
    parseDcc7Info(body.data(), body.size(), &info);
    uint32_t address;
    uint16_t port;
    if (parseInfoText(info.info, &address, &port) != InfoTextProblem::None) return;
    const char* space = std::strchr(info.info, ' ');
    std::string text = "127.0.0.1" + std::string(space);
    text.resize(32, '\0');
    body.replace(16, 32, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
        if (type == GG_DCC7_INFO) keepOnLoopback(body);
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
