#include "session/status.h"

#include <mutex>
#include <string>

#include "codecs/codecs.h"
#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "protocol/session.h"
#include "session/connection.h"
#include "session/keepalive.h"
#include "session/session_thread.h"

namespace {

void setDescriptionLabel(const Host& host, const std::string& label) {
    ActionRecord record;
    record.number = host.column(act::DESCRIPTION);
    record.parent = host.column(act::STATUS_MENU);
    record.contact = ActionRecord::CONTACT_DEFINITION;
    record.scope = 0;
    record.kindMask = 0;
    record.mask = ActionRecord::MASK_TEXT;
    record.text = label.c_str();
    record.textLength = static_cast<uint32_t>(label.size());
    host.send(HM_SET_ACTION, reinterpret_cast<HostParam>(&record));
}

}  // namespace

void changeStatus(Connection& connection, uint32_t code) {
    SessionState& state = connection.state();
    Host& host = connection.host();
    const uint32_t status = code & 0xFF;
    state.setStatus(status);
    if (status == ST_OFFLINE) {
        state.offlineRequested = true;
        connection.reconnection.wake();  // a reconnection waiting its turn ends
        endLoginInProgress(connection);
        host.send(HM_RECONNECT_REQUEST, 0);
        {
            plover::MutexLock lock(connection.sessionMutex);
            gg_session* session = connection.session.load();
            if (!session) {
                // A login in progress: cut its blocking steps short (the session thread
                // owns the session, sees the cancel and ends logged out).
                gg_session_cancel(connection.loginSession.load());
                return;
            }
            sendOwnStatus(state, session, ST_OFFLINE);
        }
        disconnect(connection);
        showStatus(host, status, state.description());
        return;
    }
    state.offlineRequested = false;
    bool sent = false;
    {
        plover::MutexLock lock(connection.sessionMutex);
        if (gg_session* session = connection.session.load()) {
            sendOwnStatus(state, session, status);
            sent = true;
        }
    }
    if (!sent) {
        // No session: start one unless a login is under way (it uses the code current
        // when it builds its parameters); a login still ending logs in again.
        startSessionThread(connection);
        return;
    }
    host.setPluginInt(col::STATUS, static_cast<int32_t>(status));
    showStatus(host, status, state.description());
}

void setDescription(Connection& connection, const char* description, bool send) {
    SessionState& state = connection.state();
    Host& host = connection.host();
    if (!description) {
        state.setDescriptions(std::string(), std::string());
        setDescriptionLabel(host, descriptionLabel(""));
        return;
    }
    const std::string text = description;
    state.setDescriptions(text, fromHost(text));
    host.setPluginText(col::DESCRIPTION, text);
    setDescriptionLabel(host, descriptionLabel(text));
    if (send && connection.session.load()) changeStatus(connection, state.status.load());
}
