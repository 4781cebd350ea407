#include "avatars/options.h"

#include "platform/environment.h"

namespace plover::avatars {

AvatarOptions avatarOptionsFromEnvironment() {
    AvatarOptions options;
    const std::string api = platform::environmentValue("PLOVER_AVATAR_API");
    if (!api.empty()) options.apiHost = api;
    return options;
}

}  // namespace plover::avatars
