/*
 * Creates events and releases them together with the data they own. The event type decides which
 * members are freed, so code that stores owned data must set the matching type, even when it then
 * reports a failure.
 */
#include "protocol/events.h"

#include <cerrno>
#include <cstdlib>

#include "protocol/errors.h"

gg_event* gg_event_new() {
    // Zero-filling makes the owned pointers null, so an event that was only partly filled can
    // still be released.
    auto* event = static_cast<gg_event*>(std::calloc(1, sizeof(gg_event)));
    if (!event) errno = GG_ERR_NOMEM;
    return event;
}

void gg_pubdir50_free(gg_pubdir50* record) {
    if (!record) return;
    // entries_count must cover only entries whose two pointers are set or null, since both are
    // freed.
    for (int i = 0; i < record->entries_count; ++i) {
        std::free(record->entries[i].field);
        std::free(record->entries[i].value);
    }
    std::free(record->entries);
    std::free(record);
}

void gg_event_free(gg_event* event) {
    if (!event) return;
    auto& e = event->event;
    switch (event->type) {
        case GG_EVENT_MSG:
            std::free(e.msg.message);
            std::free(e.msg.recipients);
            std::free(e.msg.formats);
            break;
        case GG_EVENT_NOTIFY:
            std::free(e.notify);
            break;
        case GG_EVENT_NOTIFY_DESCR:
            std::free(e.notify_descr.notify);
            std::free(e.notify_descr.descr);
            break;
        case GG_EVENT_STATUS:
            std::free(e.status.descr);
            break;
        case GG_EVENT_STATUS_EXT:
            std::free(e.status_ext.descr);
            break;
        case GG_EVENT_STATUS80:
            std::free(e.status80.descr);
            break;
        case GG_EVENT_NOTIFY_EXT:
            if (e.notify_ext) {
                // The list has no count: an entry with uin 0 ends it, so a builder must always
                // write that entry. The test above is needed because the loop reads the first
                // entry at once.
                for (gg_notify_ext_entry* n = e.notify_ext; n->uin; ++n) std::free(n->descr);
            }
            std::free(e.notify_ext);
            break;
        case GG_EVENT_PUBDIR50_SEARCH_REPLY:
        case GG_EVENT_PUBDIR50_READ:
        case GG_EVENT_PUBDIR50_WRITE:
            // Three event types share this record, and a null one is accepted.
            gg_pubdir50_free(e.pubdir50);
            break;
        case GG_EVENT_USERLIST:
            std::free(e.userlist.reply);
            break;
        case GG_EVENT_IMAGE_REPLY:
            std::free(e.image_reply.filename);
            std::free(e.image_reply.image);
            break;
        case GG_EVENT_XML_EVENT:
            std::free(e.xml_event.data);
            break;
        // Types not listed, such as GG_EVENT_ACK and GG_EVENT_PONG, have only the event itself
        // released. A new type that owns memory needs its own case.
        default:
            break;
    }
    std::free(event);
}
