// The feature managers of every loaded copy, in the order they are told about events.
// A new feature is one manager and one line here.
#include "avatars/avatar_manager.h"
#include "contacts/contactbook_host.h"
#include "contacts/notify_list.h"
#include "contacts/server_list.h"
#include "messaging/image_actions.h"
#include "messaging/messaging.h"
#include "plugin/module.h"
#include "plugin/user_actions.h"
#include "session/status_manager.h"
#include "transfer/transfer_feature.h"

FeatureList composeFeatures(CopyContext& copy) {
    FeatureList features;
    features.push_back(std::make_unique<StatusManager>(copy));
    features.push_back(std::make_unique<NotifyListManager>(copy));
    features.push_back(std::make_unique<ContactBookManager>(copy));
    features.push_back(std::make_unique<plover::messaging::MessagingManager>(copy));
    features.push_back(std::make_unique<plover::transfer::TransferFeature>(copy));
    features.push_back(std::make_unique<ServerListManager>(copy));
    features.push_back(std::make_unique<plover::avatars::AvatarManager>(copy));
    features.push_back(std::make_unique<ImageActionsManager>(copy));
    features.push_back(std::make_unique<UserActionsManager>(copy));
    return features;
}
