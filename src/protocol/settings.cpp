/*
 * Holds the protocol client's settings as plain globals that start at compiled-in defaults. A
 * reset writes the same constants back, and a snapshot copies the globals into a record that a
 * login can use without reading them again. The environment is read separately into its own record
 * and changes no global; code that combines the two can ask whether the hub is still the built-in
 * one. No lock guards the globals, so set them before other threads take snapshots.
 */
#include "protocol/settings.h"

#include <cstdlib>
#include <string>

#include "platform/environment.h"
#include "protocol/debug.h"

int gg_proxy_enabled = 0;
const char* gg_proxy_host = nullptr;
int gg_proxy_port = 0;
int gg_proxy_http_only = 0;
const char* gg_proxy_username = nullptr;
const char* gg_proxy_password = nullptr;
uint32_t gg_local_ip = 0;

namespace {
// The initial value and gg_settings_reset() both store this very pointer, which
// gg_hub_is_default() relies on.
constexpr const char* kHubHost = "appmsg.gadu-gadu.pl";
constexpr int kHubPort = 80;
constexpr int kHttpsPort = 443;
constexpr int kLoginTimeoutMs = 30000;
constexpr int kSendTimeoutMs = 5000;
constexpr int kImageAcceptMax = 10 * 1024 * 1024;
constexpr int kSilenceLimitMs = 150000;
}  // namespace

const char* gg_hub_host = kHubHost;
int gg_hub_port = kHubPort;
int gg_https_port = kHttpsPort;
int gg_login_timeout_ms = kLoginTimeoutMs;
int gg_send_timeout_ms = kSendTimeoutMs;
int gg_image_accept_max = kImageAcceptMax;

int gg_silence_limit_ms = kSilenceLimitMs;

namespace {

// "host" or "host:port" into its parts; a port outside 1..65535 is left 0.
void splitHostPort(const std::string& value, std::string* host, int* port) {
    *host = value;
    *port = 0;
    // The last colon splits the text: "hub.test:8080" gives "hub.test" and 8080, while
    // "hub.test:99999" gives "hub.test" and port 0.
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos) return;
    const int n = std::atoi(value.c_str() + colon + 1);
    if (n > 0 && n <= 65535) *port = n;
    host->resize(colon);
}

}  // namespace

bool gg_hub_is_default() {
    // Compares the pointer, not the letters: a host text in the caller's own buffer counts as set
    // by the program even when it spells the default name.
    return gg_hub_host == kHubHost && gg_hub_port == kHubPort;
}

gg_endpoints gg_endpoints_from_environment() {
    namespace pf = plover::platform;
    gg_endpoints e;
    if (const std::string hub = pf::environmentValue("PLOVER_HUB"); !hub.empty()) {
        splitHostPort(hub, &e.hub_host, &e.hub_port);
    }
    if (const std::string relay = pf::environmentValue("PLOVER_RELAY"); !relay.empty()) {
        splitHostPort(relay, &e.relay_host, &e.relay_port);
    }
    // An empty value converts to 0 and fails the range test, so the field keeps its 0.
    const int proxyPort = std::atoi(pf::environmentValue("PLOVER_RELAY_PROXY_PORT").c_str());
    if (proxyPort > 0 && proxyPort <= 65535) e.relay_proxy_port = proxyPort;
    e.avatar_api = pf::environmentValue("PLOVER_AVATAR_API");
    // The server port through a proxy, for a network whose servers listen elsewhere.
    const int httpsPort = std::atoi(pf::environmentValue("PLOVER_HTTPS_PORT").c_str());
    if (httpsPort > 0 && httpsPort <= 65535) e.https_port = httpsPort;
    return e;
}

void gg_settings_reset() {
    gg_proxy_enabled = 0;
    gg_proxy_host = nullptr;
    gg_proxy_port = 0;
    gg_proxy_http_only = 0;
    gg_proxy_username = nullptr;
    gg_proxy_password = nullptr;
    gg_local_ip = 0;
    gg_hub_host = kHubHost;
    gg_hub_port = kHubPort;
    gg_https_port = kHttpsPort;
    gg_login_timeout_ms = kLoginTimeoutMs;
    gg_send_timeout_ms = kSendTimeoutMs;
    gg_image_accept_max = kImageAcceptMax;
    gg_silence_limit_ms = kSilenceLimitMs;
    gg_debug_attach_codecs();
}

// Copies the text pointers, not the texts. A new setting needs a line here and in
// gg_settings_reset(); left out here, it would reach the login as 0 or null.
gg_settings gg_settings_current() {
    gg_settings s;
    s.proxy_enabled = gg_proxy_enabled;
    s.proxy_host = gg_proxy_host;
    s.proxy_port = gg_proxy_port;
    s.proxy_http_only = gg_proxy_http_only;
    s.proxy_username = gg_proxy_username;
    s.proxy_password = gg_proxy_password;
    s.hub_host = gg_hub_host;
    s.hub_port = gg_hub_port;
    s.https_port = gg_https_port;
    s.login_timeout_ms = gg_login_timeout_ms;
    s.send_timeout_ms = gg_send_timeout_ms;
    s.image_accept_max = gg_image_accept_max;
    s.silence_limit_ms = gg_silence_limit_ms;
    return s;
}
