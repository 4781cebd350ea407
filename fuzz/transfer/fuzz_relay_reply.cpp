// Answers relay_get_proxy's query with the input as the relay server's reply, through a
// relay server on loopback run by this program.
//
// Checks: the query succeeds only when the reply holds a whole head and as many whole
// entries as it announces, at most 50; the chosen proxy is the last entry on the proxy
// port, and nothing is chosen otherwise.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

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

// Serves each connection with the current reply, then ends its stream.
class ReplyServer {
  public:
    ReplyServer() {
        listener_ = net::tcpSocket();
        if (listener_ < 0 || net::bindTo(listener_, net::kLoopback, 0) != 0 ||
            net::listenOn(listener_, 4) != 0 ||
            net::localEndpoint(listener_, nullptr, &port_) != 0) {
            fail();
        }
        thread_ = std::thread([this] { serve(); });
        thread_.detach();  // lives as long as the program
    }
    uint16_t port() const { return port_; }
    void setReply(std::string reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }

  private:
    void serve() {
        for (;;) {
            const int c = net::acceptFrom(listener_);
            if (c < 0) continue;
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                reply = reply_;
            }
            char request[20];
            size_t got = 0;
            net::setReceiveTimeout(c, 1000);
            while (got < sizeof request) {
                const long n = net::recvSome(c, request + got, sizeof request - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            for (size_t sent = 0; sent < reply.size();) {
                const long n = net::sendSome(c, reply.data() + sent, reply.size() - sent);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            net::shutdownSend(c);
            char drain[64];
            while (net::recvSome(c, drain, sizeof drain) > 0) {
            }
            net::closeSocket(c);
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ReplyServer* server = new ReplyServer;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    server->setReply(reply);
    gg_relay_host = "127.0.0.1";
    gg_relay_port = server->port();
    gg_relay_proxy_port = 80;
    gg_relay_timeout = 1000;

    gg_session* s = gg_session_new();
    gg_dcc8 record;
    record.sess = s;
    record.id = 42;
    const int result = relay_get_proxy(&record, 8);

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
            if (e.port == 80) {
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
