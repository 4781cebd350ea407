/*
 * Routes each protocol event through a table to one handler, then frees it. Presence events are
 * turned into host messages here, while messages, acknowledgements, user lists, images and
 * transfers fan out to the connection's features in list order. The server's disconnection notice
 * sets flags in the DispatchContext that the caller passes in. The remaining functions build host
 * message structs on the stack, and those structs borrow their strings from the arguments.
 * Handlers run inside dispatchEvent, so what they receive from the event is valid only until they
 * return.
 */
#include "session/dispatch.h"

#include <cstdlib>
#include <memory>

#include "codecs/codecs.h"
#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "session/connection.h"
#include "session/feature.h"
#include "session/status_model.h"

namespace {

using Handler = void (*)(Connection&, DispatchContext&, const gg_event&);

// Hands an event to every feature.
template <class Call>
void toFeatures(Connection& connection, Call call) {
    for (Feature* feature : connection.features()) call(*feature);
}

std::string decimal(uint32_t number) {
    return std::to_string(number);
}

// A row for a number the host does not know: created, shown as "not in list", named "".
int32_t addUnknownContact(const Host& host, uint32_t uin) {
    // Kept in a named local because the message carries only a pointer to its characters, which
    // must live through the send.
    const std::string id = decimal(uin);
    const auto row = static_cast<int32_t>(
        host.send(HM_ADD_CONTACT, NET_GG, reinterpret_cast<HostParam>(id.c_str())));
    // Uses the row just answered by the host, so the contact has to be added before its status and
    // name can be set.
    setContactStatus(host, row, ST_NOT_IN_LIST, nullptr);
    host.setText(TABLE_CONTACTS, row, contactcol::DISPLAY, "");
    return row;
}

// One contact's presence. `single`: a status event of its own (the row is refreshed and
// its activity noted), else an entry of a presence list.
void contactPresence(Connection& connection, uint32_t uin, uint32_t networkStatus, const char* utf8,
                     bool single) {
    const Host& host = connection.host();
    // Noted before the row shows it: going offline clears it.
    const uint64_t takes = connection.shownPresence.add(uin);
    // The host is searched by the decimal text of the number, the same form addUnknownContact
    // registers, so a later event for that number can match the row.
    const int32_t row = host.findContact(NET_GG, decimal(uin));
    // Only a negative answer means "not found"; row 0 is a valid row.
    if (row < 0) {
        // The reported status and description are not applied on this path: the new row shows only
        // "not in list".
        const int32_t created = addUnknownContact(host, uin);
        if (single) host.send(HM_CONTACT_REFRESH, static_cast<HostParam>(created));
        return;
    }
    const uint32_t code = contactHostStatus(networkStatus, &host);
    // The row gets the description converted by toHost, while the forwarded record gets the
    // original UTF-8. Without a description nothing is forwarded and the row's text is set to an
    // empty string.
    if (utf8) {
        const std::string text = toHost(utf8);
        setContactStatus(host, row, code, text.c_str());
        forwardStatus(host, row, code, utf8);
    } else {
        setContactStatus(host, row, code, "");
    }
    // Going offline cleared the rows meanwhile, perhaps before this one showed: offline again.
    if (connection.shownPresence.takenSince(takes)) setContactStatus(host, row, ST_OFFLINE, "");
    // Entries of a list skip these per-row messages, because onNotifyList sends one refresh for
    // the whole list after its last entry.
    if (single) {
        host.send(HM_CONTACT_REFRESH, static_cast<HostParam>(row));
        host.send(HM_CONTACT_ACTIVITY, static_cast<HostParam>(row));
    }
}

void onMessage(Connection& c, DispatchContext&, const gg_event& e) {
    // A count of 0 means a one-to-one message; 1 or more means a conference, so a feature gets one
    // of the two calls for an event, not both.
    if (e.event.msg.recipients_count > 0) {
        toFeatures(c, [&](Feature& f) { f.conferenceMessage(c, e.event.msg); });
    } else {
        toFeatures(c, [&](Feature& f) { f.message(c, e.event.msg); });
    }
}

void onAck(Connection& c, DispatchContext&, const gg_event& e) {
    toFeatures(c, [&](Feature& f) { f.acknowledged(c, e.event.ack); });
}

void onServerDisconnect(Connection& c, DispatchContext& context, const gg_event&) {
    const Host& host = c.host();
    // The flag is only ever raised here, so a setting of 0 leaves an earlier true value in place.
    if (host.pluginInt(col::DONT_CONNECT_IF_SERVER_DISCONNECTS) != 0) context.dontReconnect = true;
    // offlineRequested is left as it is: clear while logged in, and set only by the user
    // going offline, which must never be followed by a reconnection.
    host.notify(toHost("Zostałeś rozłączony przez serwer"), icon::BUTTON);
    context.lossTold = true;
}

void onStatus80(Connection& c, DispatchContext&, const gg_event& e) {
    const gg_event_status80& s = e.event.status80;
    contactPresence(c, s.uin, s.status, s.descr, true);
}

void onNotifyList(Connection& c, DispatchContext&, const gg_event& e) {
    // The array ends at an entry whose uin is 0, and a null array is an empty list. With uins 5,
    // 7, 0 contactPresence runs twice, and the refresh below is sent once; it is sent for an empty
    // list too.
    for (const gg_notify_ext_entry* n = e.event.notify_ext; n && n->uin != 0; ++n) {
        contactPresence(c, n->uin, n->status, n->descr, false);
    }
    c.host().send(HM_CONTACTS_REFRESH);
}

void onUserlist(Connection& c, DispatchContext&, const gg_event& e) {
    const gg_event_userlist& u = e.event.userlist;
    toFeatures(c, [&](Feature& f) { f.userlistReply(c, u.type, u.reply, u.length); });
}

void onUnreadableMessage(Connection& c, DispatchContext&, const gg_event& e) {
    // Only the sender's number is passed on, as the event carries no text to show.
    toFeatures(c, [&](Feature& f) { f.unreadableMessage(c, e.event.msg_unreadable.sender); });
}

void onUserlistTooLong(Connection& c, DispatchContext&, const gg_event& e) {
    toFeatures(c, [&](Feature& f) { f.userlistTooLong(c, e.event.userlist.type); });
}

void onImageRequest(Connection& c, DispatchContext&, const gg_event& e) {
    toFeatures(c, [&](Feature& f) { f.imageRequest(c, e.event.image_request); });
}

void onImageReply(Connection& c, DispatchContext&, const gg_event& e) {
    toFeatures(c, [&](Feature& f) { f.imageReply(c, e.event.image_reply); });
}

void onTransferOffered(Connection& c, DispatchContext&, const gg_event& e) {
    toFeatures(c, [&](Feature& f) { f.transferOffered(c, e.event.dcc7_new); });
}

void onTransferAccepted(Connection& c, DispatchContext&, const gg_event& e) {
    toFeatures(c, [&](Feature& f) { f.transferAccepted(c, e.event.dcc7_accept); });
}

void onTransferRejected(Connection& c, DispatchContext&, const gg_event& e) {
    // A rejection hands over just the reason code, unlike the offer and acceptance, which pass the
    // transfer itself.
    toFeatures(c, [&](Feature& f) { f.transferRejected(c, e.event.dcc7_reject.reason); });
}

void onTransferConnected(Connection& c, DispatchContext&, const gg_event& e) {
    toFeatures(c, [&](Feature& f) { f.transferConnected(c, e.event.dcc7_connected); });
}

// Pairs an event type with its handler. All handlers share one signature so that the table can
// hold them, which is why most leave the context unnamed.
struct Route {
    gg_event_t type;
    Handler handler;
};

// Every other type (among them the older presence forms 2, 3, 4 and 22) is released
// without effect. Messages, acknowledgements, images, user lists and transfers go to the
// feature managers.
constexpr Route kRoutes[] = {
    {GG_EVENT_MSG, onMessage},
    {GG_EVENT_MSG_UNREADABLE, onUnreadableMessage},
    {GG_EVENT_ACK, onAck},
    {GG_EVENT_DISCONNECT, onServerDisconnect},
    {GG_EVENT_STATUS80, onStatus80},
    {GG_EVENT_NOTIFY_EXT, onNotifyList},
    {GG_EVENT_USERLIST, onUserlist},
    {GG_EVENT_USERLIST_TOO_LONG, onUserlistTooLong},
    {GG_EVENT_IMAGE_REQUEST, onImageRequest},
    {GG_EVENT_IMAGE_REPLY, onImageReply},
    {GG_EVENT_DCC7_NEW, onTransferOffered},
    {GG_EVENT_DCC7_ACCEPT, onTransferAccepted},
    {GG_EVENT_DCC7_REJECT, onTransferRejected},
    {GG_EVENT_DCC7_CONNECTED, onTransferConnected},
};

}  // namespace

// Scans the table in order and runs the first match, so a second entry for the same type would
// never be reached.
void dispatchEvent(Connection& connection, DispatchContext& context, gg_event* event) {
    if (!event) return;
    for (const Route& route : kRoutes) {
        if (route.type == event->type) {
            route.handler(connection, context, *event);
            // Leaves only the loop: returning here would skip the release below.
            break;
        }
    }
    // Must come after the handler, since features are given references and pointers into this
    // event.
    gg_event_free(event);
}

uint32_t deliverMessage(const Host& host, uint32_t sender, const std::string& text, uint32_t flags,
                        uint32_t type, uint64_t time, bool ignored) {
    // The number becomes decimal text, for example 1234 becomes "1234"; the temporary string lives
    // until the call returns.
    return deliverMessage(host, decimal(sender), text, flags, type, time, ignored);
}

uint32_t deliverMessage(const Host& host, const std::string& from, const std::string& text,
                        uint32_t flags, uint32_t type, uint64_t time, bool ignored) {
    ChatMessage message;
    message.id = 0;
    message.net = NET_GG;
    message.type = type;
    message.from = from.c_str();
    message.to = "0";
    message.body = text.c_str();
    message.ext = "";
    message.flags = flags;
    message.time = time;
    // An ignored sender's message goes to the history only and is never queued or processed as a
    // chat message.
    if (ignored) {
        HistoryRecord record;
        record.message = &message;
        record.folder = "deleted";
        record.contact = 0;
        record.name = "ignorowani";
        return static_cast<uint32_t>(
            host.send(HM_HISTORY_ADD, reinterpret_cast<HostParam>(&record)));
    }
    const auto number =
        static_cast<uint32_t>(host.send(HM_MESSAGE_ADD, reinterpret_cast<HostParam>(&message)));
    // There is no number to process, so the second message is skipped. Otherwise an answer of 42
    // is put in the selector, and the result of processing 42 is returned. That result may itself
    // be 0, so callers cannot tell the two cases apart.
    if (number == 0) return 0;
    MessageSelector selector;
    selector.messageNumber = number;
    return static_cast<uint32_t>(
        host.send(HM_MESSAGE_PROCESS, reinterpret_cast<HostParam>(&selector)));
}

// Packs the row and code into the header's two parameters and puts the description after them; the
// text is borrowed, not copied here.
void setContactStatus(const Host& host, int32_t row, uint32_t code, const char* description) {
    ContactStatusMessage message;
    message.header.id = HM_SET_CONTACT_STATUS;
    message.header.p1 = static_cast<HostParam>(row);
    message.header.p2 = code;
    message.description = description;
    // The size covers the whole struct, not just the header, because the description lies beyond
    // the header.
    message.header.size = sizeof message;
    host.sendMessage(message.header);
}

void forwardStatus(const Host& host, int32_t row, uint32_t code, const char* utf8) {
    if (!host.control()) return;  // nobody would take the record
    auto target = static_cast<uint32_t>(host.send(HM_FIND_PLUGIN_BY_KIND, STATUS_FORWARD_KIND));
    // An answer of 0 means no such plug-in, and the record then goes to this one.
    if (target == 0) target = host.pluginId();
    // Another plug-in owns the record it receives; one sent to ourselves stays ours, on this
    // stack, and the receiving copy frees nothing (so it never frees what others send).
    StatusForward own;
    // Compares ids rather than testing for the fallback, so the stack record is also used if the
    // search itself found this plug-in.
    StatusForward* record = target == host.pluginId() ? &own : new StatusForward;
    record->contact = static_cast<uint32_t>(row);
    record->status = code;
    // Only the pointer is stored, so even a receiver that keeps the record must copy the text
    // before it returns.
    record->description = utf8;
    HostMessage message;
    message.id = HM_STATUS_FORWARD;
    message.p1 = reinterpret_cast<HostParam>(record);
    message.p2 = 0;
    host.sendDirect(target, message);
}
