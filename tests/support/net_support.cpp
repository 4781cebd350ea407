#include "support/net_support.h"

#include "platform/socket.h"
#include "protocol/session.h"

namespace plover::test {

uint16_t closedPort() {
    const int s = net::tcpSocket();
    uint16_t port = 0;
    net::bindTo(s, net::kLoopback, 0);
    net::localEndpoint(s, nullptr, &port);
    net::closeSocket(s);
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
