/*
 * Turns the two avatar menu actions into downloads on a worker thread of the connection. The bulk
 * action walks the contact list and feeds a pass with one job per network contact; the single
 * action fetches one account's avatar. Both copy the options, point the copy's cancel at the
 * worker's stop flag, and write each resulting path to the contact's row through storePath(). The
 * flag is looked at again before the closing message, so a stopped worker ends quietly.
 */
#include "avatars/avatar_manager.h"

#include <algorithm>
#include <utility>

#include "avatars/retrieval.h"
#include "contacts/notify_list.h"
#include "host/action_visibility.h"
#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "platform/files.h"
#include "session/connection.h"

namespace plover::avatars {

namespace {

bool stopped(const std::atomic<bool>& stop) {
    return stop.load(std::memory_order_acquire);
}

}  // namespace

// The name is appended directly, so the host's directory must end in a separator: "C:/App/" gives
// "C:/App/avatars". The native form serves only the file system calls; the caller gets the host's
// form.
std::string AvatarDownloads::avatarsFolder() const {
    const char* appDir = reinterpret_cast<const char*>(host_.send(HM_GET_APP_DIR));
    const std::string folder = std::string(appDir ? appDir : "") + "avatars";
    const std::string native = platform::nativePath(folder);
    if (!platform::isDirectory(native)) platform::makeDirectory(native);
    return folder;
}

void AvatarDownloads::storePath(int32_t row, std::string path) const {
    std::replace(path.begin(), path.end(), '\\', '/');
    host_.setText(TABLE_CONTACTS, row, static_cast<int32_t>(contactcol::AVATAR), path);
}

void AvatarDownloads::downloadAllAvatars(const std::atomic<bool>& stop) const {
    AvatarOptions options = options_;
    options.cancel = &stop;
    const std::string folder = avatarsFolder();
    // The rows are read as the pass asks for more; each avatar is written to its row as
    // its download ends.
    int32_t row = 0;
    AvatarPass pass(options, folder);
    pass.run([&]() -> std::optional<AvatarPass::Job> {
        for (; row < host_.contactCount(); ++row) {
            if (stopped(stop)) return std::nullopt;
            if (!isNetworkContact(host_, row)) continue;
            // Advances row before returning, since the return skips the loop's own increment;
            // without it the next request would yield the same contact again. The job's callback
            // captures current by value because row moves on while the download runs.
            const int32_t current = row++;
            return AvatarPass::Job{
                parseAccountNumber(host_.contactUid(current)),
                [this, current](std::string path) { storePath(current, std::move(path)); }};
        }
        return std::nullopt;
    });
    if (stopped(stop)) return;
    host_.showInfo(toHost("Avatary zostały pobrane do katalogu Tessera/avatars/."));
}

void AvatarDownloads::downloadOneAvatar(uint32_t number, const std::atomic<bool>& stop) const {
    AvatarOptions options = options_;
    options.cancel = &stop;
    const std::string folder = avatarsFolder();
    if (auto path = gg_get_avatar(number, folder, options)) {
        // The row is looked up after the download, not before, so the path goes to where the
        // contact stands now. A negative row means the host does not know the account, and the
        // path is not stored.
        const int32_t row = host_.findContact(NET_GG, std::to_string(number));
        if (row >= 0 && !stopped(stop)) storePath(row, std::move(*path));
    }
    if (stopped(stop)) return;
    host_.showInfo(
        toHost("Avatar (jeśli kontakt go posiada) został pobrany do katalogu Tessera/avatars/."));
}

AvatarManager::AvatarManager(CopyContext& copy)
    : AvatarManager(copy, avatarOptionsFromEnvironment()) {}

AvatarManager::AvatarManager(CopyContext& copy, AvatarOptions options)
    : copy_(copy), downloads_(copy.host(), std::move(options)) {}

void AvatarManager::declare(FeatureRoutes& routes) {
    routes.action(act::AVATARS, [this](Connection* c, const ActionNotice& notice) {
        if (notice.code != ActionNotice::CODE_USED || !c) return;
        c->startWorker(
            [this](const std::atomic<bool>& stop) { downloads_.downloadAllAvatars(stop); });
    });
    routes.action(act::AVATAR_UPDATE, [this](Connection* c, const ActionNotice& notice) {
        // Answered before the connection is tested, because whether the item shows does not depend
        // on having one.
        if (notice.code == ActionNotice::CODE_SHOWING) {
            answerActionShowing(copy_.host(), act::AVATAR_UPDATE, notice);
            return;
        }
        if (notice.code != ActionNotice::CODE_USED || !c) return;
        // The number is read here and captured by value, so the worker needs nothing from the
        // notice, which is only a reference.
        const uint32_t number =
            parseAccountNumber(copy_.host().contactUid(static_cast<int32_t>(notice.contact)));
        c->startWorker([this, number](const std::atomic<bool>& stop) {
            downloads_.downloadOneAvatar(number, stop);
        });
    });
}

}  // namespace plover::avatars
