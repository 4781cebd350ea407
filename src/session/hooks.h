// What the session thread and the keep-alive thread hand to the subsystems built on top of
// the session: received messages, images, user lists and transfers, the ageing of
// unacknowledged messages, and the session a logged-in copy uses for transfers.
//
// The hooks are one process-wide object (each loaded copy of the plug-in module has its
// own). Until a subsystem installs its part, a hook does nothing, so the event it gets is
// released without effect. Hooks run on the session thread unless stated otherwise and
// must not keep pointers into the event after they return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/events.h"

struct SessionState;
struct gg_session;

class SessionHooks {
  public:
    virtual ~SessionHooks() = default;

    // GG_EVENT_MSG without other recipients / with one or more other recipients.
    virtual void message(SessionState&, const gg_event_msg&) {}
    virtual void conferenceMessage(SessionState&, const gg_event_msg&) {}
    // GG_EVENT_ACK, after the sent-message record was removed: the image check.
    virtual void acknowledged(SessionState&, const gg_event_ack&) {}
    // GG_EVENT_USERLIST: reply type, data (may be null) and length.
    virtual void userlistReply(SessionState&, uint8_t, const char*, size_t) {}
    // GG_EVENT_IMAGE_REQUEST / GG_EVENT_IMAGE_REPLY.
    virtual void imageRequest(SessionState&, const gg_event_image_request&) {}
    virtual void imageReply(SessionState&, const gg_event_image_reply&) {}
    // GG_EVENT_DCC7_NEW / _ACCEPT / _REJECT / _CONNECTED.
    virtual void transferOffered(SessionState&, gg_dcc8*) {}
    virtual void transferAccepted(SessionState&, gg_dcc8*) {}
    virtual void transferRejected(SessionState&, uint32_t) {}
    virtual void transferConnected(SessionState&, const gg_event_dcc7_connected&) {}

    // Keep-alive thread, after each wait while host column 186 is on.
    virtual void ageUnacknowledged(SessionState&) {}

    // The logged-in session for the transfer manager (session thread, right after the
    // login), and its withdrawal (any thread, before the session is released). Both run
    // with sessionMutex held: they must not send host messages or use the session's lock.
    virtual void sessionStarted(SessionState&, gg_session*) {}
    virtual void sessionEnded(SessionState&) {}
};

// The installed hooks (a do-nothing set until something is installed).
SessionHooks& sessionHooks();
// Installs hooks; null restores the do-nothing set. The hooks must outlive every session.
void setSessionHooks(SessionHooks* hooks);
