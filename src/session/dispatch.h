// The dispatch of protocol events to the host, contacts' presence, and the delivery of
// received messages and notices.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/events.h"

class Host;
class Connection;

// What the dispatch tells the session thread's loop.
struct DispatchContext {
    // Set when the server announced the disconnection and the account does not want to
    // reconnect then ("dontConnectsIfServerDisconnects").
    bool dontReconnect = false;
    // Set when the user was told why the connection ends (the server's disconnection
    // notice), so that its end adds no notice of its own.
    bool lossTold = false;
};

// Hands one event to its handler and releases it (always, whatever the type). Runs on the
// session thread.
void dispatchEvent(Connection& connection, DispatchContext& context, gg_event* event);

// Queues a received message or a notice for the host: HM_MESSAGE_ADD then
// HM_MESSAGE_PROCESS, or for an ignored sender HM_HISTORY_ADD into "deleted". Answers the
// last host message's result, 0 when the host did not queue the message. Uses nothing but
// its arguments and host messages, so any thread may call it. text is CP1250.
uint32_t deliverMessage(const Host& host, uint32_t sender, const std::string& text, uint32_t flags,
                        uint32_t type, uint64_t time, bool ignored);
// The same from a sender the host knows by another identifier (a conference's list).
uint32_t deliverMessage(const Host& host, const std::string& from, const std::string& text,
                        uint32_t flags, uint32_t type, uint64_t time, bool ignored);

// HM_SET_CONTACT_STATUS: the row's host status code (with flag bits) and description
// (CP1250; null for none).
void setContactStatus(const Host& host, int32_t row, uint32_t code, const char* description);

// Forwards a contact's status to the plug-in of kind 856 (or to this one when there is
// none) with a heap record the receiver owns. utf8 is valid only during the delivery.
void forwardStatus(const Host& host, int32_t row, uint32_t code, const char* utf8);
