// The avatar description the network publishes for an account: an XML document whose
// `bigAvatar` element holds the address of the big avatar image. Everything else in it is
// ignored. Parsed with Expat.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plover::avatars {

struct AvatarDescription {
    // The first run of character data inside the first `bigAvatar` element: an address
    // the parser reports in several runs (around a character reference, say) is cut after
    // the first. Nothing when the element is missing or empty.
    std::optional<std::string> bigAvatar;
    // Set when the document is not well-formed; the address then counts for nothing.
    bool error = false;
    std::string errorText;
    long errorLine = 0;
};

AvatarDescription parseAvatarDescription(std::string_view xml);

}  // namespace plover::avatars
