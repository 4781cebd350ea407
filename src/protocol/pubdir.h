// Public-directory replies (GG_PUBDIR50_REPLY) and the gg_pubdir50 record they fill. The
// record itself, and gg_pubdir50_free, are declared with the events (protocol/events.h).
#pragma once

#include <cstddef>

#include "protocol/events.h"

// An empty record of this type (GG_PUBDIR50_WRITE, GG_PUBDIR50_READ, anything else a
// search), or null (errno 12).
gg_pubdir50* gg_pubdir50_new(int type);

// Sets `field` of record number `num` to a copy of `value`: an entry with this number and
// exactly this field name (case-sensitive) gets the new value, otherwise a new entry with
// copies of both is appended. 0, or -1 with the record unchanged (errno 14 for a missing
// argument, 12 out of memory).
int gg_pubdir50_add_n(gg_pubdir50* record, int num, const char* field, const char* value);

// Parses a GG_PUBDIR50_REPLY body: reply type u8, sequence number u32, then pairs of
// zero-ended field and value, a zero byte where a field would start beginning the next
// record; "nextstart" (any case) gives `next` and is no record. On success the event
// becomes GG_EVENT_PUBDIR50_WRITE, _READ or _SEARCH_REPLY and owns the record. -1 (fatal
// to the connected step) with errno 14 for a missing argument, 22 for a body shorter than
// 5 bytes or whose last value lacks its zero byte, 12 out of memory; the event is then
// left as it was.
int gg_pubdir50_handle_reply(gg_event* event, const char* body, size_t length);
