/*
 * Holds the process-wide transfer settings and works out which relay server and proxy port a query
 * uses. A non-null gg_relay_host overrides the endpoints for both answers; otherwise the
 * endpoints' values come first and the defaults here fill what they leave unset. Nothing here
 * locks, so settings must be in place before transfer threads read them.
 */
#include "transfer/settings.h"

#include <cstdlib>
#include <string>

#include "platform/socket.h"
#include "protocol/settings.h"

namespace {
// The broadcast address: a connection to it fails at once on every system, where one to
// loopback port 1550 could reach the peer's own listener (1550 is the first port for
// transfers too).
constexpr const char* kDefaultInfo = "255.255.255.255 1550";
}  // namespace

const char* gg_relay_host = nullptr;
const char* const gg_relay_default_host = "relay.gadu-gadu.pl";
int gg_relay_port = 80;
int gg_relay_proxy_port = 80;
const char* gg_dcc8_default_info = kDefaultInfo;
int gg_dcc8_connect_timeout = 10000;
int gg_dcc8_negotiation_timeout = 60000;
int gg_relay_timeout = 10000;
uint32_t gg_dcc8_listen_address = 0;
gg_relay_resolver_t gg_relay_resolver = &plover::net::resolveHost;

bool gg_relay_server(const gg_endpoints* endpoints, std::string* name, uint16_t* port) {
    std::string host;
    int relayPort = gg_relay_port;
    // Tested for null, not emptiness: an override takes its port from gg_relay_port alone, not
    // from the endpoints.
    if (gg_relay_host) {
        host = gg_relay_host;
    } else {
        const gg_endpoints own = endpoints ? *endpoints : gg_endpoints_from_environment();
        host = own.relay_host.empty() ? std::string(gg_relay_default_host) : own.relay_host;
        if (own.relay_port) relayPort = own.relay_port;
    }
    // Checked while still an int: the cast would cut a gg_relay_port of 70000 to 4464. On false,
    // name and port are left untouched.
    if (host.empty() || relayPort <= 0 || relayPort > 65535) return false;
    *name = host;
    *port = static_cast<uint16_t>(relayPort);
    return true;
}

bool gg_relay_server(std::string* name, uint16_t* port) {
    return gg_relay_server(nullptr, name, port);
}

int gg_relay_proxy_port_in_use(const gg_endpoints* endpoints) {
    if (!gg_relay_host) {
        const int port = endpoints ? endpoints->relay_proxy_port
                                   : gg_endpoints_from_environment().relay_proxy_port;
        if (port) return port;
    }
    return gg_relay_proxy_port;
}

void gg_dcc8_settings_reset() {
    // Repeats the initial values above; a default changed in one place must change in the other.
    gg_relay_host = nullptr;
    gg_relay_port = 80;
    gg_relay_proxy_port = 80;
    gg_dcc8_default_info = kDefaultInfo;
    gg_dcc8_connect_timeout = 10000;
    gg_dcc8_negotiation_timeout = 60000;
    gg_relay_timeout = 10000;
    gg_dcc8_listen_address = 0;
    gg_relay_resolver = &plover::net::resolveHost;
}
