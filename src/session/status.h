// The plug-in's own status changes: changing the status (which starts a login, sends the
// status over the running session or logs off) and setting the description. The top of
// the session layer: it calls the session thread and the disconnection, which call only
// the status model (session/status_model.h) below them.
//
// Threads: change status and set description run on the calling thread (the host's
// thread for messages and actions, the session thread at login and logoff). They send over
// the session under sessionMutex, so the session thread cannot release it meanwhile.
#pragma once

#include <cstdint>

#include "session/status_model.h"

class Connection;

// Changes the plug-in's own status to the low 8 bits of code: offline logs off; any other
// code starts the session thread when there is no session, else is sent to the network.
void changeStatus(Connection& connection, uint32_t code);

// Sets the description (CP1250); null clears it (the column and the network are left as
// they are). A text of any length is kept; the network gets it cut at the last whole
// character within the protocol's limit (gg_status_descr_length). A logged-in session gets the new
// description with the current status, unless `send` is false (a status change follows,
// which carries it: the description never goes out first with the status it replaces).
void setDescription(Connection& connection, const char* description, bool send = true);
