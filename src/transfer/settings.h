// Settings of the transfer code, with the live network's values where it has them. Written
// before transfers start (by the console host, tests or a developer); read by the session
// and transfer threads.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/settings.h"

// The relay server that names relay proxies: a host name or dotted address, resolved when
// a query runs. Null (the default): the relay of the copy's endpoints (gg_endpoints, read
// once when the copy was built), else the network's relay server gg_relay_default_host on
// gg_relay_port. Empty: every query fails at once with its "unable to connect" line, and
// transfers go direct.
extern const char* gg_relay_host;
extern const char* const gg_relay_default_host;  // "relay.gadu-gadu.pl"
extern int gg_relay_port;                        // 80
extern int gg_relay_proxy_port;  // 80: the port of the proxy entries a transfer may use
// Announced in GG_DCC7_INFO type 1 when this side has no reachable address: "address port".
// The peer's direct attempt to the broadcast address fails at once, whatever listens on
// its own port 1550, and the relay is asked for.
extern const char* gg_dcc8_default_info;  // "255.255.255.255 1550"
// Time limits (milliseconds).
extern int gg_dcc8_connect_timeout;  // 10000: a connect to a peer, a proxy or the relay server
// 60000: an offer's wait for its answer, and an accepted transfer's wait for its
// connection; a negotiation that runs out of it ends as failed.
extern int gg_dcc8_negotiation_timeout;
extern int gg_relay_timeout;  // 10000: a whole relay query, from its connect to its last entry

// The address transfer listeners bind to (network order); 0 (the default): any address,
// or the announced one when that is on loopback.
extern uint32_t gg_dcc8_listen_address;

// What resolves the relay server's name to an IPv4 address (network order); true when it
// did. It may block for as long as the system's resolver does: a query runs it on a thread
// of its own and waits for it no longer than its deadline. Default: the platform's resolver.
using gg_relay_resolver_t = bool (*)(const char* name, uint32_t* address);
extern gg_relay_resolver_t gg_relay_resolver;

// The relay server's name and port as a query would resolve them (gg_relay_host, else the
// relay `endpoints` name, else the network's relay server); false when there is none (an
// empty name). Null `endpoints`: the environment's, read now (a record no copy owns).
bool gg_relay_server(const gg_endpoints* endpoints, std::string* host, uint16_t* port);
bool gg_relay_server(std::string* host, uint16_t* port);
// The proxy port: the `endpoints` one when gg_relay_host is null and it is set, else
// gg_relay_proxy_port. Null `endpoints`: the environment's, read now.
int gg_relay_proxy_port_in_use(const gg_endpoints* endpoints);

// Puts every setting above back to its default.
void gg_dcc8_settings_reset();
