// Feeds public-directory reply bodies to gg_pubdir50_handle_reply.
//
// Checks: a body shorter than 5 bytes is refused; an accepted reply's entries are all
// non-null texts whose record numbers lie in 0..count-1 and never decrease, and whose
// texts together fit in the body; a refused one leaves the event untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> body(new char[size ? size : 1]);
    if (size) std::memcpy(body.get(), data, size);
    gg_event* e = gg_event_new();
    if (!e) return 0;
    const int result = gg_pubdir50_handle_reply(e, body.get(), size);
    if (size < 5 && result != -1) std::abort();
    if (result == -1) {
        if (e->type != GG_EVENT_NONE) std::abort();
    } else {
        const gg_pubdir50* r = e->event.pubdir50;
        if (!r || r->count < 0) std::abort();
        size_t text = 0;
        int last = 0;
        for (int i = 0; i < r->entries_count; ++i) {
            const gg_pubdir50_entry& entry = r->entries[i];
            if (!entry.field || !entry.value) std::abort();
            if (entry.num < last || entry.num >= r->count) std::abort();
            last = entry.num;
            text += std::strlen(entry.field) + std::strlen(entry.value) + 2;
        }
        if (text > size) std::abort();
    }
    gg_event_free(e);
    return 0;
}
