// The user-list join over a scripted sequence of requests and reply parts, checked against
// a model: parts join only while a request is outstanding, a reply's event carries exactly
// its parts joined (or, past its cap, says that it was dropped), the joined data stays
// within its cap, and nothing leaks.
//
// Script: records of [kind, length low, length high, fill]; kind 0xFF makes a request,
// any other kind is a reply part of type (kind & 7) with `length` data bytes (the length
// scaled by 256 when the kind's two top bits are set, so the cap is within reach without
// making every input slow; a body holds at most 65534 data bytes). A part's data is a
// slice of one fixed pattern starting at `fill`, so neither the parts nor the model copy
// what the join copies: the model keeps the slices. The session's cap is lowered to 64
// KiB, the same logic as at its 16 MiB (whose value the unit tests hold) within reach of
// two parts, and without a 16 MiB buffer per input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/connected.h"
#include "protocol/events.h"
#include "protocol/packets.h"
#include "protocol/session.h"

namespace {

constexpr size_t kMaxData = 65534;  // a body of 65535 bytes: the type byte and its data
constexpr size_t kCap = size_t{64} << 10;

// The pattern with room for a type byte before each slice: slice f starts at 1 + f.
const char* pattern() {
    static const std::vector<char> bytes = [] {
        std::vector<char> b(1 + 255 + kMaxData);
        uint32_t x = 1;
        for (char& c : b) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        return b;
    }();
    return bytes.data();
}

struct Slice {
    size_t offset, length;
};

// The joined reply is the model's slices of the pattern, one after the other.
bool sameAsModel(const char* reply, size_t length, const std::vector<Slice>& model) {
    size_t at = 0;
    for (const Slice& s : model) {
        if (s.length > length - at || std::memcmp(reply + at, pattern() + s.offset, s.length) != 0)
            return false;
        at += s.length;
    }
    return at == length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gg_session* s = gg_session_new();
    if (!s) return 0;
    s->userlist_reply_max = kCap;
    static std::vector<Slice> model;
    model.clear();
    size_t modelLength = 0;
    bool discarding = false;
    // A body is built in place of the byte before its slice, and put back afterwards.
    char* bytes = const_cast<char*>(pattern());
    for (size_t at = 0; at + 4 <= size; at += 4) {
        const uint8_t kind = data[at];
        if (kind == 0xFF) {
            s->userlist_blocks = 1;
            continue;
        }
        size_t length = data[at + 1] | (data[at + 2] << 8);
        if ((kind & 0xC0) == 0xC0) length *= 256;
        if (length > kMaxData) length = kMaxData;
        const uint8_t type = kind & 0x07;
        const size_t offset = 1 + data[at + 3];
        char* body = bytes + offset - 1;
        const char saved = *body;
        *body = static_cast<char>(type);

        const int blocksBefore = s->userlist_blocks.load();
        gg_event* e = gg_event_new();
        if (!e) abort();
        const int r = gg_handle_userlist_reply(s, body, 1 + length, e);
        *body = saved;
        if (r != 0) abort();  // no failure short of memory
        if (blocksBefore > 0) {
            const bool last = type != GG_USERLIST_GET_MORE_REPLY;
            if (!discarding && length > 0) {
                if (modelLength + length > kCap) {
                    discarding = true;
                    model.clear();
                    modelLength = 0;
                } else {
                    model.push_back({offset, length});
                    modelLength += length;
                }
            }
            if (last) {
                if (discarding) {
                    if (e->type != GG_EVENT_USERLIST_TOO_LONG || e->event.userlist.reply) abort();
                } else {
                    if (e->type != GG_EVENT_USERLIST) abort();
                    if (e->event.userlist.length != modelLength) abort();
                    if (!sameAsModel(e->event.userlist.reply, modelLength, model)) abort();
                }
                model.clear();
                modelLength = 0;
                discarding = false;
            } else if (e->type != GG_EVENT_NONE) {
                abort();
            }
        } else if (e->type != GG_EVENT_NONE || s->userlist_reply) {
            abort();  // nothing asked for: dropped
        }
        if (s->userlist_reply_length > kCap || s->userlist_reply_capacity > kCap + 1) abort();
        gg_event_free(e);
    }
    gg_free_session(s);
    return 0;
}
