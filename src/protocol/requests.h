// Requests of a logged-in session: own status, messages and conferences, images, the
// watched-contact list, the user list, keep-alive, logging off.
//
// Preconditions shared by every request: a missing session fails with errno 14, a session
// that is not in GG_STATE_CONNECTED with 10057, and nothing is sent in either case. Any
// thread may send; frames of different threads never interleave and each message takes
// its own sequence number.
#pragma once

#include <cstddef>
#include <cstdint>

struct gg_session;

// Longest description sent with a status; longer ones are cut to this many bytes.
inline constexpr size_t GG_STATUS_DESCR_MAXSIZE = 255;

// The bytes of a UTF-8 description that go on the wire: all of it, or the longest prefix
// of whole characters within GG_STATUS_DESCR_MAXSIZE (a split character would make the
// whole description unreadable to peers). The one cut of every description sent: the
// login packet and every status change. 0 for null.
size_t gg_status_descr_length(const char* descr);
// Data bytes of one GG_SEND_MSG image chunk behind its 12-byte head.
inline constexpr size_t GG_IMAGE_CHUNK_SIZE = 1910;
// Longest image file name sent in the first chunk.
inline constexpr size_t GG_IMAGE_FILENAME_MAX = 1024;

// Takes the session's next message sequence number in one indivisible step: the first is
// 0x0174xxxx (low 16 bits random), each later one 768 to 1535 higher.
uint32_t gg_take_seq(gg_session* session);

// GG_NEW_STATUS80 without description; the session's status := status. 0 / -1.
int gg_change_status(gg_session* session, int status);
// GG_NEW_STATUS80 with the description (UTF-8) cut to at most 255 bytes at a character
// boundary; a missing text: 14.
int gg_change_status_descr(gg_session* session, int status, const char* descr);

// GG_SEND_MSG80 to one recipient: the HTML part (UTF-8, its zero counted in html_length),
// the plain part (CP1250, zero counted; null: the HTML part serves) and the rich-text block
// with its three-byte head. Returns 0 and stores the message's sequence number in *seq
// (the GG_EVENT_ACK carries it; seq may be null), or -1 (a missing HTML part: 14).
// Sequence numbers are full u32 values: every value, 0x80000000 and up included, is one.
int gg_send_message_richtext(gg_session* session, uint32_t recipient, const char* html,
                             size_t html_length, const char* plain, size_t plain_length,
                             const void* format, size_t format_length, uint32_t* seq);

// A conference message: one GG_SEND_MSG per participant (class chat, the text with its
// zero, a conference block naming the others in list order), all with one sequence number,
// stored in *seq (may be null); returns 0. A missing text or list, or a count outside
// 1..65535: 22. A failed send stops the loop: -1.
int gg_send_message_confer_richtext(gg_session* session, int count, const uint32_t* uins,
                                    const char* text, uint32_t* seq);
int gg_send_message_confer(gg_session* session, int count, const uint32_t* uins, const char* text,
                           uint32_t* seq);
// A version-8 conference message, formatted as an ordinary one: one GG_SEND_MSG80 per
// participant with the HTML part and the plain part (lengths with their zeros, as for
// gg_send_message_richtext), then in its option section a conference block naming the
// others in list order followed by the rich-text block (with its head; null for none). All
// take one sequence number, stored in *seq (may be null); returns 0. A missing HTML part or
// list, or a count outside 1..65535: 22. A failed send stops the loop: -1.
int gg_send_message_confer80(gg_session* session, int count, const uint32_t* uins, const char* html,
                             size_t html_length, const char* plain, size_t plain_length,
                             const void* format, size_t format_length, uint32_t* seq);

// Asks `recipient` for the image of this size and CRC-32 (GG_SEND_MSG with sequence number
// 0 and an image request block: a 22-byte body) and puts a queue entry with a buffer of
// `size` bytes on the session's image queue for the chunks. A negative size, or one larger
// than the session accepts (its settings' image_accept_max, or without one the image size
// it announced at login, image_size KiB): 22, nothing sent. 0 / -1.
int gg_image_request(gg_session* session, uint32_t recipient, int size, uint32_t crc32);
// The largest image gg_image_request takes, in bytes (0 without a session).
uint32_t gg_image_accept_limit(const gg_session* session);

// The image size a contact announced in its status (KiB, the byte of the status packets),
// noted by the reading thread as statuses arrive. 0 says nothing and is not noted.
void gg_peer_image_size_seen(gg_session* session, uint32_t uin, uint32_t kib);
// The largest image `uin` accepts, in bytes: what it announced, or 255 KiB when it has not
// announced anything to this session.
uint32_t gg_peer_image_limit(gg_session* session, uint32_t uin);
inline constexpr uint32_t GG_PEER_IMAGE_LIMIT_DEFAULT = 255 * 1024;

// Sends the image file at `path` (UTF-8, opened by that name and only when it is a regular
// file) to `recipient` in chunks of at most 1910 data bytes, the first naming the file (the
// part of the path after its last '/' or '\\', in CP1250). Returns 0 and
// stores the sequence number of the last chunk in *seq (may be null), or -1: 14 for a missing path,
// a file that cannot be opened or a size below 1; 22 for a name that is empty or longer than 1024
// bytes, or a file shorter than `size`.
int gg_image_reply(gg_session* session, uint32_t recipient, const char* path, int size,
                   uint32_t crc32, uint32_t* seq);

// The watched-contact list: an empty list (GG_LIST_EMPTY), or parts of at most 400
// entries (uin, type byte) as GG_NOTIFY_FIRST, the final part as GG_NOTIFY_LAST. No list
// or count 0 sends GG_LIST_EMPTY; uins without types: 14.
int gg_notify(gg_session* session);
int gg_notify_ex(gg_session* session, const uint32_t* uins, const char* types, int count);
// One watched contact added (GG_ADD_NOTIFY) or removed (GG_REMOVE_NOTIFY).
int gg_add_notify_ex(gg_session* session, uint32_t uin, char type);
int gg_remove_notify_ex(gg_session* session, uint32_t uin, char type);

// GG_USERLIST_REQUEST80 with the type byte and the data (may be null); one reply block is
// expected from then on.
int gg_userlist_request(gg_session* session, char type, const void* data, size_t length);

// GG_PING.
int gg_ping(gg_session* session);

// Logs off: a not-available status (0x01 or 0x15, friends-only flag aside) is first sent
// as 0x01, then the socket is shut down in both directions (gg_session_cancel), so a
// reader blocked on it returns at once. It is not closed: a reader on another thread may
// still hold its number; the owner's gg_free_session closes it. A missing session is
// ignored.
void gg_logoff(gg_session* session);
