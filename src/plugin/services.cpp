// The services of this build. Subsystems that exist are called from here; the hooks of
// the others keep their do-nothing defaults until those subsystems are built.
#include "plugin/services.h"

#include <utility>

#include "contacts/contactbook_host.h"
#include "contacts/notify_list.h"
#include "session/session_state.h"
#include "host/ui_ids.h"
#include "session/status.h"

// The leading :: is essential: an unqualified name would find this member first and call itself
// without end. setDescription() below has the same need.
void PluginServices::changeStatus(SessionState& state, uint32_t code) {
    ::changeStatus(state, code);
}
void PluginServices::setDescription(SessionState& state, const char* description) {
    ::setDescription(state, description);
}
bool PluginServices::sendChatMessage(SessionState&, const std::string&, uint32_t) {
    return false;
}
bool PluginServices::sendConferenceMessage(SessionState&, const std::string&, const std::string&) {
    return false;
}
void PluginServices::sendImage(SessionState&, const std::string&, uint32_t) {}
void PluginServices::sendFile(SessionState&, const std::string&, uint32_t) {}
void PluginServices::startTransferManager(SessionState&) {}
void PluginServices::contactAdded(SessionState& state, int32_t row) {
    notifyContactAdded(state, row);
}
void PluginServices::contactRemoved(SessionState& state, int32_t row) {
    notifyContactRemoved(state, row);
}
void PluginServices::action(Host& host, SessionState* state, const ActionNotice& notice) {
    // Notices with any other code are dropped before a number is compared.
    if (notice.code != ActionNotice::CODE_USED) return;
    // The status menu: C(9) to C(14).
    static constexpr std::pair<uint32_t, uint32_t> kStatusActions[] = {
        {act::STATUS_CHAT, ST_CHAT},     {act::STATUS_ONLINE, ST_ONLINE},
        {act::STATUS_AWAY, ST_AWAY},     {act::STATUS_DND, ST_DND},
        {act::STATUS_HIDDEN, ST_HIDDEN}, {act::STATUS_OFFLINE, ST_OFFLINE},
    };
    for (const auto& [n, code] : kStatusActions) {
        // host.column() turns the slot-free number into this copy's own, so an action of another
        // copy matches nothing here.
        if (notice.number == host.column(n)) {
            // Without a session the action still ends here, with no change. The call goes to the
            // virtual member, so an override in a derived class takes effect.
            if (state) changeStatus(*state, code);
            return;
        }
    }
    if (notice.number == host.column(act::HIDE_STATUS)) {
        // Hiding needs the current status flags, which exist only with a session; the contact row
        // comes from the notice.
        if (state) {
            toggleHiddenStatus(host, state->statusFlags.load(),
                               static_cast<int32_t>(notice.contact));
        }
    } else if (notice.number == host.column(act::EXPORT_FILE)) {
        // Export and import take only the host, so they work with a null state too.
        exportContactBookToFile(host);
    } else if (notice.number == host.column(act::IMPORT_FILE)) {
        importContactBookFromFile(host);
    }
}

// Hands out the base class itself; the caller owns the object.
std::unique_ptr<PluginServices> makePluginServices() {
    return std::make_unique<PluginServices>();
}
