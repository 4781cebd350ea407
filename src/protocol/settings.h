// Library-wide settings of the protocol client, written by the session thread right before
// gg_login (no other thread reads them during a login). Texts are borrowed: the writer keeps
// them alive while a login runs.
#pragma once

#include <cstdint>

// HTTP proxy.
extern int gg_proxy_enabled;       // flag
extern const char* gg_proxy_host;  // name or dotted address
extern int gg_proxy_port;
extern int gg_proxy_http_only;         // flag: the proxy carries only the hub query
extern const char* gg_proxy_username;  // the authorization line is sent only when both are set
extern const char* gg_proxy_password;

// Address every outgoing socket is bound to (network order); 0 = any.
extern uint32_t gg_local_ip;

// The network's endpoints, with the live network's defaults. PLOVER_HUB ("host" or
// "host:port") in the environment when the library is loaded points the hub elsewhere.
extern const char* gg_hub_host;  // the application-message hub: "appmsg.gadu-gadu.pl"
extern int gg_hub_port;          // 80
extern int gg_https_port;        // 443: the server port through a proxy, and the fallback

// Puts every setting above back to its default.
void gg_settings_reset();
