// The one extension point of the plug-in: a feature manager.
//
// Each loaded copy (Module) composes one manager per feature (status, notify list, contact
// book, messaging, transfers, avatars, screenshots); a new feature is a new Feature
// subclass plus one line in plugin/features.cpp. A manager lives as long as its copy and
// owns its feature's state. It declares in declare() which host messages, actions and send
// requests it answers; it takes the session events it wants by overriding the event
// methods below (each does nothing by default). Managers never see each other; the frame
// and the Connection call them.
//
// Threads: declare() runs once, at composition. Host-message, action and send handlers run
// on the host's thread that called IMessageProc. Session events run on the session
// thread, aging() on the keep-alive thread. A manager guards its own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/thread_annotations.h"
#include "protocol/events.h"
#include "protocol/settings.h"

class Connection;
struct gg_session;

// What a copy gives its managers: its Host, and its Connection while one exists
// (HM_START to HM_END). Tests build one around a Host of their own.
class CopyContext {
  public:
    // The copy's endpoint overrides are read from the environment here, once.
    explicit CopyContext(Host& host) : host_(host), endpoints_(gg_endpoints_from_environment()) {}
    CopyContext(const CopyContext&) = delete;
    CopyContext& operator=(const CopyContext&) = delete;

    Host& host() const { return host_; }
    // Another network's endpoints, as the environment named them when the copy was built.
    const gg_endpoints& endpoints() const { return endpoints_; }
    // The current Connection, held by the caller for as long as it keeps the pointer;
    // null before HM_START and after HM_END.
    std::shared_ptr<Connection> connection() const {
        plover::MutexLock lock(mutex_);
        return connection_;
    }
    // The frame sets it at HM_START and clears it at HM_END.
    void setConnection(std::shared_ptr<Connection> connection) {
        plover::MutexLock lock(mutex_);
        connection_ = std::move(connection);
    }

  private:
    Host& host_;
    const gg_endpoints endpoints_;
    mutable plover::Mutex mutex_;
    std::shared_ptr<Connection> connection_ GUARDED_BY(mutex_);
};

// The kinds of send request HM_SEND_MESSAGE hands on (the frame decides the kind: a chat
// message to a conference contact is a conference message).
enum class SendKind { Chat, Conference, File, Image };

// What managers declare. Handlers get the Connection the call holds (alive for the whole
// call). A number declared twice is a composition fault: declare() throws logic_error.
class FeatureRoutes {
  public:
    // An id of the active handler (answered between HM_START and HM_END).
    using MessageHandler = std::function<HostResult(Connection&, const HostMessage&)>;
    // An action of this copy, C(n), for every notice code (1 used, 10 about to be shown).
    // Actions are answered in every state: `connection` is null outside HM_START..HM_END.
    using ActionHandler = std::function<void(Connection* connection, const ActionNotice&)>;
    // A send request: true when sent (the frame turns it into the host's answer).
    using SendHandler = std::function<bool(Connection&, const ChatMessage&)>;

    void message(uint32_t id, MessageHandler handler);
    void action(uint32_t n, ActionHandler handler);
    void send(SendKind kind, SendHandler handler);

    const MessageHandler* findMessage(uint32_t id) const;
    const ActionHandler* findAction(uint32_t n) const;
    const SendHandler* findSend(SendKind kind) const;

  private:
    std::vector<std::pair<uint32_t, MessageHandler>> messages_;
    std::vector<std::pair<uint32_t, ActionHandler>> actions_;
    std::vector<std::pair<SendKind, SendHandler>> sends_;
};

class Feature {
  public:
    virtual ~Feature() = default;

    // Host messages, actions and send requests this manager answers.
    virtual void declare(FeatureRoutes&) {}

    // --- Life of the copy (host's thread) -----------------------------------------
    // HM_START, in composition order, once the Connection exists.
    virtual void started(Connection&) {}
    // HM_END, first step (in composition order): leave nothing running that needs the
    // Connection. The frame then joins the session, keep-alive and worker threads.
    virtual void ending(Connection&) {}

    // --- A login (session thread) -------------------------------------------------
    // Before anything else of a login (the notify list is built here).
    virtual void loginStarting(Connection&) {}
    // Right after a successful login, before the plug-in shows itself connected; the
    // session is the logged-in one (use Connection::withLoggedInSession from other
    // threads; this thread owns it until the login ends).
    virtual void loggedIn(Connection&, gg_session*) {}
    // The session was withdrawn (any thread); it is released once the session thread
    // has ended the login. Nothing may use the session after this.
    virtual void loggedOut(Connection&) {}

    // --- Session events (session thread) ------------------------------------------
    // GG_EVENT_MSG without other recipients / with one or more.
    virtual void message(Connection&, const gg_event_msg&) {}
    virtual void conferenceMessage(Connection&, const gg_event_msg&) {}
    // GG_EVENT_MSG_UNREADABLE: a message of this sender was dropped as unreadable.
    virtual void unreadableMessage(Connection&, uint32_t /*sender*/) {}
    // GG_EVENT_ACK.
    virtual void acknowledged(Connection&, const gg_event_ack&) {}
    // GG_EVENT_USERLIST: reply type, data (may be null) and length.
    virtual void userlistReply(Connection&, uint8_t, const char*, size_t) {}
    // GG_EVENT_USERLIST_TOO_LONG: a reply of this type passed the join cap and was dropped.
    virtual void userlistTooLong(Connection&, uint8_t) {}
    // GG_EVENT_IMAGE_REQUEST / GG_EVENT_IMAGE_REPLY.
    virtual void imageRequest(Connection&, const gg_event_image_request&) {}
    virtual void imageReply(Connection&, const gg_event_image_reply&) {}
    // GG_EVENT_DCC7_NEW / _ACCEPT / _REJECT / _CONNECTED.
    virtual void transferOffered(Connection&, gg_dcc8*) {}
    virtual void transferAccepted(Connection&, gg_dcc8*) {}
    virtual void transferRejected(Connection&, uint32_t) {}
    virtual void transferConnected(Connection&, const gg_event_dcc7_connected&) {}
    // A transfer-control packet (types 0x1f to 0x23, at least its minimum length) read
    // by this copy's session: nullopt when this manager does not take transfer packets;
    // else 0, or -1 when the session cannot go on. It may fill `event` (GG_EVENT_DCC7_*).
    // The first manager that answers takes the packet.
    virtual std::optional<int> transferPacket(Connection&, gg_session*, uint32_t /*type*/,
                                              const char* /*body*/, size_t /*length*/,
                                              gg_event* /*event*/) {
        return std::nullopt;
    }

    // --- Keep-alive thread --------------------------------------------------------
    // After each wait while host column 186 (warn about unacknowledged messages) is on.
    virtual void aging(Connection&) {}
    // After each wait, whatever the host's options.
    virtual void keepAlivePass(Connection&) {}
};

using FeatureList = std::vector<std::shared_ptr<Feature>>;
