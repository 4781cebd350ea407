/*
 * Routes host messages and status menu clicks to two virtual operations, changeStatus and
 * setDescription, which pass the work on to the free functions of the same names. declare()
 * registers the handlers; those that change something capture this, so the manager must outlive
 * the routes. Where a message brings both a description and a status, the description is stored
 * first with send false and the status change then delivers both.
 */
#include "session/status_manager.h"

#include <string>
#include <utility>

#include "host/columns.h"
#include "host/ui_ids.h"
#include "session/connection.h"
#include "session/status.h"

namespace {

HostResult text(const char* s) {
    return reinterpret_cast<HostResult>(s);
}

}  // namespace

// The leading :: reaches the free function; without it the member would call itself without end.
void StatusManager::changeStatus(Connection& connection, uint32_t code) {
    ::changeStatus(connection, code);
}

void StatusManager::setDescription(Connection& connection, const char* description, bool send) {
    ::setDescription(connection, description, send);
}

void StatusManager::started(Connection& connection) {
    Host& host = connection.host();
    SessionState& state = connection.state();
    // Only the friends-only bits are touched, other flags stay. They are set before the
    // reconnection request below, so a login it causes can already use them.
    if (host.pluginInt(col::FRIENDS_ONLY) != 0) {
        state.statusFlags |= kStatusFriendsMask;
    } else {
        state.statusFlags &= ~kStatusFriendsMask;
    }
    host.send(HM_RECONNECT_REQUEST, 1);
}

void StatusManager::ending(Connection& connection) {
    changeStatus(connection, ST_OFFLINE);
}

void StatusManager::declare(FeatureRoutes& routes) {
    routes.message(HM_GET_STATUS, [](Connection& c, const HostMessage&) {
        return HostResult(c.state().status.load());
    });
    routes.message(HM_GET_STATUS_INFO, [](Connection& c, const HostMessage&) {
        return text(c.host().tempCopy(c.state().description()));
    });
    routes.message(HM_GET_UID, [](Connection& c, const HostMessage&) {
        // The column is signed: a number above 2147483647 reads as negative, and the cast restores
        // it (-1294967296 becomes 3000000000).
        auto uin = static_cast<uint32_t>(c.host().pluginInt(col::LOGIN));
        // The std::string dies with this statement, so the pointer returned must come from
        // tempCopy.
        return text(c.host().tempCopy(std::to_string(uin)));
    });
    routes.message(HM_CONNECT, [this](Connection& c, const HostMessage&) {
        c.reconnection.hostReconnects();
        std::string description = c.host().pluginText(col::DESCRIPTION);
        setDescription(c, description.c_str(), false);  // the status change carries it
        changeStatus(c, startStatus(c.host()));
        return HostResult(0);
    });
    routes.message(HM_DISCONNECT, [this](Connection& c, const HostMessage&) {
        changeStatus(c, ST_OFFLINE);
        return HostResult(0);
    });
    routes.message(HM_AUTO_AWAY, [this](Connection& c, const HostMessage&) {
        SessionState& state = c.state();
        // Only online turns into away; autoAway marks it for HM_AUTO_BACK, which leaves an away
        // without that mark alone.
        if (c.connected() && state.status == ST_ONLINE) {
            changeStatus(c, ST_AWAY);
            state.autoAway = true;
        }
        return HostResult(0);
    });
    routes.message(HM_AUTO_BACK, [this](Connection& c, const HostMessage&) {
        SessionState& state = c.state();
        if (c.connected() && state.status == ST_AWAY && state.autoAway) {
            changeStatus(c, ST_ONLINE);
            state.autoAway = false;
        }
        return HostResult(0);
    });
    routes.message(HM_SET_STATUS, [this](Connection& c, const HostMessage& m) {
        c.reconnection.userChose();  // the user asked: no waiting for a reconnection's turn
        // A zero p2 keeps the current description; handing it on as null would clear it.
        if (m.p2) setDescription(c, reinterpret_cast<const char*>(m.p2), false);  // carried below
        changeStatus(c, static_cast<uint32_t>(m.p1));
        return HostResult(0);
    });
    routes.message(HM_IS_CONNECTED, [](Connection& c, const HostMessage&) {
        return HostResult(c.connected() ? 1 : 0);
    });

    // The status menu: C(9) to C(14).
    static constexpr std::pair<uint32_t, uint32_t> kStatusActions[] = {
        {act::STATUS_CHAT, ST_CHAT},     {act::STATUS_ONLINE, ST_ONLINE},
        {act::STATUS_AWAY, ST_AWAY},     {act::STATUS_DND, ST_DND},
        {act::STATUS_HIDDEN, ST_HIDDEN}, {act::STATUS_OFFLINE, ST_OFFLINE},
    };
    for (const auto& [n, code] : kStatusActions) {
        // The handler runs after the loop has ended, so it holds its own copy of code.
        routes.action(n, [this, code = code](Connection* c, const ActionNotice& notice) {
            if (notice.code != ActionNotice::CODE_USED || !c) return;
            c->reconnection.userChose();
            changeStatus(*c, code);
        });
    }
}
