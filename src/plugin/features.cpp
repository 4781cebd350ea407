// The feature managers of every loaded copy, in the order they are told about events.
// A new feature is one manager and one line here.
#include "contacts/contactbook_host.h"
#include "contacts/notify_list.h"
#include "messaging/image_actions.h"
#include "plugin/module.h"
#include "plugin/user_actions.h"
#include "session/status_manager.h"

FeatureList composeFeatures(CopyContext& copy) {
    FeatureList features;
    features.push_back(std::make_unique<StatusManager>(copy));
    features.push_back(std::make_unique<NotifyListManager>(copy));
    features.push_back(std::make_unique<ContactBookManager>(copy));
    features.push_back(std::make_unique<ImageActionsManager>(copy));
    features.push_back(std::make_unique<UserActionsManager>(copy));
    return features;
}
