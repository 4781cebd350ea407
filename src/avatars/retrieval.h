// Retrieval of accounts' big avatars: each account's description from the API host, then
// the image it names, stored in the avatars folder as "gg_" + number + "_big" + extension.
// A pass runs the retrievals of many accounts at once over one HttpBatch, so its requests
// share a few kept-open connections per host; each retrieval's files and state are its own.
//
// Paths are host paths (backslash separators, the host's code page); they are turned into
// the platform's form only where a file is opened. The image is written to a temporary
// file beside the avatar (its name unique to the download) and renamed over it only when
// the download succeeded, so a failed download never destroys an avatar the contact's
// column points at.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "avatars/http.h"
#include "avatars/options.h"

namespace plover::avatars {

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

// The state of one account's retrieval: the description text, the image address found in
// it, the file being written. No other retrieval reads or changes it.
struct AvatarRetrieval {
    uint32_t number = 0;
    std::string response;
    std::optional<std::string> address;
    std::string path;       // the avatar file
    std::string temporary;  // what the image is written to first
    std::FILE* file = nullptr;
    // Receives the saved file's path when the avatar was stored.
    std::function<void(std::string path)> stored;
};

// The retrievals of one download (one contact or all), run on the calling thread.
class AvatarPass {
  public:
    struct Job {
        uint32_t number = 0;
        // Called on the pass's thread with the saved file's path; not called when the
        // account has no avatar or its download failed.
        std::function<void(std::string path)> stored;
    };
    // The next account to fetch, or nothing when there is none left.
    using Next = std::function<std::optional<Job>()>;

    AvatarPass(const AvatarOptions& options, std::string folder);

    // Fetches accounts as next() hands them out, several at once, until it has none left
    // and every retrieval has ended, or the options' cancel flag rises (then it returns
    // within about a tenth of a second, storing nothing more). Avatars are stored in the
    // order their downloads end, not in the order of next().
    void run(const Next& next);

  private:
    // Queues the account's description request.
    void gg_get_avatar(std::shared_ptr<AvatarRetrieval> r);
    void descriptionEnded(const std::shared_ptr<AvatarRetrieval>& r, const std::string& url,
                          const HttpResult& result);
    // Queues the download of r->address into the account's avatar file.
    void gg_download_file(const std::shared_ptr<AvatarRetrieval>& r);
    void imageEnded(const std::shared_ptr<AvatarRetrieval>& r, const HttpResult& result);

    const AvatarOptions& options_;
    const std::string folder_;
    HttpBatch batch_;
};

// Fetches the description of `number` and downloads the image it names into `folder` (no
// separator added when the folder is empty). The saved file's path, or nothing (no
// service, no description, no `bigAvatar`, a placeholder, a failed download, cancelled);
// a failed download leaves neither a new file nor a partial one, and the old avatar stays.
std::optional<std::string> gg_get_avatar(uint32_t number, const std::string& folder,
                                         const AvatarOptions& options);

}  // namespace plover::avatars
