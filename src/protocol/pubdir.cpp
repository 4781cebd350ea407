/*
 * Turns the body of a directory reply into a gg_pubdir50 record, a flat array of (num, field,
 * value) entries in which num tells the results apart. The parser and gg_pubdir50_add_n share
 * appendEntry and replaceValue, which copy the texts before they touch the record, so a failure
 * leaves it unchanged. The parser walks the body pair by pair and fills a record that stays its
 * own until the whole body has parsed. Then the event takes it over; before that, every error path
 * has to free it.
 */
#include "protocol/pubdir.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "protocol/debug.h"
#include "protocol/errors.h"
#include "protocol/framing.h"
#include "protocol/packets.h"

namespace {

// Copies n bytes and adds the ending zero itself, so the source needs none. Null when malloc
// fails; setting errno is left to the callers.
char* copyText(const char* text, size_t n) {
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (out) {
        std::memcpy(out, text, n);
        out[n] = 0;
    }
    return out;
}

// The entries array grows in powers of two (from 8); its capacity follows from the count,
// so the record needs no field of its own for it.
bool isFull(int count) {
    // True at 0, 8, 16, 32 and so on. With 8 entries, 8 & 7 is 0 and the array must grow to 16;
    // with 12, 12 & 11 is 8 and there is room left. The counts 1, 2 and 4 are powers of two as
    // well, but lie inside the first block of 8. This holds only while appendEntry alone sizes the
    // array.
    return count == 0 || (count >= 8 && (count & (count - 1)) == 0);
}

// Appends (num, copies of field and value). False (errno 12) with the record unchanged.
bool appendEntry(gg_pubdir50* record, int num, const char* field, size_t field_length,
                 const char* value, size_t value_length) {
    // Both copies are made before the array is touched. If either fails, one cleanup path serves,
    // as free accepts null.
    char* field_copy = copyText(field, field_length);
    char* value_copy = field_copy ? copyText(value, value_length) : nullptr;
    bool ok = value_copy != nullptr;
    if (ok && isFull(record->entries_count)) {
        const size_t capacity =
            record->entries_count ? 2 * static_cast<size_t>(record->entries_count) : 8;
        auto* bigger = static_cast<gg_pubdir50_entry*>(
            std::realloc(record->entries, capacity * sizeof(gg_pubdir50_entry)));
        if (bigger) {
            // Stored at once because realloc may already have released the old block.
            record->entries = bigger;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        std::free(field_copy);
        std::free(value_copy);
        errno = GG_ERR_NOMEM;
        return false;
    }
    record->entries[record->entries_count++] = {num, field_copy, value_copy};
    return true;
}

// The new copy is made before the old value is freed, so the entry survives a failed allocation
// and value may even point into the text it replaces.
bool replaceValue(gg_pubdir50_entry& entry, const char* value, size_t value_length) {
    char* copy = copyText(value, value_length);
    if (!copy) {
        errno = GG_ERR_NOMEM;
        return false;
    }
    std::free(entry.value);
    entry.value = copy;
    return true;
}

bool equalsNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
        const char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
        if (ca != cb) return false;
    }
    // Equal only if both texts ended together: "next" against "nextstart" stops at the end of the
    // first and gives false.
    return *a == *b;
}

// The leading decimal digits of a text as a u32, clamped at its largest value.
uint32_t decimal(const char* s) {
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        // Clamping after each digit keeps v below 2^32, so the next multiplication by ten cannot
        // overflow 64 bits. "4294967296" gives 4294967295, and a text without a leading digit
        // gives 0.
        if (v > UINT32_MAX) v = UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

gg_pubdir50* gg_pubdir50_new(int type) {
    // The zeroed memory matters: appendEntry starts from entries_count 0 and a null entries
    // pointer, which realloc treats as a fresh allocation.
    auto* record = static_cast<gg_pubdir50*>(std::calloc(1, sizeof(gg_pubdir50)));
    if (!record) {
        gg_debug(GG_DEBUG_MISC, "// gg_pubdir50_new() out of memory\n");
        errno = GG_ERR_NOMEM;
        return nullptr;
    }
    record->type = type;
    return record;
}

int gg_pubdir50_add_n(gg_pubdir50* record, int num, const char* field, const char* value) {
    if (!record || !field || !value) {
        errno = GG_ERR_MISSING;
        return -1;
    }
    for (int i = 0; i < record->entries_count; ++i) {
        gg_pubdir50_entry& e = record->entries[i];
        if (e.num != num || std::strcmp(e.field, field) != 0) continue;
        if (!replaceValue(e, value, std::strlen(value))) {
            gg_debug(GG_DEBUG_MISC, "// gg_pubdir50_add_n() out of memory\n");
            return -1;
        }
        return 0;
    }
    if (!appendEntry(record, num, field, std::strlen(field), value, std::strlen(value))) {
        gg_debug(GG_DEBUG_MISC, "// gg_pubdir50_add_n() out of memory\n");
        return -1;
    }
    return 0;
}

int gg_pubdir50_handle_reply(gg_event* event, const char* body, size_t length) {
    gg_debug(GG_DEBUG_FUNCTION, "** gg_pubdir50_handle_reply(%p, %p, %d);\n",
             static_cast<void*>(event), static_cast<const void*>(body), static_cast<int>(length));
    if (!event || !body) {
        gg_debug(GG_DEBUG_MISC, "// gg_pubdir50_handle_reply() invalid arguments\n");
        errno = GG_ERR_MISSING;
        return -1;
    }
    if (length < 5) {
        gg_debug(GG_DEBUG_MISC, "// gg_pubdir50_handle_reply() packet too short\n");
        errno = GG_ERR_INVALID;
        return -1;
    }
    const int type = static_cast<unsigned char>(body[0]);
    gg_pubdir50* record = gg_pubdir50_new(type);
    if (!record) {
        gg_debug(GG_DEBUG_MISC, "// gg_pubdir50_handle_reply() unable to allocate reply\n");
        return -1;
    }
    record->seq = gg_get32(body + 1);

    const char* p = body + 5;
    const char* const end = body + length;
    int num = 0;
    // The fields of the current record, by name: a repeated field replaces its value
    // (as gg_pubdir50_add_n does) without a walk over every entry stored before.
    std::unordered_map<std::string_view, int> fields, before;
    try {
        while (p < end) {
            bool advanced = false;
            if (*p == 0) {
                ++num;
                advanced = true;
                ++p;
                // The finished record's names are kept in `before`, because the new record may
                // turn out to hold just the page marker and then has to be undone.
                fields.swap(before);
                fields.clear();
            }
            const char* field = p;
            const char* field_end =
                p < end ? static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)))
                        : nullptr;
            // A missing field end puts value at end, which leaves value_end null too. One test
            // below thus catches a cut field, a cut value and a separator with nothing behind it.
            const char* value = field_end ? field_end + 1 : end;
            const char* value_end = value < end ? static_cast<const char*>(std::memchr(
                                                      value, 0, static_cast<size_t>(end - value)))
                                                : nullptr;
            if (!value_end) {
                gg_debug(GG_DEBUG_MISC, "// gg_pubdir50_handle_reply() premature end of packet\n");
                gg_pubdir50_free(record);
                errno = GG_ERR_INVALID;
                return -1;
            }
            // The view points into body, which outlives both maps, so no name is copied for the
            // lookup.
            const std::string_view name(field, static_cast<size_t>(field_end - field));
            const size_t value_length = static_cast<size_t>(value_end - value);
            if (equalsNoCase(field, "nextstart")) {
                record->next = decimal(value);
                // The page marker sits in a record of its own that is no result.
                if (advanced) {
                    // Takes back the step made by the separator. After results 0 and 1 a separator
                    // makes num 2; the marker sets it back to 1, so count becomes 2. The names of
                    // result 1 return with it, so pairs that follow without a separator still
                    // belong there.
                    --num;
                    fields.swap(before);
                }
            } else if (const auto known = fields.find(name); known != fields.end()) {
                if (!replaceValue(record->entries[known->second], value, value_length)) {
                    gg_debug(GG_DEBUG_MISC, "// gg_pubdir50_add_n() out of memory\n");
                    gg_pubdir50_free(record);
                    return -1;
                }
            } else {
                if (!appendEntry(record, num, field, name.size(), value, value_length)) {
                    gg_debug(GG_DEBUG_MISC, "// gg_pubdir50_add_n() out of memory\n");
                    gg_pubdir50_free(record);
                    return -1;
                }
                // The map holds an index, not a pointer, since a later append may move the array.
                fields.emplace(name, record->entries_count - 1);
            }
            p = value_end + 1;
        }
    } catch (const std::bad_alloc&) {
        gg_debug(GG_DEBUG_MISC, "// gg_pubdir50_handle_reply() out of memory\n");
        gg_pubdir50_free(record);
        errno = GG_ERR_NOMEM;
        return -1;
    }
    // num starts at 0, so the number of records is one more; a body of just the five header bytes
    // has none.
    record->count = length == 5 ? 0 : num + 1;

    switch (type) {
        case GG_PUBDIR50_WRITE:
            event->type = GG_EVENT_PUBDIR50_WRITE;
            break;
        case GG_PUBDIR50_READ:
            event->type = GG_EVENT_PUBDIR50_READ;
            break;
        default:
            event->type = GG_EVENT_PUBDIR50_SEARCH_REPLY;
            break;
    }
    event->event.pubdir50 = record;
    return 0;
}
