// The two avatar actions: "Pobierz avatary" downloads the big avatar of every contact of
// the network, "Aktualizuj avatar" that of one contact. Each runs on a thread of its own;
// the files go to the host's avatars folder (HM_GET_APP_DIR + "avatars") and their paths,
// with forward slashes, to the contacts' avatar column.
//
// Threads: both downloads may run at once, on any threads, each with its own retrieval
// state; they use only host requests and the options copied at construction. stop() may
// be called from any thread: running transfers end within about a second, the loops
// end, and a stopped download shows no final message.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "avatars/options.h"

class Host;

namespace plover::avatars {

class AvatarManager {
  public:
    AvatarManager(const Host& host, AvatarOptions options);
    AvatarManager(const AvatarManager&) = delete;
    AvatarManager& operator=(const AvatarManager&) = delete;

    // Every network contact's avatar (conference rows and other networks' rows skipped),
    // then "Avatary zostały pobrane do katalogu Tessera/avatars/.".
    void downloadAllAvatars();
    // One account's avatar, written to its row when the host knows it, then "Avatar (jeśli
    // kontakt go posiada) został pobrany do katalogu Tessera/avatars/." whatever the
    // outcome.
    void downloadOneAvatar(uint32_t number);

    // Stops running downloads and every later one.
    void stop() { stop_.store(true, std::memory_order_release); }
    bool stopping() const { return stop_.load(std::memory_order_acquire); }

    const AvatarOptions& options() const { return options_; }

  private:
    // The avatars folder, created when missing (a failure shows when a file is opened).
    std::string avatarsFolder() const;
    void storePath(int32_t row, std::string path) const;

    const Host& host_;
    AvatarOptions options_;
    std::atomic<bool> stop_{false};
};

}  // namespace plover::avatars
