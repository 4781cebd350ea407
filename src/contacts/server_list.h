// The contact list stored on the network's server: "Na serwer" stores the host's contacts
// there, "Z serwera" fetches the stored list and merges it into the host's contacts, "Usuń
// listę z serwera" stores an empty one. The list travels as the UTF-8 ContactBook text in
// one zlib stream (list_codec.h) inside the user-list request and reply packets.
//
// Threads: the three actions run on the host's thread; onUserListReply and sessionEnded
// run on the session thread. The fetch in progress and its collected bytes are the only
// state; they are under a mutex that is never held while the host or the network is
// called. A fetch belongs to the session it was asked on: a reply that arrives while no
// fetch is in progress is dropped, and so is a fetch when its session ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "contacts/list_codec.h"
#include "platform/thread_annotations.h"
#include "session/feature.h"

class Host;
struct gg_session;

// What one fetched list may bring. A list beyond any of them is refused whole with a
// notice, before anything is written to the host: the host's contacts stay as they were.
struct ServerListLimits {
    size_t bytes = kListLimit;  // compressed bytes collected, and the text they inflate to
    size_t contacts = 50000;
    size_t groups = 50000;
};

class ServerList {
  public:
    // Runs the function with the logged-in session and answers true; answers false without
    // running it when there is no logged-in session.
    using SessionAccess = std::function<bool(const std::function<void(gg_session&)>&)>;

    ServerList(const Host& host, SessionAccess withLoggedInSession, ServerListLimits limits = {});
    ServerList(const ServerList&) = delete;
    ServerList& operator=(const ServerList&) = delete;

    // "Na serwer": the ContactBook text of the host's contacts of network 10, compressed,
    // in one put request; "Kontakty wyeksportowano" once the request is sent (the server's
    // answer is not awaited). A list that does not fit in one packet, no logged-in session
    // or a send that fails: nothing is stored, and the user is told why.
    void exportListToServer();
    // "Z serwera": a get request; the list is imported when its last part arrives. The
    // user is told when it cannot be asked for, when the server has none, when the
    // session ends first and when no last part came within kFetchWaitMs.
    void requestListFromServer();
    // "Usuń listę z serwera": stores the fixed empty stream; "Listę usunięto" once sent,
    // else why not.
    void deleteListFromServer();

    // GG_EVENT_USERLIST: reply type, data (may be null) and its length. Parts of a fetch
    // are collected (at most the limit); the final part (0x06) with data imports the whole
    // list and shows "Kontakty zaimportowano", "Błąd: Niepoprawny format danych", the
    // refusal of a list beyond the limits or the text of the error that stopped it. Put
    // replies change nothing.
    void onUserListReply(uint8_t type, const char* data, size_t length);
    // GG_EVENT_USERLIST_TOO_LONG: the fetched list passed the protocol's join cap and was
    // dropped; a fetch in progress ends and the user is told.
    void onUserListTooLong(uint8_t type);

    // The session the fetch was asked on has ended: its parts are dropped, and the user
    // is told when a fetch was waiting.
    void sessionEnded();
    // A fetch asked for at least kFetchWaitMs before `nowMs` (monotonic) and not answered
    // whole ends, and the user is told.
    void ageFetch(int64_t nowMs);

    // True while a fetch waits for its last part.
    bool fetchInProgress() const;

    // Called with the rows an import created (set before any reply can arrive).
    void setRowsCreated(std::function<void(const std::vector<int32_t>&)> rowsCreated) {
        rowsCreated_ = std::move(rowsCreated);
    }

    // The longest a fetch waits for its last part.
    static constexpr int64_t kFetchWaitMs = 60000;

  private:
    enum class Sent { Yes, NotLoggedIn, Failed };
    // Sends one user-list request.
    Sent request(char type, const void* data, size_t length);
    // The reason a request did not go out, after `what` ("Kontaktów nie wyeksportowano").
    void tellNotSent(const char* what, Sent why);
    void import(const std::string& compressed);
    // No fetch is open any more; its parts and their memory are dropped.
    void endFetch() REQUIRES(mutex_);

    const Host& host_;
    SessionAccess withLoggedInSession_;
    const ServerListLimits limits_;
    std::function<void(const std::vector<int32_t>&)> rowsCreated_;

    mutable plover::Mutex mutex_;
    bool fetching_ GUARDED_BY(mutex_) = false;
    int64_t fetchAskedMs_ GUARDED_BY(mutex_) = 0;
    std::string parts_ GUARDED_BY(mutex_);  // compressed bytes of the fetch so far
};

// The feature: "Na serwer", "Z serwera" and "Usuń listę z serwera", the user-list replies
// of this copy's sessions, and the end of each login (which drops a fetch in progress).
class ServerListManager : public Feature {
  public:
    explicit ServerListManager(CopyContext& copy);
    void declare(FeatureRoutes& routes) override;
    void loginStarting(Connection&) override { list_.sessionEnded(); }
    void loggedOut(Connection&) override { list_.sessionEnded(); }
    void keepAlivePass(Connection&) override;
    void userlistReply(Connection&, uint8_t type, const char* data, size_t length) override {
        list_.onUserListReply(type, data, length);
    }
    void userlistTooLong(Connection&, uint8_t type) override { list_.onUserListTooLong(type); }

    ServerList& list() { return list_; }

  private:
    ServerList list_;
};
