// The messaging manager as a feature of a loaded copy: its send routes, its action and the
// way it reaches the copy's logged-in session.
#include <cstdlib>
#include <memory>

#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "messaging/messaging.h"
#include "session/connection.h"

namespace plover::messaging {
namespace {

uint32_t parseUin(const char* text) {
    return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
}

const char* bodyOf(const ChatMessage& m) {
    return m.body ? m.body : "";
}

}  // namespace

MessagingManager::MessagingManager(CopyContext& copy)
    : MessagingManager(copy.host(), [&copy](const std::function<void(gg_session*)>& use) {
          const std::shared_ptr<Connection> connection = copy.connection();
          return connection &&
                 connection->withLoggedInSession([&](gg_session& session) { use(&session); });
      }) {}

void MessagingManager::declare(FeatureRoutes& routes) {
    routes.send(SendKind::Chat, [this](Connection&, const ChatMessage& m) {
        return sendChatMessage(bodyOf(m), parseUin(m.to));
    });
    routes.send(SendKind::Conference, [this](Connection&, const ChatMessage& m) {
        return sendConferenceMessage(bodyOf(m), m.to ? m.to : "");
    });
    routes.send(SendKind::Image, [this](Connection&, const ChatMessage& m) {
        sendImage(bodyOf(m), parseUin(m.to));
        return true;
    });
    routes.action(act::START_CONFERENCE, [this](Connection*, const ActionNotice& notice) {
        if (notice.code == ActionNotice::CODE_SHOWING) {
            showConferenceAction(notice);
        } else if (notice.code == ActionNotice::CODE_USED) {
            createConference();
        }
    });
}

void MessagingManager::showConferenceAction(const ActionNotice& notice) const {
    bool shown = host_.pluginInt(col::CONFERENCES_ON) != 0 &&
                 notice.contact == ActionNotice::CONTACT_SELECTION;
    if (shown) {
        const auto count = static_cast<int32_t>(host_.send(HM_SELECTION_COUNT));
        for (int32_t i = 0; i < count && shown; ++i) {
            const auto row =
                static_cast<int32_t>(host_.send(HM_SELECTION_ROW, static_cast<HostParam>(i)));
            shown = host_.contactInt(row, contactcol::NET) == static_cast<int32_t>(NET_GG);
        }
    }
    ActionRecord update;
    update.number = notice.number;
    update.parent = notice.parent;
    update.contact = notice.contact;
    update.scope = 0;
    update.mask = ActionRecord::MASK_KIND;
    update.kind = shown ? 0 : 1;
    update.kindMask = 1;
    host_.send(HM_SET_ACTION, reinterpret_cast<HostParam>(&update));
}

}  // namespace plover::messaging
