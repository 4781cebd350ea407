// The connected state: every server packet of a logged-in session turned into its event.
//
// gg_watch_fd_connected (protocol/login.h) reads one packet and hands its body to
// gg_handle_packet. Every handler here takes the body and its length and needs no socket,
// so tests and fuzz targets feed bytes to them directly. No handler reads beyond `length`,
// whatever the length fields inside the body claim, and none relies on the zero byte
// gg_recv_packet keeps after a body. A packet too short for its type yields GG_EVENT_NONE
// unless noted otherwise; the session goes on.
#pragma once

#include <cstddef>
#include <cstdint>

struct gg_event;
struct gg_session;

// Dispatches one packet body by its type and fills `event` (zero-filled, GG_EVENT_NONE).
// Returns 0, or -1 when the session cannot go on: a GG_NOTIFY_REPLY shorter than 20 bytes
// (errno 22), a public-directory reply that is rejected, a transfer packet its handler
// rejects, a message or list that could not be built for lack of memory (errno 12). On -1
// the event may hold owned data: the caller releases it with gg_event_free.
int gg_handle_packet(gg_session* session, uint32_t type, const char* body, size_t length,
                     gg_event* event);

// The handlers behind the dispatch, each for the packet types named.

// GG_STATUS (0x02): GG_EVENT_STATUS.
int gg_handle_status(const char* body, size_t length, gg_event* event);
// GG_STATUS14 (0x0f), GG_STATUS18 (0x17): GG_EVENT_STATUS_EXT; GG_STATUS80 (0x36):
// GG_EVENT_STATUS80.
int gg_handle_status_ext(uint32_t type, const char* body, size_t length, gg_event* event);
// GG_NOTIFY_REPLY (0x0c): GG_EVENT_NOTIFY or GG_EVENT_NOTIFY_DESCR; shorter than 20 bytes
// is fatal (errno 22).
int gg_handle_notify_reply(const char* body, size_t length, gg_event* event);
// GG_NOTIFY_REPLY14 (0x11), GG_NOTIFY_REPLY18 (0x18), GG_NOTIFY_REPLY80 (0x37):
// GG_EVENT_NOTIFY_EXT, also for an empty list.
int gg_handle_notify_ext(uint32_t type, const char* body, size_t length, gg_event* event);
// GG_USERLIST_REPLY (0x10), GG_USERLIST_REPLY80 (0x30): joins the parts of a reply in the
// session and yields GG_EVENT_USERLIST once the reply is complete.
int gg_handle_userlist_reply(gg_session* session, const char* body, size_t length, gg_event* event);
