/*
 * Turns the host's contact rows into a map from account number to notify type, announces it on
 * login and carries later contact changes to the session. Each login runs in a fixed order:
 * loginStarting builds a fresh map and clears the leftovers, then loggedIn sends it, replays the
 * queued changes and marks the list announced. Added and removed rows pass through change, which
 * applies them, queues them or drops them depending on that mark and the connection's phase. The
 * map, the mark and the queue share one mutex.
 */
#include "contacts/notify_list.h"

#include <mutex>
#include <vector>

#include "host/action_visibility.h"
#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "protocol/packets.h"
#include "protocol/requests.h"
#include "session/connection.h"

namespace {

// The account number of a network contact row; false for any other row.
bool watchedNumber(const Host& host, int32_t row, uint32_t* number) {
    // The number is written only on success, so callers leave it uninitialised and must not read
    // it after false.
    if (!isNetworkContact(host, row)) return false;
    *number = parseAccountNumber(host.contactUid(row));
    return true;
}

}  // namespace

// The order of the tests is the precedence: a contact both ignored and hidden from gives
// GG_USER_BLOCKED.
uint8_t notifyTypeOfFlags(int32_t flags) {
    const auto bits = static_cast<uint32_t>(flags);
    if (bits & contactcol::FLAG_IGNORED) return GG_USER_BLOCKED;
    if (bits & contactcol::FLAG_HIDDEN_FROM) return GG_USER_OFFLINE;
    return GG_USER_NORMAL;
}

bool isNetworkContact(const Host& host, int32_t row) {
    if (host.contactInt(row, contactcol::NET) != static_cast<int32_t>(NET_GG)) return false;
    const auto flags = static_cast<uint32_t>(host.contactInt(row, contactcol::FLAGS));
    return (flags & contactcol::FLAG_CONFERENCE) == 0;
}

std::map<uint32_t, uint8_t> buildNotifyList(const Host& host) {
    std::map<uint32_t, uint8_t> types;
    for (int32_t row = 0; row < host.contactCount(); ++row) {
        uint32_t number;
        // Skipped rows leave no entry, so a host with only conference rows or other networks
        // yields an empty map.
        if (!watchedNumber(host, row, &number)) continue;
        // Rows mostly come in ascending numbers: with the end as the hint each such one
        // is put in place without a search. A number met again takes the later row's type.
        types.insert_or_assign(types.end(), number,
                               notifyTypeOfFlags(host.contactInt(row, contactcol::FLAGS)));
    }
    return types;
}

int sendNotifyList(gg_session* session, const std::map<uint32_t, uint8_t>& notifyTypes) {
    if (notifyTypes.empty()) return gg_notify(session);
    // Two parallel arrays: index i of both describes the same contact, so they must be filled in
    // step.
    std::vector<uint32_t> numbers;
    std::vector<char> types;
    numbers.reserve(notifyTypes.size());
    types.reserve(notifyTypes.size());
    for (const auto& [number, type] : notifyTypes) {
        numbers.push_back(number);
        types.push_back(static_cast<char>(type));
    }
    return gg_notify_ex(session, numbers.data(), types.data(), static_cast<int>(numbers.size()));
}

void toggleHiddenStatus(const Host& host, uint32_t statusFlags, int32_t row) {
    if (!(statusFlags & GG_STATUS_FRIENDS_MASK)) {
        host.showInfo(
            toHost("Ta opcja działa tylko po włączeniu pokazywania statusu tylko znajomym"));
    }
    const int32_t flags = host.contactInt(row, contactcol::FLAGS);
    // The XOR changes that single bit and keeps the other flags; a second call restores the first
    // state.
    host.setInt(TABLE_CONTACTS, row, contactcol::FLAGS,
                static_cast<int32_t>(static_cast<uint32_t>(flags) ^ contactcol::FLAG_HIDDEN_FROM));
    host.send(HM_CONTACT_REFRESH, static_cast<HostParam>(row));
}

void NotifyListManager::declare(FeatureRoutes& routes) {
    routes.message(HM_CONTACT_ADDED, [this](Connection& c, const HostMessage& m) {
        contactAdded(c, static_cast<int32_t>(m.p1));
        return HostResult(0);
    });
    routes.message(HM_CONTACT_REMOVED, [this](Connection& c, const HostMessage& m) {
        contactRemoved(c, static_cast<int32_t>(m.p1));
        return HostResult(0);
    });
    routes.action(act::HIDE_STATUS, [this](Connection* c, const ActionNotice& notice) {
        if (answerActionShowing(copy_.host(), act::HIDE_STATUS, notice)) return;
        // Past this test the connection is used for its status flags, so a notice without one
        // changes nothing.
        if (notice.code != ActionNotice::CODE_USED || !c) return;
        toggleHiddenStatus(copy_.host(), c->state().statusFlags.load(),
                           static_cast<int32_t>(notice.contact));
    });
}

void NotifyListManager::loginStarting(Connection& connection) {
    // Built before the lock is taken, so the mutex is not held while the host's rows are walked.
    std::map<uint32_t, uint8_t> types = buildNotifyList(connection.host());
    plover::MutexLock lock(mutex_);
    notifyTypes_ = std::move(types);
    announced_ = false;
    pending_.clear();
}

// One lock spans the send, the replay and the mark. A change from another thread therefore either
// is already queued and replayed here, or waits and then finds the list announced; none can slip
// in ahead of the list.
void NotifyListManager::loggedIn(Connection&, gg_session* session) {
    plover::MutexLock lock(mutex_);
    sendNotifyList(session, notifyTypes_);
    // Replayed in arrival order: for number 5 added and then removed, the reverse order would
    // leave 5 in the map.
    for (const Change& c : pending_) apply(*session, c);
    pending_.clear();
    announced_ = true;
}

// The map itself is kept, so notifyTypes still answers with the last list until the next login
// replaces it.
void NotifyListManager::loggedOut(Connection&) {
    plover::MutexLock lock(mutex_);
    announced_ = false;
    pending_.clear();
}

std::map<uint32_t, uint8_t> NotifyListManager::notifyTypes() const {
    plover::MutexLock lock(mutex_);
    return notifyTypes_;
}

void NotifyListManager::apply(gg_session& session, const Change& c) {
    if (c.added) {
        notifyTypes_[c.number] = GG_USER_NORMAL;
        gg_add_notify_ex(&session, c.number, static_cast<char>(GG_USER_NORMAL));
    } else {
        // Erasing a number the map lacks does nothing, yet the withdrawal is still sent.
        notifyTypes_.erase(c.number);
        gg_remove_notify_ex(&session, c.number, static_cast<char>(c.type));
    }
}

void NotifyListManager::change(Connection& connection, const Change& c) {
    plover::MutexLock lock(mutex_);
    if (announced_) {
        // The lambda runs inside this call, with mutex_ still held.
        connection.withLoggedInSession([&](gg_session& session)
                                           REQUIRES(mutex_) { apply(session, c); });
    } else if (connection.phase() == Connection::Phase::LoggingIn) {
        pending_.push_back(c);
    }
}

void NotifyListManager::contactAdded(Connection& connection, int32_t row) {
    uint32_t number;
    if (!watchedNumber(connection.host(), row, &number)) return;
    change(connection, {true, number, GG_USER_NORMAL});
}

// Rows that are no network contacts may be passed too: contactAdded filters them out.
void watchNewContacts(Connection& connection, const std::vector<int32_t>& rows) {
    if (rows.empty()) return;
    for (Feature* feature : connection.features()) {
        if (auto* notifyList = dynamic_cast<NotifyListManager*>(feature)) {
            for (int32_t row : rows) notifyList->contactAdded(connection, row);
        }
    }
}

void NotifyListManager::contactRemoved(Connection& connection, int32_t row) {
    uint32_t number;
    if (!watchedNumber(connection.host(), row, &number)) return;
    // Number and type are both read from the row, so it must still hold the contact's data when
    // this runs.
    const uint8_t type = notifyTypeOfFlags(connection.host().contactInt(row, contactcol::FLAGS));
    change(connection, {false, number, type});
}
