// Settings of the transfer code, with the live network's values where it has them. Written
// before transfers start (by the console host, tests or a developer); read by the session
// and transfer threads.
#pragma once

#include <cstdint>
#include <string>

// The relay server that names relay proxies: a host name or dotted address, resolved when
// a query runs. Null (the default): PLOVER_RELAY ("host" or "host:port") from the
// environment at each query, else the network's relay server gg_relay_default_host on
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

// The relay server's name and port as a query would resolve them (gg_relay_host, else
// PLOVER_RELAY, else the network's relay server); false when there is none (an empty name).
bool gg_relay_server(std::string* host, uint16_t* port);
// The relay server's address (network order) and port, resolved now; false when none is
// known or it does not resolve.
bool gg_relay_endpoint(uint32_t* address, uint16_t* port);
// The proxy port, from PLOVER_RELAY_PROXY_PORT when gg_relay_host is null and it is set.
int gg_relay_proxy_port_in_use();

// Puts every setting above back to its default.
void gg_dcc8_settings_reset();
