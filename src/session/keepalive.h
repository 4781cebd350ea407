// The keep-alive thread and the disconnection.
//
// The keep-alive thread waits on its stop event and its own message queue in 5000 ms
// steps, handles queued messages at once, sends GG_PING after every 13 waits that timed
// out, and runs the ageing of unacknowledged messages after each wait. Waits run on the
// platform's injectable clock; none runs past the moment the silence limit is reached.
#pragma once

#include <cstdint>

#include "platform/stdcall.h"

class Connection;
struct gg_session;

inline constexpr uint32_t kKeepAliveWaitMs = 5000;
// Timed-out waits per keep-alive packet: the counter runs 0..12 and the ping goes out
// when a wait times out with the counter at 12.
inline constexpr uint32_t kWaitsPerPing = 13;

// Thread procedure; the argument is the Connection. Ends when pingStopEvent is signalled,
// a keep-alive packet cannot be sent, or the server has been silent for the Connection's
// silence limit (then it shuts the connection down, with a notice, and the session thread
// ends the login as a lost one); clears pingThread and pingStopEvent itself.
uint32_t PLOVER_STDCALL keepAliveThread(void* connection);

// Ends a login from any thread: stops the keep-alive thread, logs off and withdraws the
// session (the session thread, which owns it, releases it once its read has ended), tells
// the features it is gone, shows offline the contacts whose presence this copy showed
// (Connection::shownPresence) and the plug-in itself, and leaves the connected phase.
void disconnect(Connection& connection);

// Shows offline the contacts whose presence this copy showed since the last call (taking
// them from Connection::shownPresence), then refreshes the list.
void showContactsOffline(Connection& connection);

// Logging off from any thread: a not-available status (0x01 or 0x15, friends-only flag
// aside) is first sent as 0x01, then the socket is shut down in both directions, which
// ends a read blocked in the owner's thread. The socket stays open until the owner
// releases the session (gg_free_session), so no other thread can ever see its number
// reused.
void logOffSession(gg_session* session);
