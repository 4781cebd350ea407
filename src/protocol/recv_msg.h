// Incoming messages (GG_RECV_MSG, GG_RECV_MSG80) with their option blocks, and the image
// chunks that reassemble an image asked for with gg_image_request.
//
// Both handlers take the body and its length and read nothing beyond it. Malformed
// messages leave the event as GG_EVENT_NONE and are not fatal; a message a peer sends is
// never allowed to make the session reserve memory of a size the peer chose: image
// buffers are reserved by gg_image_request, within the size this session announced.
#pragma once

#include <cstddef>
#include <cstdint>

struct gg_event;
struct gg_image_queue_entry;
struct gg_session;

// GG_RECV_MSG (0x0a): sender u32, seq u32, time u32, class u32, text ended by a zero byte
// (or a CTCP request: a lone 0x02 running to the end of the body), then option blocks.
// Fills GG_EVENT_MSG, GG_EVENT_IMAGE_REQUEST or GG_EVENT_IMAGE_REPLY, or leaves
// GG_EVENT_NONE. 0, or -1 when out of memory (errno 12; the event is left as it was).
int gg_handle_recv_msg(const char* body, size_t length, gg_event* event, gg_session* session);

// GG_RECV_MSG80 (0x2e): as GG_RECV_MSG, with the offsets of the plain text and of the
// option blocks at 16 and 20 (from the start of the body) and the HTML part from 24.
int gg_handle_recv_msg80(const char* body, size_t length, gg_event* event, gg_session* session);

// Most images the session waits for at once, and most bytes their buffers hold together.
// A peer that announces images without end cannot grow the queue beyond these; each entry
// is bounded by the size the session accepts (gg_image_request).
inline constexpr size_t GG_IMAGE_QUEUE_MAX = 64;
inline constexpr size_t GG_IMAGE_QUEUE_BYTES_MAX = 32 * 1024 * 1024;

// Appends `entry` at the end of the session's image queue. While the queue holds
// GG_IMAGE_QUEUE_MAX entries, or the buffers would hold more than GG_IMAGE_QUEUE_BYTES_MAX
// bytes with the new one, the oldest goes first (released with its buffers).
void gg_image_queue_add(gg_session* session, gg_image_queue_entry* entry);

// Adds one image chunk (an option block of kind GG_MSG_OPTION_IMAGE_REPLY or _REPLY_MORE,
// `length` bytes from its kind byte) to the queue entry of the session with this sender,
// size and CRC-32. When the image is complete the event becomes GG_EVENT_IMAGE_REPLY and
// takes the name and the image from the entry, which leaves the queue. A chunk nobody
// asked for, or a malformed one, changes nothing.
void gg_image_queue_parse(gg_event* event, const char* block, size_t length, gg_session* session,
                          uint32_t sender);
