#include "session/keepalive.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "protocol/packets.h"
#include "protocol/requests.h"
#include "protocol/session.h"
#include "session/connection.h"
#include "session/dispatch.h"
#include "session/feature.h"
#include "session/status_model.h"

namespace pf = plover::platform;

namespace {

// Sends the keep-alive packet; false when there is no logged-in session or the send failed.
bool ping(Connection& connection) {
    plover::MutexLock lock(connection.sessionMutex);
    gg_session* session = connection.session.load();
    if (!session || session->state.load() != GG_STATE_CONNECTED) return false;
    return gg_ping(session) == 0;
}

// The server has been silent for longer than the limit: the connection counts as lost.
// Shutting the socket down ends the session thread's read, which then ends the login as
// any lost connection ends (disconnect, reconnection request).
void connectionSilent(Connection& connection, int64_t silentMs) {
    const Host& host = connection.host();
    host.log("no packet from the server for %d s: connection lost",
             static_cast<int>(silentMs / 1000));
    host.notify(toHost("Serwer nie odpowiada, połączenie zerwane"), icon::OFFLINE);
    connection.silenceTold = true;
    plover::MutexLock lock(connection.sessionMutex);
    gg_session_cancel(connection.session.load());
}

// The thread's loop, until its stop event, a failed keep-alive packet or a silent server.
// No wait runs past the moment the silence limit is reached.
void keepAlive(Connection& connection, pf::Event& stop) {
    pf::ensureMessageQueue();
    const int64_t limit = connection.silenceLimitMs.load();
    uint32_t counter = 0;
    bool pingDue = false;
    for (;;) {
        uint32_t waitMs = kKeepAliveWaitMs;
        if (limit > 0) {
            const int64_t silent = pf::monotonicMs() - connection.lastServerPacketMs.load();
            if (silent >= limit) {
                connectionSilent(connection, silent);
                break;
            }
            if (limit - silent < waitMs) waitMs = static_cast<uint32_t>(limit - silent);
        }
        const pf::WaitResult result = pf::waitForEventOrMessage(&stop, waitMs, true);
        if (result == pf::WaitResult::Signalled) break;
        if (result == pf::WaitResult::Input) {
            // This thread owns no dialog windows, so every real message is dispatched.
            pf::ThreadMessage message;
            if (pf::peekMessage(message) && message.number != 0) pf::dispatchMessage(message);
        } else if (result == pf::WaitResult::Timeout && waitMs == kKeepAliveWaitMs) {
            // Only whole waits count; a shorter one ends at the silence limit.
            if (counter == kWaitsPerPing - 1) pingDue = true;
            if (++counter > kWaitsPerPing - 1) counter = 0;
        }
        if (pingDue) {
            pingDue = false;
            if (!ping(connection)) break;
        }
        for (Feature* feature : connection.features()) feature->keepAlivePass(connection);
        if (connection.host().hostInt(hostcol::WARN_UNACKNOWLEDGED) != 0) {
            for (Feature* feature : connection.features()) feature->aging(connection);
        }
    }
}

}  // namespace

uint32_t PLOVER_STDCALL keepAliveThread(void* argument) {
    Connection& connection = *static_cast<Connection*>(argument);
    // The local shared pointer keeps the event alive for the whole loop. Without an event the loop
    // is skipped, but the cleanup below still runs.
    if (std::shared_ptr<pf::Event> stop = connection.pingStopEvent.get()) {
        try {
            keepAlive(connection, *stop);
        } catch (const std::exception& e) {
            connection.host().log("keep-alive thread: %s", e.what());
        } catch (...) {
            connection.host().log("keep-alive thread: unknown exception");
        }
    }
    pf::releaseMessageQueue();
    connection.pingStopEvent.reset();
    connection.pingThread.finish();  // the last access to the Connection
    return 0;
}

void logOffSession(gg_session* session) {
    if (!session) return;
    // The flag is removed before comparing: 0x8015 becomes 0x15 and matches, so the plain status
    // is sent first. Other statuses go straight to the cancel.
    const uint32_t status = session->status.load() & ~static_cast<uint32_t>(GG_STATUS_FRIENDS_MASK);
    if (status == GG_STATUS_NOT_AVAIL || status == GG_STATUS_NOT_AVAIL_DESCR) {
        gg_change_status(session, GG_STATUS_NOT_AVAIL);
    }
    gg_session_cancel(session);  // shuts the socket down under the session's socket lock
}

void showContactsOffline(Connection& connection) {
    const Host& host = connection.host();
    // Only the rows this copy showed a presence for, in row order.
    std::vector<int32_t> rows;
    for (const uint32_t uin : connection.shownPresence.take()) {
        const int32_t row = host.findContact(NET_GG, std::to_string(uin));
        if (row >= 0) rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (const int32_t row : rows) setContactStatus(host, row, ST_OFFLINE, "");
    host.send(HM_CONTACTS_REFRESH);
}

void disconnect(Connection& connection) {
    const Host& host = connection.host();
    host.log("disconnect()");
    connection.pingStopEvent.signal();
    bool loggedOff = false;
    {
        plover::MutexLock lock(connection.sessionMutex);
        if (gg_session* session = connection.session.exchange(nullptr)) {
            logOffSession(session);
            loggedOff = true;
        }
    }
    if (loggedOff) {
        host.log("gg_logoff() ok");
        for (Feature* feature : connection.features()) feature->loggedOut(connection);
    }
    showContactsOffline(connection);
    host.log("Contacts descriptions cleared");
    showStatus(host, ST_OFFLINE, "");
    connection.sessionThread.withLock([&](pf::ThreadHandle& handle) {
        connection.setPhase(handle ? Connection::Phase::GoingOffline : Connection::Phase::Offline);
    });
}
