// Answers relay_get_proxy's query with the input as the relay server's reply. The relay
// server is the far end of a local socket pair that the socket seam hands out in place of
// the query's socket, its reply written before the query connects: no network port and
// no thread per execution.
//
// Checks: the query succeeds only when the reply holds a whole head and as many whole
// entries as it announces, at most 50; the chosen proxy is the last entry on the proxy
// port that names an address, and nothing is chosen otherwise; the query connects to the relay
// server's address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/socket.h"
#include "protocol/session.h"
#include "transfer/dcc8.h"
#include "transfer/packets.h"
#include "transfer/settings.h"

namespace net = plover::net;

namespace {

[[noreturn]] void fail() {
    std::abort();
}

constexpr uint16_t kRelayPort = 8000;

// The relay server of one execution.
struct Relay {
    std::string reply;
    int peer = -1;
    int opened = 0;
    bool connectedThere = false;

    static int open(void* raw) {
        auto* self = static_cast<Relay*>(raw);
        int pair[2];
        if (net::localSocketPair(pair) != 0) fail();
        // Nothing past the head and the most entries a reply may announce is ever read.
        const size_t most = kRelayHeadSize + kRelayMaxEntries * kRelayEntrySize;
        const size_t length = self->reply.size() < most ? self->reply.size() : most;
        for (size_t sent = 0; sent < length;) {
            const long n = net::sendSome(pair[1], self->reply.data() + sent, length - sent);
            if (n <= 0) fail();
            sent += static_cast<size_t>(n);
        }
        net::shutdownSend(pair[1]);
        self->peer = pair[1];
        ++self->opened;
        return pair[0];
    }
    static int connect(void* raw, int, uint32_t address, uint16_t port) {
        auto* self = static_cast<Relay*>(raw);
        self->connectedThere = address == net::kLoopback && port == kRelayPort;
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Relay relay;
    relay.reply.assign(reinterpret_cast<const char*>(data), size);
    const std::string& reply = relay.reply;
    gg_relay_host = "127.0.0.1";
    gg_relay_port = kRelayPort;
    gg_relay_proxy_port = 80;
    gg_relay_timeout = 1000;

    const net::ConnectSeam seam{&Relay::open, &Relay::connect, &relay};
    net::setConnectSeam(&seam);
    gg_session* s = gg_session_new();
    gg_dcc8 record;
    record.sess = s;
    record.id = 42;
    const int result = relay_get_proxy(&record, 8);
    net::setConnectSeam(nullptr);
    if (relay.opened != 1 || !relay.connectedThere) fail();
    net::closeSocket(relay.peer);

    bool whole = size >= kRelayHeadSize;
    uint32_t count = whole ? relayEntryCount(reply.data()) : 0;
    whole = whole && count <= kRelayMaxEntries && size >= kRelayHeadSize + count * kRelayEntrySize;
    if ((result == 0) != whole) fail();
    uint32_t address = 0;
    uint16_t port = 0;
    if (whole) {
        for (uint32_t i = 0; i < count; ++i) {
            const RelayEntry e =
                parseRelayEntry(reply.data() + kRelayHeadSize + i * kRelayEntrySize);
            if (e.port == 80 && e.address) {
                address = e.address;
                port = 80;
            }
        }
    }
    if (result == 0 && (record.relay_addr != address || record.relay_port != port)) fail();
    if (result != 0 && count > kRelayMaxEntries && record.relay_addr != 0) fail();
    gg_free_session(s);
    return 0;
}
