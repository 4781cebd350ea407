#include "avatars/options.h"

#include "protocol/settings.h"

namespace plover::avatars {

AvatarOptions avatarOptionsFromEnvironment() {
    AvatarOptions options;
    const gg_endpoints endpoints = gg_endpoints_from_environment();
    if (!endpoints.avatar_api.empty()) {
        options.apiHost = endpoints.avatar_api;
    } else if (!endpoints.hub_host.empty()) {
        // Another network's hub (a test network among them): the live network's service
        // knows none of its accounts and is never asked for them.
        options.apiHost.clear();
    }
    return options;
}

}  // namespace plover::avatars
