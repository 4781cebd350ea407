// The status model: host and network status codes, the plug-in's own status changes, the
// description and how the host shows them.
//
// Threads: change status and set description run on the calling thread (the host's
// thread for messages and actions, the session thread at login and logoff). They send over
// the session under sessionMutex, so the session thread cannot release it meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Host;
class Connection;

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

// Changes the plug-in's own status to the low 8 bits of code: offline logs off; any other
// code starts the session thread when there is no session, else is sent to the network.
void changeStatus(Connection& connection, uint32_t code);

// Sets the description (CP1250); null clears it (the column and the network are left as
// they are). A text of any length is kept; the network gets it cut at the last whole
// character within the protocol's limit (gg_status_descr_length). A logged-in session gets the new
// description with the current status.
void setDescription(Connection& connection, const char* description);

// Shows the plug-in's own status in the host: the status button's icon and
// HM_OWN_STATUS_CHANGED with the description (CP1250).
void showStatus(const Host& host, uint32_t code, const std::string& description);
