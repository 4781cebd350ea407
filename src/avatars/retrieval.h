// Retrieval of one account's big avatar: its description from the API host, then the image
// it names, stored in the avatars folder as "gg_" + number + "_big" + extension.
//
// Paths are host paths (backslash separators, the host's code page); they are turned into
// the platform's form only where a file is opened. The image is written to a temporary
// file beside the avatar and renamed over it only when the download succeeded, so a failed
// download never destroys an avatar the contact's column points at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "avatars/http.h"
#include "avatars/options.h"

namespace plover::avatars {

// The state of one retrieval: its HTTP handle, the description text, the image address
// found in it and the file written. No other retrieval reads or changes it.
struct AvatarRetrieval {
    explicit AvatarRetrieval(const AvatarOptions& options) : options(options), http(options) {}
    const AvatarOptions& options;
    HttpClient http;
    std::string response;
    std::optional<std::string> address;
    std::string path;
};

// The description's address: the API host (http:// in front unless it names a scheme),
// "/avatars/", the number in decimal, ".xml".
std::string avatarDescriptionUrl(std::string_view apiHost, uint32_t number);

// True when the address's last "/"-separated part, with its leading "/", is
// "/avatar-empty.gif" or "/a1.gif": the network's picture for accounts without an avatar.
// An address without any "/" is not one.
bool isPlaceholderImage(std::string_view address);

// "gg_" + number + "_big" + the address's text from its last "." on, kept only when that
// is a dot and one to five letters or digits (so nothing from the address can lead out of
// the folder); otherwise no extension.
std::string avatarFileName(uint32_t number, std::string_view address);

// Fetches the description of `number` and downloads the image it names into `folder`. The
// saved file's path, or nothing (no description, no `bigAvatar`, a placeholder, a failed
// download, cancelled).
std::optional<std::string> gg_get_avatar(uint32_t number, const std::string& folder,
                                         const AvatarOptions& options);

// Downloads retrieval.address into the avatar file of `number` in `folder` (no separator
// added when the folder is empty). The path, or nothing; a failed download leaves neither
// a new file nor a partial one, and the old avatar stays.
std::optional<std::string> gg_download_file(AvatarRetrieval& retrieval, const std::string& folder,
                                            uint32_t number);

}  // namespace plover::avatars
