// The Gadu-Gadu version-8 protocol client: plain records and gg_* operations over a
// gg_session.
//
// Rules shared by every operation:
// - Results: a pointer or 0 on success, null or -1 on failure. A failure leaves a code in
//   the calling thread's errno (protocol/errors.h): 12 out of memory, 13 login refused,
//   14 missing argument, 22 invalid argument or unexpected packet, 34 packet length out
//   of range, 10054 the peer closed the connection, 10057 not logged in; socket failures
//   carry the socket layer's Winsock-numbered code.
// - Ownership: every buffer handed out (packets, converted texts, lines) is malloc'ed and
//   belongs to the caller, who frees it. An event owns every buffer it points to and is
//   released with gg_event_free; a session with gg_free_session. Texts passed in are
//   borrowed: an operation copies what it keeps.
// - Parsers of outside bytes take a buffer and its length and never read beyond it.
// - Secrets: the password is kept only until the seed is answered, then wiped and freed;
//   the proxy authorization line is never written to the debug log.
// - Threads: one thread reads a session (gg_watch_fd) while others may send; frames are
//   written whole under the session's write lock.
#pragma once

#include "codecs/codecs.h"
#include "protocol/connected.h"
#include "protocol/dcc_seam.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/events.h"
#include "protocol/framing.h"
#include "protocol/hub.h"
#include "protocol/login.h"
#include "protocol/packets.h"
#include "protocol/pubdir.h"
#include "protocol/recv_msg.h"
#include "protocol/requests.h"
#include "protocol/session.h"
#include "protocol/settings.h"
#include "protocol/socket_helpers.h"
