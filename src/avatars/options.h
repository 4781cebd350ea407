// Settings of avatar retrieval, copied into each retrieval when it starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace plover::avatars {

// The network's API host, where each account's avatar description lies.
inline constexpr const char* kDefaultApiHost = "api.gadu-gadu.pl";

struct AvatarOptions {
    // "host", "host:port" or with a scheme, "https://host". Without a scheme the
    // description is fetched over plain HTTP. Empty: no service, every retrieval finds
    // nothing and asks nobody.
    std::string apiHost = kDefaultApiHost;
    // A connection not made within this time fails.
    long connectTimeoutMs = 10000;
    // A transfer slower than one byte per second for this many seconds fails.
    long lowSpeedSeconds = 20;
    // A request not finished within this time fails, however steadily its bytes arrive.
    long requestTimeoutMs = 60000;
    // A download of several contacts runs this many requests at once, with at most
    // connectionsPerHost connections to one host (kept open and reused for the whole
    // download).
    long parallelRequests = 8;
    long connectionsPerHost = 3;
    // Redirects followed per request (to http or https addresses only).
    long maxRedirects = 3;
    // The most bytes a description and an image may have; a longer one fails as a whole.
    size_t descriptionLimit = size_t{64} << 10;
    size_t imageLimit = size_t{10} << 20;
    // When set and true, running transfers stop within about a second and fail.
    const std::atomic<bool>* cancel = nullptr;
};

// The defaults, with the API host taken from PLOVER_AVATAR_API when that is set (how the
// console points a loaded module at a simulated service); with PLOVER_HUB set and no
// PLOVER_AVATAR_API (another network's hub), no API host. Read when called, not at load.
AvatarOptions avatarOptionsFromEnvironment();

}  // namespace plover::avatars
