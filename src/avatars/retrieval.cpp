/*
 * Finds and saves an account's avatar image in two requests over one HTTP handle. gg_get_avatar()
 * collects the description in memory, parses it and puts the image address into the
 * AvatarRetrieval; gg_download_file() then streams the image to a temporary file and renames it
 * into place. A failure at any step ends the retrieval with an empty result, and the reason goes
 * at most to the debug log.
 */
#include "avatars/retrieval.h"

#include <atomic>
#include <cstdio>

#include "avatars/description.h"
#include "platform/files.h"
#include "protocol/debug.h"

namespace plover::avatars {

namespace {

// Compares ranges directly, so the answer does not depend on the locale and bytes above 127 are
// refused.
bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Names the temporary files of concurrent retrievals apart.
std::atomic<uint32_t> temporaryCounter{0};

}  // namespace

std::string avatarDescriptionUrl(std::string_view apiHost, uint32_t number) {
    std::string url;
    if (apiHost.find("://") == std::string_view::npos) url = "http://";
    url += apiHost;
    url += "/avatars/";
    url += std::to_string(number);
    url += ".xml";
    return url;
}

// The comparison is exact and case-sensitive: "x/a1.gif" matches, while "x/a1.gif?v=1" and
// "x/A1.gif" do not.
bool isPlaceholderImage(std::string_view address) {
    const size_t slash = address.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view last = address.substr(slash);
    return last == "/avatar-empty.gif" || last == "/a1.gif";
}

std::string avatarFileName(uint32_t number, std::string_view address) {
    std::string name = "gg_" + std::to_string(number) + "_big";
    const size_t dot = address.rfind('.');
    if (dot == std::string_view::npos) return name;
    const std::string_view extension = address.substr(dot);
    // The size includes the dot. For number 42, "x/pic.jpeg" gives ".jpeg", size 5, and the name
    // "gg_42_big.jpeg". "x/pic.png?v=2" gives ".png?v=2", size 8, so the name stays "gg_42_big".
    if (extension.size() < 2 || extension.size() > 6) return name;
    for (char c : extension.substr(1)) {
        // Also catches an address whose last dot lies before a slash: "h.pl/a" gives ".pl/a",
        // which is short enough but holds a "/".
        if (!isAsciiAlnum(c)) return name;
    }
    name += extension;
    return name;
}

std::optional<std::string> gg_download_file(AvatarRetrieval& r, const std::string& folder,
                                            uint32_t number) {
    if (!r.address) return std::nullopt;
    const std::string& address = *r.address;
    gg_debug(GG_DEBUG_FUNCTION, "// gg_download_file() getting %s\n", address.c_str());
    if (isPlaceholderImage(address)) return std::nullopt;

    const std::string prefix = folder.empty() ? std::string() : folder + "\\";
    r.path = prefix + avatarFileName(number, address);
    // The counter makes the name unique within the process, so two downloads for the same account
    // do not write into one file. An example is "gg_42_big.png.0.part".
    const std::string temporary =
        r.path + "." + std::to_string(temporaryCounter.fetch_add(1)) + ".part";
    std::FILE* file = std::fopen(platform::nativePath(temporary).c_str(), "wb");
    if (!file) return std::nullopt;
    const HttpResult result = r.http.get(
        address,
        [file](const char* data, size_t length) {
            // With an item size of 1, fwrite returns the bytes written; a short count makes the
            // sink refuse, and the transfer ends as SinkFailed.
            return std::fwrite(data, 1, length, file) == length;
        },
        r.options.imageLimit);
    // Buffered bytes may reach the disk only here, so a full disk can show up as late as this; the
    // file then must not replace the avatar. Closing also has to come before the rename or removal
    // below, as Windows may refuse both for an open file.
    const bool written = std::fclose(file) == 0;

    bool stored = false;
    if (result.outcome != HttpOutcome::Done) {
        gg_debug(GG_DEBUG_MISC, "// gg_download_file() %s failed: %s\n", address.c_str(),
                 result.error.c_str());
    } else if (result.status != 200) {
        gg_debug(GG_DEBUG_MISC, "// gg_download_file() %s error %d\n", address.c_str(),
                 static_cast<int>(result.status));
    } else if (written) {
        stored =
            platform::replaceFile(platform::nativePath(temporary), platform::nativePath(r.path));
    }
    // The shared exit for a failed transfer, another status, a failed close and a failed rename.
    if (!stored) {
        platform::removeFile(platform::nativePath(temporary));
        return std::nullopt;
    }
    return r.path;
}

std::optional<std::string> gg_get_avatar(uint32_t number, const std::string& folder,
                                         const AvatarOptions& options) {
    if (options.apiHost.empty()) {
        gg_debug(GG_DEBUG_MISC, "// gg_get_avatar() no avatar service for %u\n", number);
        return std::nullopt;
    }
    // Keeps a reference to options, which must stay alive until this function returns.
    AvatarRetrieval r(options);
    if (!r.http.ready()) return std::nullopt;

    const std::string url = avatarDescriptionUrl(options.apiHost, number);
    const HttpResult result = r.http.get(
        url,
        [&r](const char* data, size_t length) {
            // May be called many times, so the parts are appended; the size limit is enforced by
            // the client, not here.
            r.response.append(data, length);
            return true;
        },
        options.descriptionLimit);
    if (result.outcome != HttpOutcome::Done) {
        // A cut or stopped description is not read.
        gg_debug(GG_DEBUG_MISC, "// gg_get_avatar() %s failed: %s\n", url.c_str(),
                 result.error.c_str());
        return std::nullopt;
    }
    gg_debug(GG_DEBUG_TRAFFIC, "// gg_get_avatar() xml: %s\n", r.response.c_str());

    AvatarDescription description = parseAvatarDescription(r.response);
    if (description.error) {
        gg_debug(GG_DEBUG_MISC, "// gg_get_avatar() XML_STATUS_ERROR %s at line %d\n",
                 description.errorText.c_str(), static_cast<int>(description.errorLine));
        return std::nullopt;
    }
    if (!description.bigAvatar) return std::nullopt;
    r.address = std::move(description.bigAvatar);
    return gg_download_file(r, folder, number);
}

}  // namespace plover::avatars
