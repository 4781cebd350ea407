#include "protocol/settings.h"

int gg_proxy_enabled = 0;
const char* gg_proxy_host = nullptr;
int gg_proxy_port = 0;
int gg_proxy_http_only = 0;
const char* gg_proxy_username = nullptr;
const char* gg_proxy_password = nullptr;
uint32_t gg_local_ip = 0;

namespace {
constexpr const char* kHubHost = "appmsg.gadu-gadu.pl";
constexpr int kHubPort = 80;
constexpr int kHttpsPort = 443;
}  // namespace

const char* gg_hub_host = kHubHost;
int gg_hub_port = kHubPort;
int gg_https_port = kHttpsPort;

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
}
