// The messaging manager as a feature of a loaded copy: its send routes, its action and the
// way it reaches the copy's logged-in session.
#include <cstdlib>
#include <memory>

#include "host/action_visibility.h"
#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "messaging/messaging.h"
#include "session/connection.h"

namespace plover::messaging {
namespace {

uint32_t parseUin(const char* text) {
    return text ? parseAccountNumber(text) : 0;
}

const char* bodyOf(const ChatMessage& m) {
    return m.body ? m.body : "";
}

}  // namespace

// The lambda keeps a reference to `copy`, so the copy must outlive every use of the session
// accessor it hands to the delegated constructor.
MessagingManager::MessagingManager(CopyContext& copy)
    : MessagingManager(copy.host(), [&copy](const std::function<void(gg_session*)>& use) {
          // Holding the shared_ptr keeps the connection alive while `use` runs. With no connection
          // the result is false and `use` is not called.
          const std::shared_ptr<Connection> connection = copy.connection();
          return connection &&
                 connection->withLoggedInSession([&](gg_session& session) { use(&session); });
      }) {}

void MessagingManager::started(Connection&) {
    {
        // The inner scope releases sentMutex_ before imageMutex_ is taken, so the two locks are
        // never held together here.
        MutexLock lock(sentMutex_);
        sent_.clear();
    }
    MutexLock lock(imageMutex_);
    images_.clear();
}

void MessagingManager::declare(FeatureRoutes& routes) {
    routes.send(SendKind::Chat, [this](Connection&, const ChatMessage& m) {
        return sendChatMessage(bodyOf(m), parseUin(m.to));
    });
    routes.send(SendKind::Conference, [this](Connection&, const ChatMessage& m) {
        return sendConferenceMessage(bodyOf(m), m.to ? m.to : "");
    });
    routes.send(SendKind::Image, [this](Connection&, const ChatMessage& m) {
        // A null recipient becomes "" first, since building a std::string from a null pointer is
        // undefined.
        sendImage(bodyOf(m), std::string(m.to ? m.to : ""));
        return true;
    });
    routes.action(act::START_CONFERENCE, [this](Connection*, const ActionNotice& notice) {
        // Only CODE_USED starts a conference; every other code is answered by answerActionShowing.
        if (notice.code == ActionNotice::CODE_USED) {
            createConference();
        } else {
            answerActionShowing(host_, act::START_CONFERENCE, notice);
        }
    });
}

}  // namespace plover::messaging
