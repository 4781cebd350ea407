// The seam between the connected state and the file-transfer layer.
//
// The server's transfer-control packets (GG_DCC7_INFO 0x1f, GG_DCC7_NEW 0x20,
// GG_DCC7_ACCEPT 0x21, GG_DCC7_REJECT 0x22, GG_DCC7_ID_REPLY 0x23) belong to the transfer
// layer, which is built above the protocol client. Each session carries its own handler
// (gg_session::dcc8_handler, with dcc8_owner for the handler's use), set by the session's
// owner before it reads the connected state, so two clients in one process never share
// one; the connected-state dispatch checks each packet's minimum length (a shorter one
// yields GG_EVENT_NONE) and hands the body to the handler. Without a handler the packets
// are noted in the debug log and yield GG_EVENT_NONE. GG_DCC7_SYNC (0x24) is only
// ever noted, by the dispatch itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct gg_event;
struct gg_session;

// Handles one transfer-control packet on the session thread: `body` holds `length` bytes
// (at least the packet's minimum), and may fill `event` (GG_EVENT_DCC7_*). Whether a
// transfer is in negotiation (session->dcc8, under session->dcc8_lock) is the handler's
// business. Returns 0, or -1 when the session cannot go on (fatal to the connected step).
using gg_dcc8_packet_handler_t = int (*)(gg_session* session, uint32_t type, const char* body,
                                         size_t length, gg_event* event);

// Smallest body of each transfer-control packet the server sends; 0 for other types.
size_t gg_dcc8_packet_minimum(uint32_t type);
