// Presence packets: status changes of watched contacts and the notify replies that list
// them, in the old 20-byte, the 14-byte, the 18-byte and the version-8 28-byte layouts.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/connected.h"
#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/events.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "protocol/textcopy.h"

namespace {

// Statuses whose 14- and 18-byte entries are followed by a description.
bool carriesDescription(uint32_t status) {
    switch (status) {
        case GG_STATUS_AVAIL_DESCR:
        case GG_STATUS_BUSY_DESCR:
        case GG_STATUS_NOT_AVAIL_DESCR:
        case GG_STATUS_INVISIBLE_DESCR:
        case GG_STATUS_FFC_DESCR:
        case GG_STATUS_DND_DESCR:
            return true;
        default:
            return false;
    }
}

// The client-version flags carried in the top bits of the uin word of the 14- and
// 18-byte layouts; bit 29 only in the 18-byte one.
uint32_t versionFlags(uint32_t word, bool with_bit29) {
    uint32_t flags = 0;
    if (word & 0x40000000) flags |= 0x40000000;
    if (word & 0x08000000) flags |= 0x04000000;
    if (with_bit29 && (word & 0x20000000)) flags |= 0x20000000;
    return flags;
}

// The fixed part of each layout.
size_t fixedSize(uint32_t type) {
    switch (type) {
        case GG_STATUS14:
        case GG_NOTIFY_REPLY14:
            return 14;
        case GG_STATUS18:
        case GG_NOTIFY_REPLY18:
            return 18;
        default:
            return 28;
    }
}

// A growing notify-ext array, always ended by an entry with uin 0.
struct NotifyExtList {
    gg_notify_ext_entry* items = nullptr;
    size_t count = 0;  // filled entries, the ending entry not counted

    bool start() {
        items = static_cast<gg_notify_ext_entry*>(std::calloc(1, sizeof(gg_notify_ext_entry)));
        return items != nullptr;
    }
    // Appends an entry (taking its description) and a new ending entry behind it.
    bool add(const gg_notify_ext_entry& entry) {
        auto* bigger = static_cast<gg_notify_ext_entry*>(
            std::realloc(items, (count + 2) * sizeof(gg_notify_ext_entry)));
        if (!bigger) return false;
        items = bigger;
        items[count++] = entry;
        std::memset(&items[count], 0, sizeof(gg_notify_ext_entry));
        return true;
    }
    void release() {
        for (size_t i = 0; i < count; ++i) std::free(items[i].descr);
        std::free(items);
        items = nullptr;
        count = 0;
    }
};

}  // namespace

int gg_handle_status(const char* body, size_t length, gg_event* event) {
    if (length < 8) return 0;
    char* descr = nullptr;
    if (length > 8 && !(descr = gg_copy_text(body + 8, length - 8))) return -1;
    event->type = GG_EVENT_STATUS;
    event->event.status.uin = gg_get32(body);
    event->event.status.status = gg_get32(body + 4);
    event->event.status.descr = descr;
    return 0;
}

int gg_handle_status_ext(uint32_t type, const char* body, size_t length, gg_event* event) {
    const size_t fixed = fixedSize(type);
    if (length < fixed) return 0;
    const uint32_t word = gg_get32(body);
    char* descr = nullptr;
    uint32_t time = 0;
    if (length > fixed) {
        if (!(descr = gg_copy_text(body + fixed, length - fixed))) return -1;
        // A zero byte five from the end separates the description from a time stamp.
        if (length - fixed > 4 && body[length - 5] == 0) time = gg_get32(body + length - 4);
    }
    if (type == GG_STATUS80) {
        auto& s = event->event.status80;
        event->type = GG_EVENT_STATUS80;
        s.uin = word;
        s.status = gg_get32(body + 4);
        s.remote_ip = gg_get_ip(body + 12);
        s.remote_port = gg_get16(body + 16);
        s.image_size = static_cast<unsigned char>(body[18]);
        s.descr = descr;
        s.time = time;
        return 0;
    }
    auto& s = event->event.status_ext;
    event->type = GG_EVENT_STATUS_EXT;
    s.uin = word & 0x00ffffff;
    s.status = static_cast<unsigned char>(body[4]);
    s.remote_ip = gg_get_ip(body + 5);
    s.remote_port = gg_get16(body + 9);
    s.version = static_cast<unsigned char>(body[11]) | versionFlags(word, type == GG_STATUS18);
    s.image_size = static_cast<unsigned char>(body[12]);
    s.descr = descr;
    s.time = time;
    return 0;
}

int gg_handle_notify_reply(const char* body, size_t length, gg_event* event) {
    constexpr size_t kEntry = sizeof(gg_notify_reply);
    if (length < kEntry) {
        gg_debug(GG_DEBUG_MISC, "// gg_watch_fd_connected() incomplete packet\n");
        errno = GG_ERR_INVALID;
        return -1;
    }
    const uint32_t first_status = gg_get32(body + 4);
    if (first_status == GG_STATUS_AVAIL_DESCR || first_status == GG_STATUS_BUSY_DESCR ||
        first_status == GG_STATUS_NOT_AVAIL_DESCR) {
        auto* list = static_cast<gg_notify_reply*>(std::calloc(2, kEntry));
        char* descr = list ? gg_copy_text(body + kEntry, length - kEntry) : nullptr;
        if (!descr) {
            std::free(list);
            errno = GG_ERR_NOMEM;
            return -1;
        }
        std::memcpy(&list[0], body, kEntry);
        event->type = GG_EVENT_NOTIFY_DESCR;
        event->event.notify_descr.notify = list;
        event->event.notify_descr.descr = descr;
        return 0;
    }
    const size_t count = length / kEntry;
    auto* list = static_cast<gg_notify_reply*>(std::calloc(count + 1, kEntry));
    if (!list) {
        errno = GG_ERR_NOMEM;
        return -1;
    }
    // An entry with uin 0 would end the array early and hide the entries behind it from
    // whoever walks it: such an entry is skipped.
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        if (gg_get32(body + i * kEntry) == 0) continue;
        std::memcpy(&list[kept++], body + i * kEntry, kEntry);
    }
    event->type = GG_EVENT_NOTIFY;
    event->event.notify = list;
    return 0;
}

int gg_handle_notify_ext(uint32_t type, const char* body, size_t length, gg_event* event) {
    const size_t entry = fixedSize(type);
    NotifyExtList list;
    if (!list.start()) {
        gg_debug(GG_DEBUG_MISC, "// gg_watch_fd_connected() not enough memory for notify data\n");
        errno = GG_ERR_NOMEM;
        return -1;
    }
    const char* p = body;
    size_t left = length;
    while (left >= entry) {
        gg_notify_ext_entry n{};
        const uint32_t word = gg_get32(p);
        if (type == GG_NOTIFY_REPLY80) {
            n.uin = word;
            n.status = gg_get32(p + 4);
            n.remote_ip = gg_get_ip(p + 12);
            n.remote_port = gg_get16(p + 16);
            n.image_size = static_cast<unsigned char>(p[18]);
        } else {
            n.uin = word & 0x00ffffff;
            n.status = static_cast<unsigned char>(p[4]);
            n.remote_ip = gg_get_ip(p + 5);
            n.remote_port = gg_get16(p + 9);
            n.version = static_cast<unsigned char>(p[11]);
            if (type == GG_NOTIFY_REPLY14) n.version |= versionFlags(word, false);
            n.image_size = static_cast<unsigned char>(p[12]);
        }

        // Where the description sits, if the entry has one: its length field and text.
        size_t text_at = 0, text_length = 0;
        bool has_descr = false;
        bool fits = true;
        if (type == GG_NOTIFY_REPLY80) {
            text_length = gg_get32(p + 24);
            text_at = entry;
            has_descr = text_length != 0;
            fits = text_length <= left - entry;
        } else if (carriesDescription(n.status)) {
            has_descr = true;
            text_at = entry + 1;
            fits = left > entry;
            if (fits) {
                text_length = static_cast<unsigned char>(p[entry]);
                fits = text_length <= left - text_at;
            }
        }
        const bool last = has_descr && !fits;
        if (has_descr && fits && !(n.descr = gg_copy_text(p + text_at, text_length))) {
            list.release();
            gg_debug(GG_DEBUG_MISC,
                     "// gg_watch_fd_connected() not enough memory for notify data\n");
            errno = GG_ERR_NOMEM;
            return -1;
        }
        // An entry with uin 0 would end the array early (and hide the entries behind it
        // from whoever walks it): such an entry is skipped.
        if (n.uin == 0) {
            std::free(n.descr);
        } else if (!list.add(n)) {
            std::free(n.descr);
            list.release();
            gg_debug(GG_DEBUG_MISC,
                     "// gg_watch_fd_connected() not enough memory for notify data\n");
            errno = GG_ERR_NOMEM;
            return -1;
        }
        if (last) break;
        const size_t used = has_descr ? text_at + text_length : entry;
        p += used;
        left -= used;
    }
    event->type = GG_EVENT_NOTIFY_EXT;
    event->event.notify_ext = list.items;
    return 0;
}
