// The services of this build. Subsystems that exist are called from here; the hooks of
// the others keep their do-nothing defaults until those subsystems are built.
#include "plugin/services.h"

#include "plugin/session_state.h"

void PluginServices::changeStatus(SessionState&, uint32_t) {}
void PluginServices::setDescription(SessionState&, const char*) {}
bool PluginServices::sendChatMessage(SessionState&, const std::string&, uint32_t) {
    return false;
}
bool PluginServices::sendConferenceMessage(SessionState&, const std::string&, const std::string&) {
    return false;
}
void PluginServices::sendImage(SessionState&, const std::string&, uint32_t) {}
void PluginServices::sendFile(SessionState&, const std::string&, uint32_t) {}
void PluginServices::startTransferManager(SessionState&) {}
void PluginServices::contactAdded(SessionState&, int32_t) {}
void PluginServices::contactRemoved(SessionState&, int32_t) {}
void PluginServices::action(Host&, SessionState*, const ActionNotice&) {}

std::unique_ptr<PluginServices> makePluginServices() {
    return std::make_unique<PluginServices>();
}
