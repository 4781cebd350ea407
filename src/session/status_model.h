// The status model: host and network status codes and their mapping, the plug-in's own
// status word, the description label, and how the host shows the plug-in's own status.
// The bottom of the session layer: it calls nothing above it (the status changes, the
// session thread, the keep-alive thread and the dispatch all use it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Host;
struct SessionState;
struct gg_session;

// The description label is cut to this many characters (then "..." follows).
inline constexpr size_t kDescriptionLabelLimit = 16;

// The network status word of an own host status code, without the friends-only flag:
// the form without or with description. 0 for a code without an entry.
uint32_t ownNetworkStatus(uint32_t hostCode, bool withDescription);

// The status word sent at login: codes without an entry log in as online; the friends-only
// flags are OR-ed in.
uint32_t loginNetworkStatus(uint32_t hostCode, bool withDescription, uint32_t statusFlags);

// The host code of a contact's network status word (its low byte). A value outside the
// table gives ST_OFFLINE; when host is given, it is also logged ("Invalid status code").
uint32_t contactHostStatus(uint32_t networkStatus, const Host* host = nullptr);

// The description action's label: "Opis", then ": " and the text when it is not empty,
// cut to 16 characters followed by "..." when longer.
std::string descriptionLabel(std::string_view description);

// Sends `hostCode` with the state's current description over a logged-in session (the
// caller holds sessionMutex, or owns the session). Codes without a network form send
// nothing.
void sendOwnStatus(const SessionState& state, gg_session* session, uint32_t hostCode);

// Shows the plug-in's own status in the host: the status button's icon and
// HM_OWN_STATUS_CHANGED with the description (CP1250).
void showStatus(const Host& host, uint32_t code, const std::string& description);
