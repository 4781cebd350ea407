// The notify list: which of the host's contacts the network watches for us, and as what.
//
// A network contact is a contact row of network 10 that is not a conference row. Its
// account number is column 0 read as the runtime's atoi reads it; its notify type comes
// from its flags: blocked (4) when ignored, "offline" (1) when our status is hidden from
// it, normal (3) otherwise.
//
// Threads: the build and the send run on the session thread before the login counts as
// connected; the added/removed handlers run on the host's thread and act only while
// connected. The list is read and written under its own mutex; the session is used
// through Connection::withLoggedInSession by every thread but its owner.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/thread_annotations.h"
#include "session/feature.h"

class Host;
struct gg_session;

// Notify type of a contact's flags column.
uint8_t notifyTypeOfFlags(int32_t flags);

// True when the row is a network contact (network 10, no conference flag).
bool isNetworkContact(const Host& host, int32_t row);

// The notify types of the host's network contacts (a later row with the same number
// replaces an earlier one).
std::map<uint32_t, uint8_t> buildNotifyList(const Host& host);

// Announces the list on a logged-in session: the empty-list packet when it is empty, else
// the numbers and types in ascending order (the protocol splits them into parts). 0 / -1.
int sendNotifyList(gg_session* session, const std::map<uint32_t, uint8_t>& notifyTypes);

// Rows the plug-in itself created (an import), of which the host tells no plug-in: the
// connection's notify-list manager handles each as HM_CONTACT_ADDED (watched at once while
// logged in, after the list during a login, nothing otherwise).
void watchNewContacts(Connection& connection, const std::vector<int32_t>& rows);

// The contact action "Ukryj status przed nim": flips flag 0x1000 of the row and refreshes
// it; warns first when our status is not limited to friends. Nothing goes to the network
// until the list is next built and sent.
void toggleHiddenStatus(const Host& host, uint32_t statusFlags, int32_t row);

// The notify-list manager: builds the list before each login, announces it right after,
// keeps it up to date while logged in (HM_CONTACT_ADDED, HM_CONTACT_REMOVED) and answers
// the action "Ukryj status przed nim".
class NotifyListManager : public Feature {
  public:
    explicit NotifyListManager(CopyContext& copy) : copy_(copy) {}

    void declare(FeatureRoutes& routes) override;
    void loginStarting(Connection& connection) override;
    void loggedIn(Connection& connection, gg_session* session) override;
    void loggedOut(Connection& connection) override;

    // HM_CONTACT_ADDED: while logged in, a network contact joins the list as normal (3),
    // whatever its flags say, and is announced. During a login the change waits until the
    // list has been announced. Otherwise nothing happens (the next login builds the list).
    void contactAdded(Connection& connection, int32_t row);
    // HM_CONTACT_REMOVED: while logged in, a network contact leaves the list and is
    // withdrawn with the type its flags give; during a login, after the list. Otherwise
    // nothing happens.
    void contactRemoved(Connection& connection, int32_t row);

    // The list as last built or changed: account number -> notify type.
    std::map<uint32_t, uint8_t> notifyTypes() const;

  private:
    struct Change {
        bool added;
        uint32_t number;
        uint8_t type;
    };
    // Applies one change to the list and the logged-in session (mutex_ held).
    void apply(gg_session& session, const Change& change) REQUIRES(mutex_);
    void change(Connection& connection, const Change& change);

    CopyContext& copy_;
    mutable plover::Mutex mutex_;
    std::map<uint32_t, uint8_t> notifyTypes_ GUARDED_BY(mutex_);
    bool announced_ GUARDED_BY(mutex_) = false;       // the list went out on the current session
    std::vector<Change> pending_ GUARDED_BY(mutex_);  // changes made during the login
};
