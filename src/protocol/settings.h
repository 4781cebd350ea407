// Library-wide settings of the protocol client: the defaults that a login without settings
// of its own copies when it begins (tests and the environment set them). Texts are
// borrowed: the writer keeps them alive while a login runs.
#pragma once

#include <cstdint>
#include <string>

// HTTP proxy.
extern int gg_proxy_enabled;       // flag
extern const char* gg_proxy_host;  // name or dotted address
extern int gg_proxy_port;
extern int gg_proxy_http_only;         // flag: the proxy carries only the hub query
extern const char* gg_proxy_username;  // the authorization line is sent only when both are set
extern const char* gg_proxy_password;

// Address every outgoing socket is bound to (network order); 0 = any.
extern uint32_t gg_local_ip;

// The network's endpoints, with the live network's defaults. A copy whose environment
// names another hub (gg_endpoints below) uses that one instead.
extern const char* gg_hub_host;  // the application-message hub: "appmsg.gadu-gadu.pl"
extern int gg_hub_port;          // 80
extern int gg_https_port;        // 443: the server port through a proxy, and the fallback

// The longest a login attempt may take, in milliseconds, before its owner gives it up as
// failed (30000; 0: no limit); the hub attempt and the direct one after it have it each. The
// protocol client itself does not time a login: the owner cancels it (gg_session_cancel).
extern int gg_login_timeout_ms;

// The longest one send on a logged-in session may wait for the peer to take data, in
// milliseconds (5000; 0: no limit), set by the session's owner with
// gg_session_set_send_timeout. A send that hits it ends the connection.
extern int gg_send_timeout_ms;

// The largest image, in bytes, accepted from a peer that sends one although it is larger
// than the image size this session announced (10 MiB; 0: the announced size only). It
// bounds the buffer an image request reserves; the announcement stays what the login says.
extern int gg_image_accept_max;

// The longest a logged-in session may hear nothing from the server, in milliseconds,
// before its owner counts the connection as lost (150000: two keep-alive intervals of
// 65 s and a margin; 0: no limit). The protocol client itself does not watch it.
extern int gg_silence_limit_ms;

// Puts every setting above back to its default.
void gg_settings_reset();

// One login's own copy of the proxy and endpoint settings. A login takes it from its
// parameters (gg_login_params::settings), or, when they give none, from the library-wide
// values above at the moment it begins, and then reads nothing library-wide; so two logins
// at once, each with its own settings, never race. Texts are borrowed: the owner of the
// login parameters keeps them alive while the login runs.
struct gg_settings {
    int proxy_enabled = 0;
    const char* proxy_host = nullptr;
    int proxy_port = 0;
    int proxy_http_only = 0;
    const char* proxy_username = nullptr;  // the authorization line needs both
    const char* proxy_password = nullptr;
    const char* hub_host = nullptr;
    int hub_port = 0;
    int https_port = 0;
    int login_timeout_ms = 0;
    int send_timeout_ms = 0;
    int image_accept_max = 0;
    int silence_limit_ms = 0;
};

// The library-wide values as one record.
gg_settings gg_settings_current();

// Another network's endpoints (a test network, another operator's), as the environment
// names them: PLOVER_HUB ("host" or "host:port"), PLOVER_RELAY ("host" or "host:port"),
// PLOVER_RELAY_PROXY_PORT, PLOVER_AVATAR_API and PLOVER_HTTPS_PORT (the port a proxy is
// asked for the server's). Read by gg_endpoints_from_environment(),
// the one reader of these variables, once when a copy of the plug-in is built; empty
// texts and zero ports mean "not set".
struct gg_endpoints {
    std::string hub_host;
    int hub_port = 0;  // 0: the default hub port
    std::string relay_host;
    int relay_port = 0;  // 0: the default relay port
    int relay_proxy_port = 0;
    std::string avatar_api;
    int https_port = 0;  // 0: gg_https_port
};
gg_endpoints gg_endpoints_from_environment();

// True while gg_hub_host and gg_hub_port hold the built-in defaults: a program that set the
// library's hub itself (a test, a developer) has the last word over the environment.
bool gg_hub_is_default();
