#include "avatars/avatar_manager.h"

#include <algorithm>
#include <utility>

#include "avatars/retrieval.h"
#include "contacts/notify_list.h"
#include "host/columns.h"
#include "host/host.h"
#include "platform/files.h"

namespace plover::avatars {

namespace {

constexpr uint32_t kNetwork = 10;

}  // namespace

AvatarManager::AvatarManager(const Host& host, AvatarOptions options)
    : host_(host), options_(std::move(options)) {
    options_.cancel = &stop_;
}

std::string AvatarManager::avatarsFolder() const {
    const char* appDir = reinterpret_cast<const char*>(host_.send(HM_GET_APP_DIR));
    const std::string folder = std::string(appDir ? appDir : "") + "avatars";
    const std::string native = platform::nativePath(folder);
    if (!platform::isDirectory(native)) platform::makeDirectory(native);
    return folder;
}

void AvatarManager::storePath(int32_t row, std::string path) const {
    std::replace(path.begin(), path.end(), '\\', '/');
    host_.setText(TABLE_CONTACTS, row, static_cast<int32_t>(contactcol::AVATAR), path);
}

void AvatarManager::downloadAllAvatars() {
    if (stopping()) return;
    const std::string folder = avatarsFolder();
    for (int32_t row = 0; row < host_.contactCount(); ++row) {
        if (stopping()) return;
        if (!isNetworkContact(host_, row)) continue;
        const uint32_t number = parseAccountNumber(host_.contactUid(row));
        if (auto path = gg_get_avatar(number, folder, options_)) storePath(row, std::move(*path));
    }
    if (stopping()) return;
    host_.showInfo(toHost("Avatary zostały pobrane do katalogu Tessera/avatars/."));
}

void AvatarManager::downloadOneAvatar(uint32_t number) {
    if (stopping()) return;
    const std::string folder = avatarsFolder();
    if (auto path = gg_get_avatar(number, folder, options_)) {
        const int32_t row = host_.findContact(kNetwork, std::to_string(number));
        if (row >= 0 && !stopping()) storePath(row, std::move(*path));
    }
    if (stopping()) return;
    host_.showInfo(
        toHost("Avatar (jeśli kontakt go posiada) został pobrany do katalogu Tessera/avatars/."));
}

}  // namespace plover::avatars
