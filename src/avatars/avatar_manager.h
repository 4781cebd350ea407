// The two avatar actions: "Pobierz avatary" downloads the big avatar of every contact of
// the network, "Aktualizuj avatar" that of one contact (shown only in the menus of this
// network's contacts). Each download runs on a worker thread of the copy's Connection,
// started through the host (HostControl::BeginThread); the files go to the host's avatars
// folder (HM_GET_APP_DIR + "avatars") and their paths, with forward slashes, to the
// contacts' avatar column.
//
// Threads: downloads may run at once, each with its own retrieval state; they use only
// host requests and the options copied at construction. A download's stop flag (raised
// when the Connection stops its workers: the end of a login, HM_END) ends its running
// transfer within about a second; a stopped download writes nothing more and shows no
// final message.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "avatars/options.h"
#include "session/feature.h"

class Host;

namespace plover::avatars {

class AvatarDownloads {
  public:
    AvatarDownloads(const Host& host, AvatarOptions options)
        : host_(host), options_(std::move(options)) {}

    // Every network contact's avatar (conference rows and other networks' rows skipped),
    // then "Avatary zostały pobrane do katalogu Tessera/avatars/.".
    void downloadAllAvatars(const std::atomic<bool>& stop) const;
    // One account's avatar, written to its row when the host knows it, then "Avatar (jeśli
    // kontakt go posiada) został pobrany do katalogu Tessera/avatars/." whatever the
    // outcome.
    void downloadOneAvatar(uint32_t number, const std::atomic<bool>& stop) const;

    const AvatarOptions& options() const { return options_; }

  private:
    // The avatars folder, created when missing (a failure shows when a file is opened).
    std::string avatarsFolder() const;
    void storePath(int32_t row, std::string path) const;

    const Host& host_;
    const AvatarOptions options_;
};

class AvatarManager : public Feature {
  public:
    // The options' API host from PLOVER_AVATAR_API when that is set.
    explicit AvatarManager(CopyContext& copy);
    AvatarManager(CopyContext& copy, AvatarOptions options);
    void declare(FeatureRoutes& routes) override;

    const AvatarDownloads& downloads() const { return downloads_; }

  private:
    CopyContext& copy_;
    AvatarDownloads downloads_;
};

}  // namespace plover::avatars
