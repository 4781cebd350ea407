#include "support/net_support.h"

#include <mutex>
#include <vector>

#include "platform/socket.h"
#include "protocol/session.h"

namespace plover::test {

// The socket stays bound, without listening, until the program ends: a connection to the
// port is refused, and no server of this test or of one running beside it can take the port
// meanwhile (a port closed at once could be handed to one, and a login would then wait on a
// server that never answers).
uint16_t closedPort() {
    static std::mutex mutex;
    static std::vector<int> held;
    const int s = net::tcpSocket();
    uint16_t port = 0;
    net::bindTo(s, net::kLoopback, 0);
    net::localEndpoint(s, nullptr, &port);
    std::lock_guard lock(mutex);
    held.push_back(s);
    return port;
}

bool openSessionPair(gg_session** session, int* peer, int receiveTimeoutMs) {
    int pair[2];
    if (net::socketPair(pair) != 0) return false;
    gg_session* s = gg_session_new();
    if (!s) {
        net::closeSocket(pair[0]);
        net::closeSocket(pair[1]);
        return false;
    }
    s->fd = pair[0];
    net::setReceiveTimeout(pair[0], receiveTimeoutMs);
    net::setReceiveTimeout(pair[1], receiveTimeoutMs);
    *session = s;
    *peer = pair[1];
    return true;
}

}  // namespace plover::test
