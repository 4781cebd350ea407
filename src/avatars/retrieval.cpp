#include "avatars/retrieval.h"

#include <atomic>
#include <cstdio>
#include <utility>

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

AvatarPass::AvatarPass(const AvatarOptions& options, std::string folder)
    : options_(options), folder_(std::move(folder)), batch_(options) {}

void AvatarPass::run(const Next& next) {
    batch_.run([this, &next] {
        if (options_.cancel && options_.cancel->load(std::memory_order_acquire)) return false;
        std::optional<Job> job = next();
        if (!job) return false;
        auto r = std::make_shared<AvatarRetrieval>();
        r->number = job->number;
        r->stored = std::move(job->stored);
        gg_get_avatar(std::move(r));
        return true;
    });
}

void AvatarPass::gg_get_avatar(std::shared_ptr<AvatarRetrieval> r) {
    if (options_.apiHost.empty()) {
        gg_debug(GG_DEBUG_MISC, "// gg_get_avatar() no avatar service for %u\n", r->number);
        return;
    }
    std::string url = avatarDescriptionUrl(options_.apiHost, r->number);
    AvatarRetrieval* raw = r.get();
    batch_.add(
        url,
        [raw](const char* data, size_t length) {
            raw->response.append(data, length);
            return true;
        },
        options_.descriptionLimit,
        [this, r = std::move(r), url](const HttpResult& result) {
            descriptionEnded(r, url, result);
        });
}

void AvatarPass::descriptionEnded(const std::shared_ptr<AvatarRetrieval>& r, const std::string& url,
                                  const HttpResult& result) {
    if (result.outcome != HttpOutcome::Done) {
        // A cut or stopped description is not read.
        gg_debug(GG_DEBUG_MISC, "// gg_get_avatar() %s failed: %s\n", url.c_str(),
                 result.error.c_str());
        return;
    }
    gg_debug(GG_DEBUG_TRAFFIC, "// gg_get_avatar() xml: %s\n", r->response.c_str());
    AvatarDescription description = parseAvatarDescription(r->response);
    if (description.error) {
        gg_debug(GG_DEBUG_MISC, "// gg_get_avatar() XML_STATUS_ERROR %s at line %d\n",
                 description.errorText.c_str(), static_cast<int>(description.errorLine));
        return;
    }
    if (!description.bigAvatar) return;
    r->address = std::move(description.bigAvatar);
    gg_download_file(r);
}

void AvatarPass::gg_download_file(const std::shared_ptr<AvatarRetrieval>& r) {
    const std::string& address = *r->address;
    gg_debug(GG_DEBUG_FUNCTION, "// gg_download_file() getting %s\n", address.c_str());
    if (isPlaceholderImage(address)) return;

    const std::string prefix = folder_.empty() ? std::string() : folder_ + "\\";
    r->path = prefix + avatarFileName(r->number, address);
    r->temporary = r->path + "." + std::to_string(temporaryCounter.fetch_add(1)) + ".part";
    r->file = std::fopen(platform::nativePath(r->temporary).c_str(), "wb");
    if (!r->file) {
        gg_debug(GG_DEBUG_MISC, "// gg_download_file() cannot write %s\n", r->temporary.c_str());
        return;
    }
    AvatarRetrieval* raw = r.get();
    batch_.add(
        address,
        [raw](const char* data, size_t length) {
            return std::fwrite(data, 1, length, raw->file) == length;
        },
        options_.imageLimit, [this, r](const HttpResult& result) { imageEnded(r, result); });
}

void AvatarPass::imageEnded(const std::shared_ptr<AvatarRetrieval>& r, const HttpResult& result) {
    const std::string& address = *r->address;
    const bool written = std::fclose(r->file) == 0;
    r->file = nullptr;
    bool stored = false;
    if (result.outcome != HttpOutcome::Done) {
        gg_debug(GG_DEBUG_MISC, "// gg_download_file() %s failed: %s\n", address.c_str(),
                 result.error.c_str());
    } else if (result.status != 200) {
        gg_debug(GG_DEBUG_MISC, "// gg_download_file() %s error %d\n", address.c_str(),
                 static_cast<int>(result.status));
    } else if (!written) {
        gg_debug(GG_DEBUG_MISC, "// gg_download_file() cannot write %s\n", r->temporary.c_str());
    } else {
        stored = platform::replaceFile(platform::nativePath(r->temporary),
                                       platform::nativePath(r->path));
    }
    if (!stored) {
        platform::removeFile(platform::nativePath(r->temporary));
        return;
    }
    if (r->stored && !(options_.cancel && options_.cancel->load(std::memory_order_acquire))) {
        r->stored(r->path);
    }
}

std::optional<std::string> gg_get_avatar(uint32_t number, const std::string& folder,
                                         const AvatarOptions& options) {
    std::optional<std::string> path;
    bool handed = false;
    AvatarPass pass(options, folder);
    pass.run([&]() -> std::optional<AvatarPass::Job> {
        if (handed) return std::nullopt;
        handed = true;
        return AvatarPass::Job{number, [&path](std::string saved) { path = std::move(saved); }};
    });
    return path;
}

}  // namespace plover::avatars
