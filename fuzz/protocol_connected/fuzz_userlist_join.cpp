// The user-list join over a scripted sequence of requests and reply parts, checked against
// a model: parts join only while a request is outstanding, a reply's event carries exactly
// its parts joined (or, past its cap, says that it was dropped), the joined data stays
// within its cap, and nothing leaks.
//
// Script: records of [kind, length low, length high, fill]; kind 0xFF makes a request,
// any other kind is a reply part of type (kind & 7) with `length` data bytes of `fill`
// (the length scaled by 256 when the kind's two top bits are set, so the cap is within
// reach without making every input slow).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/connected.h"
#include "protocol/events.h"
#include "protocol/packets.h"
#include "protocol/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gg_session* s = gg_session_new();
    if (!s) return 0;
    std::string model;
    bool discarding = false;
    std::string body;
    for (size_t at = 0; at + 4 <= size; at += 4) {
        const uint8_t kind = data[at];
        if (kind == 0xFF) {
            s->userlist_blocks = 1;
            continue;
        }
        size_t length = data[at + 1] | (data[at + 2] << 8);
        if ((kind & 0xC0) == 0xC0) length *= 256;
        const uint8_t type = kind & 0x07;
        body.assign(1, static_cast<char>(type));
        body.append(length, static_cast<char>(data[at + 3]));
        if (body.size() > 65535) body.resize(65535);

        const int blocksBefore = s->userlist_blocks.load();
        gg_event* e = gg_event_new();
        if (!e) abort();
        const int r = gg_handle_userlist_reply(s, body.data(), body.size(), e);
        if (r != 0) abort();  // no failure short of memory
        if (blocksBefore > 0) {
            const bool last = type != GG_USERLIST_GET_MORE_REPLY;
            if (!discarding) {
                if (model.size() + body.size() - 1 > GG_USERLIST_REPLY_MAX) {
                    discarding = true;
                    model.clear();
                } else {
                    model.append(body, 1);
                }
            }
            if (last) {
                if (discarding) {
                    if (e->type != GG_EVENT_USERLIST_TOO_LONG || e->event.userlist.reply) abort();
                } else {
                    if (e->type != GG_EVENT_USERLIST) abort();
                    if (e->event.userlist.length != model.size()) abort();
                    if (model.size() &&
                        std::memcmp(e->event.userlist.reply, model.data(), model.size()) != 0) {
                        abort();
                    }
                }
                model.clear();
                discarding = false;
            } else if (e->type != GG_EVENT_NONE) {
                abort();
            }
        } else if (e->type != GG_EVENT_NONE || s->userlist_reply) {
            abort();  // nothing asked for: dropped
        }
        if (s->userlist_reply_length > GG_USERLIST_REPLY_MAX) abort();
        gg_event_free(e);
    }
    gg_free_session(s);
    return 0;
}
