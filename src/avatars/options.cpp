#include "avatars/options.h"

#include "platform/environment.h"

namespace plover::avatars {

AvatarOptions avatarOptionsFromEnvironment() {
    AvatarOptions options;
    const std::string api = platform::environmentValue("PLOVER_AVATAR_API");
    if (!api.empty()) {
        options.apiHost = api;
    } else if (!platform::environmentValue("PLOVER_HUB").empty()) {
        // Another network's hub (a test network among them): the live network's service
        // knows none of its accounts and is never asked for them.
        options.apiHost.clear();
    }
    return options;
}

}  // namespace plover::avatars
