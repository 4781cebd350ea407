// The notify list: which of the host's contacts the network watches for us, and as what.
//
// A network contact is a contact row of network 10 that is not a conference row. Its
// account number is column 0 read as the runtime's atoi reads it; its notify type comes
// from its flags: blocked (4) when ignored, "offline" (1) when our status is hidden from
// it, normal (3) otherwise.
//
// Threads: the build and the send run on the session thread before `connected` is set;
// the added/removed handlers run on the host's thread and act only while `connected` is
// set. notifyTypes is read and written under notifyMutex; the session is used under
// sessionMutex by every thread but its owner.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

class Host;
struct SessionState;
struct gg_session;

// Account number of a contact identifier: leading blanks skipped, an optional sign, then
// decimal digits up to the first other character; no digits give 0.
uint32_t parseAccountNumber(std::string_view text);

// Notify type of a contact's flags column.
uint8_t notifyTypeOfFlags(int32_t flags);

// True when the row is a network contact (network 10, no conference flag).
bool isNetworkContact(const Host& host, int32_t row);

// Rebuilds state.notifyTypes from the host's contact rows (a later row with the same
// number replaces an earlier one).
void buildNotifyList(SessionState& state);

// Announces the list on a logged-in session: the empty-list packet when it is empty, else
// the numbers and types in ascending order (the protocol splits them into parts). 0 / -1.
int sendNotifyList(gg_session* session, const std::map<uint32_t, uint8_t>& notifyTypes);

// HM_CONTACT_ADDED: while logged in, a network contact joins the list as normal (3),
// whatever its flags say, and is announced. Otherwise nothing happens.
void notifyContactAdded(SessionState& state, int32_t row);

// HM_CONTACT_REMOVED: while logged in, a network contact leaves the list and is withdrawn
// with the type its flags give. Otherwise nothing happens.
void notifyContactRemoved(SessionState& state, int32_t row);

// The contact action "Ukryj status przed nim": flips flag 0x1000 of the row and refreshes
// it; warns first when our status is not limited to friends. Nothing goes to the network
// until the list is next built and sent.
void toggleHiddenStatus(const Host& host, uint32_t statusFlags, int32_t row);
