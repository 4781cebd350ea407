// Settings of the transfer code, with the live network's values where it has them. Written
// before transfers start (by the console host, tests or a developer); read by the session
// and transfer threads.
#pragma once

#include <cstdint>

// The relay server that names relay proxies: a host name or dotted address. Null (the
// default): taken from PLOVER_RELAY ("host" or "host:port") in the environment at each
// query. Empty, or null with PLOVER_RELAY unset (the network publishes no address for it):
// every query fails at once with its "unable to connect" line, and transfers go direct.
extern const char* gg_relay_host;
extern int gg_relay_port;        // 80
extern int gg_relay_proxy_port;  // 80: the port of the proxy entries a transfer may use
// Announced in GG_DCC7_INFO type 1 when this side has no reachable address: "address port".
// The peer's direct attempt to the broadcast address fails at once, whatever listens on
// its own port 1550, and the relay is asked for.
extern const char* gg_dcc8_default_info;  // "255.255.255.255 1550"
// Time limits (milliseconds).
extern int gg_dcc8_connect_timeout;  // 10000: a connect to a peer, a proxy or the relay server
extern int gg_dcc8_listen_timeout;   // 60000: waiting for the peer to connect
extern int gg_relay_timeout;         // 10000: waiting for each part of the relay reply

// The address transfer listeners bind to (network order); 0 (the default): any address,
// or the announced one when that is on loopback.
extern uint32_t gg_dcc8_listen_address;

// The relay server's address (network order) and port, from gg_relay_host or the
// environment; false when none is known or it does not resolve.
bool gg_relay_endpoint(uint32_t* address, uint16_t* port);
// The proxy port, from PLOVER_RELAY_PROXY_PORT when gg_relay_host is null and it is set.
int gg_relay_proxy_port_in_use();

// Puts every setting above back to its default.
void gg_dcc8_settings_reset();
