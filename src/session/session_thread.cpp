#include "session/session_thread.h"

#include <exception>
#include <map>
#include <mutex>
#include <random>

#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "protocol/login.h"
#include "protocol/packets.h"
#include "protocol/requests.h"
#include "protocol/settings.h"
#include "session/connection.h"
#include "session/dispatch.h"
#include "session/feature.h"
#include "session/keepalive.h"
#include "session/status_model.h"

namespace pf = plover::platform;

namespace {

bool loggedIn(const gg_session* session) {
    return session && session->state.load() == GG_STATE_CONNECTED;
}

bool stillAttached(Connection& connection, gg_session* session) {
    plover::MutexLock lock(connection.sessionMutex);
    return connection.session.load() == session;
}

// The direct attempt's server: an entry of the "server" list picked at random with a
// generator seeded by the time in seconds; 0 when the list is empty or the entry is not a
// dotted address.
uint32_t pickServer(const Host& host) {
    const std::vector<std::string> entries = serverEntries(host.pluginText(col::SERVER));
    if (entries.empty()) return 0;
    std::minstd_rand random(static_cast<uint32_t>(plover::platform::nowSeconds()));
    const std::string& entry = entries[random() % entries.size()];
    uint32_t address = 0;
    if (!plover::net::parseAddress(entry.c_str(), &address)) return 0;
    return address;
}

// The login's time limit: a thread of its own that, when the login has not ended in time,
// cancels the login session then published (and marks the login expired, so that the
// next attempt is cancelled as soon as it is published). Ends with the login.
class LoginDeadline {
  public:
    LoginDeadline(Connection& connection, int timeoutMs) : connection_(connection) {
        if (timeoutMs <= 0) return;
        timeoutMs_ = static_cast<uint32_t>(timeoutMs);
        thread_ = pf::startThread(watch, this);
    }
    ~LoginDeadline() {
        done_.set();
        if (!thread_) return;
        pf::waitThread(thread_, pf::kInfinite);
        pf::closeThread(thread_);
    }
    LoginDeadline(const LoginDeadline&) = delete;
    LoginDeadline& operator=(const LoginDeadline&) = delete;

    bool expired() const { return expired_.load(); }

  private:
    static uint32_t PLOVER_STDCALL watch(void* raw) {
        auto* self = static_cast<LoginDeadline*>(raw);
        if (self->done_.wait(self->timeoutMs_) != pf::WaitResult::Timeout) return 0;
        plover::MutexLock lock(self->connection_.sessionMutex);
        self->expired_ = true;
        gg_session_cancel(self->connection_.loginSession.load());
        return 0;
    }

    Connection& connection_;
    uint32_t timeoutMs_ = 0;
    pf::Event done_{true};
    std::atomic<bool> expired_{false};
    pf::ThreadHandle thread_ = nullptr;
};

// Why a login ended without a session.
enum class LoginFailure {
    Cancelled,         // the user went offline: no notice
    Unreachable,       // no connection to the hub or the server, or it broke off
    Unavailable,       // the hub answered that the service is down
    TimeLimit,         // the login's time limit passed
    Refused,           // the server refused the number or the password
    TooManyAttempts,   // the server refuses after too many wrong passwords
    BadAnswer,         // the server answered something the login does not know
    ProxyRefused,      // the proxy would not open the tunnel to the server
    ProxyCredentials,  // the proxy wants credentials, or others than those set
};

// A failure that another attempt cannot mend: no direct attempt, no reconnection.
bool verdictStands(LoginFailure failure) {
    return failure == LoginFailure::Refused || failure == LoginFailure::TooManyAttempts ||
           failure == LoginFailure::ProxyCredentials;
}

// The notice of a failure: the common words first, then what went wrong and what to do.
const char* failureNotice(LoginFailure failure) {
    switch (failure) {
        case LoginFailure::Refused:
            return "Logowanie nieudane: serwer odrzucił numer lub hasło, popraw je w ustawieniach";
        case LoginFailure::TooManyAttempts:
            return "Logowanie nieudane: zbyt wiele prób z błędnym hasłem, popraw hasło i spróbuj "
                   "później";
        case LoginFailure::Unavailable:
            return "Logowanie nieudane: usługa jest chwilowo niedostępna";
        case LoginFailure::TimeLimit:
            return "Logowanie nieudane: serwer nie odpowiedział na czas";
        case LoginFailure::BadAnswer:
            return "Logowanie nieudane: nieoczekiwana odpowiedź serwera";
        case LoginFailure::ProxyRefused:
            return "Logowanie nieudane: serwer proxy odmówił połączenia z serwerem";
        case LoginFailure::ProxyCredentials:
            return "Logowanie nieudane: serwer proxy wymaga uwierzytelnienia, sprawdź nazwę "
                   "użytkownika i hasło proxy w ustawieniach";
        case LoginFailure::Unreachable:
        case LoginFailure::Cancelled:
            break;
    }
    return "Logowanie nieudane: brak połączenia z serwerem";
}

LoginFailure failureOfStep(int reason) {
    switch (reason) {
        case GG_FAILURE_PASSWORD:
            return LoginFailure::Refused;
        case GG_FAILURE_INTRUDER:
            return LoginFailure::TooManyAttempts;
        case GG_FAILURE_UNAVAILABLE:
            return LoginFailure::Unavailable;
        case GG_FAILURE_INVALID:
            return LoginFailure::BadAnswer;
        case GG_FAILURE_PROXY:
            return LoginFailure::ProxyRefused;
        case GG_FAILURE_PROXY_AUTH:
            return LoginFailure::ProxyCredentials;
        default:
            return LoginFailure::Unreachable;
    }
}

// One login attempt. From its first connection to its last step the session is published
// in loginSession, where going offline or the time limit cancels it (its blocking reads
// have no time limit of their own). Null when the attempt failed, with *failure saying why.
gg_session* attemptLogin(Connection& connection, const gg_login_params& params,
                         const LoginDeadline& deadline, LoginFailure* failure) {
    *failure = LoginFailure::Unreachable;
    gg_session* session = gg_login_begin(&params);
    if (!session) return nullptr;
    {
        plover::MutexLock lock(connection.sessionMutex);
        connection.loginSession = session;
        // Going offline sets offlineRequested before it looks for a login to cancel, and
        // the deadline marks itself expired first: a cancel that looked before the
        // session was published is made here.
        if (connection.state().offlineRequested || deadline.expired()) gg_session_cancel(session);
    }
    const bool ok = gg_login_run(session) == 0 && loggedIn(session);
    if (ok) {
        connection.attachTransferHandler(session);
        // No write from the host's or any other thread waits on a peer that stops
        // reading for longer than this; one that would ends the connection.
        gg_session_set_send_timeout(session,
                                    params.settings ? params.settings->send_timeout_ms : 0);
    }
    bool published = false;
    bool endedByUser = false;
    {
        // The login session is withdrawn and the logged-in one published in one step, so
        // going offline finds one or the other: it cancels the first; it logs the second
        // off. A login that going offline reached (cancelled, or offline chosen and not yet
        // cancelled) is never published, even when online is chosen again before this step:
        // its socket may be shut already, and that choice is served by a new login.
        plover::MutexLock lock(connection.sessionMutex);
        connection.loginSession = nullptr;
        endedByUser = (session->cancelled.load() || connection.state().offlineRequested.load()) &&
                      !deadline.expired();
        published = ok && !session->cancelled.load() && !connection.state().offlineRequested;
        if (published) connection.session = session;
    }
    if (published) return session;
    if (endedByUser) {
        *failure = LoginFailure::Cancelled;
    } else if (deadline.expired()) {
        *failure = LoginFailure::TimeLimit;
    } else {
        *failure = failureOfStep(session->failure);
    }
    gg_free_session(session);
    return nullptr;
}

// Logs in through the hub and, when that fails for a cause a server of the list may not
// have, once directly. Each attempt has the login's time limit: a hub that does not answer
// in time is a failed hub like any other. Null when the login failed (*failure says why).
gg_session* logIn(Connection& connection, LoginRequest& request, LoginFailure* failure) {
    const Host& host = connection.host();
    {
        const LoginDeadline deadline(connection, request.settings.login_timeout_ms);
        gg_session* session = attemptLogin(connection, request.params, deadline, failure);
        if (session) return session;
    }
    // The user went offline meanwhile, or the verdict stands: no second attempt. Credentials
    // the proxy refused stand for the direct attempt too, unless that one goes around it.
    const bool aroundProxy =
        *failure == LoginFailure::ProxyCredentials && request.settings.proxy_http_only;
    if (*failure == LoginFailure::Cancelled || (verdictStands(*failure) && !aroundProxy)) {
        return nullptr;
    }
    if (connection.state().offlineRequested) {
        *failure = LoginFailure::Cancelled;
        return nullptr;
    }
    const uint32_t address = pickServer(host);
    if (address == 0) return nullptr;
    host.notify(toHost("Logowanie przez hub nieudane, łączę bezpośrednio"), icon::OFFLINE);
    request.params.server_addr = address;
    const LoginDeadline deadline(connection, request.settings.login_timeout_ms);
    return attemptLogin(connection, request.params, deadline, failure);
}

// Status or description changed while the login ran (they were only recorded then): the
// network gets what the host is about to show.
void sendChangesMadeDuringLogin(Connection& connection, gg_session* session,
                                const LoginRequest& request) {
    const SessionState& state = connection.state();
    if (state.status.load() == request.hostStatus &&
        state.descriptionUtf8() == request.description) {
        return;
    }
    plover::MutexLock lock(connection.sessionMutex);
    if (connection.session.load() != session) return;
    sendOwnStatus(state, session, state.status.load());
}

// The end of every login: the keep-alive thread stopped and waited for, the session
// withdrawn (when still published), the worker threads stopped, the session released, and
// then either the next login (true: a status chosen while this one was ending; this
// thread runs it) or the phase back to offline and sessionThread cleared as the thread's
// last access to the Connection (false).
bool endSession(Connection& connection, gg_session* owned) {
    connection.pingStopEvent.signal();
    if (plover::platform::ThreadHandle keepAlive = connection.pingThread.acquire()) {
        plover::platform::waitThread(keepAlive, plover::platform::kInfinite);
        plover::platform::closeThread(keepAlive);
    }
    if (owned) {
        bool withdrawn = false;
        {
            plover::MutexLock lock(connection.sessionMutex);
            if (connection.session.load() == owned) {
                connection.session = nullptr;
                withdrawn = true;
            }
        }
        if (withdrawn) {
            for (Feature* feature : connection.features()) feature->loggedOut(connection);
        }
        // Workers may hold what the session handed them (a transfer): they end first, or
        // the session is kept for them.
        connection.releaseSession(owned);
    }
    // The last status the user chose wins: one chosen while this login was ending makes
    // this thread log in again, decided in the same step that would end it.
    return connection.sessionThread.withLock([&](plover::platform::ThreadHandle& handle) {
        const bool again = connection.restartWanted && !connection.state().offlineRequested;
        connection.restartWanted = false;
        if (again) {
            connection.setPhase(Connection::Phase::LoggingIn);
            return true;
        }
        plover::platform::closeThread(handle);
        handle = nullptr;
        connection.setPhase(Connection::Phase::Offline);
        return false;
    });
}

bool reconnectAllowed(const Host& host) {
    return host.hostInt(hostcol::RECONNECT) != 0;
}

}  // namespace

namespace {

void wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

}  // namespace

LoginRequest::~LoginRequest() {
    dropSecrets();
}

void LoginRequest::dropSecrets() {
    wipe(password);
    wipe(proxyUser);
    wipe(proxyPassword);
    password.clear();
    proxyUser.clear();
    proxyPassword.clear();
    params.password = nullptr;
    settings.proxy_username = nullptr;
    settings.proxy_password = nullptr;
}

std::vector<std::string> serverEntries(std::string_view list) {
    std::vector<std::string> entries;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view line = list.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t' ||
                                 line.back() == '\v' || line.back() == '\f')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) entries.emplace_back(line);
        start = end + 1;
    }
    return entries;
}

void fillLoginRequest(Connection& connection, LoginRequest& request) {
    const SessionState& state = connection.state();
    const Host& host = connection.host();
    request.params = {};
    request.params.uin = static_cast<uint32_t>(host.pluginInt(col::LOGIN));
    request.password = host.pluginText(col::PASS);
    request.params.password = request.password.c_str();
    request.hostStatus = state.status.load();
    const bool withDescription = !state.description().empty();
    request.description = withDescription ? state.descriptionUtf8() : std::string();
    request.params.status =
        loginNetworkStatus(request.hostStatus, withDescription, state.statusFlags.load());
    request.params.status_descr = withDescription ? request.description.c_str() : nullptr;
    request.params.server_addr = 0;
    uint32_t clientAddress = 0;
    if (!plover::net::parseAddress(host.pluginShortText(col::DCC_IP).c_str(), &clientAddress)) {
        clientAddress = 0;  // empty or not a dotted address: none announced
    }
    request.params.client_addr = clientAddress;
    request.params.client_port = static_cast<uint16_t>(host.pluginInt(col::DCC_START_PORT));
    request.params.image_size = 255;
    readProxySettings(host, request);
    // The copy's own hub, when the environment named one as the copy was built and the
    // program has not set the library's hub itself.
    const gg_endpoints& endpoints = connection.endpoints();
    if (!endpoints.hub_host.empty() && gg_hub_is_default()) {
        request.settings.hub_host = endpoints.hub_host.c_str();
        request.settings.hub_port = endpoints.hub_port ? endpoints.hub_port : GG_HUB_PORT;
    }
    if (endpoints.https_port) request.settings.https_port = endpoints.https_port;
    request.params.settings = &request.settings;
}

void readProxySettings(const Host& host, LoginRequest& request) {
    gg_settings& settings = request.settings;
    settings = gg_settings_current();
    settings.proxy_enabled = host.hostInt(hostcol::PROXY_ON);
    settings.proxy_host = nullptr;
    settings.proxy_port = 0;
    settings.proxy_http_only = 0;
    settings.proxy_username = nullptr;
    settings.proxy_password = nullptr;
    if (!settings.proxy_enabled) return;
    request.proxyHost = host.hostText(hostcol::PROXY_HOST);
    settings.proxy_host = request.proxyHost.c_str();
    settings.proxy_port = host.hostInt(hostcol::PROXY_PORT);
    settings.proxy_http_only = host.hostInt(hostcol::PROXY_HUB_ONLY);
    if (host.hostInt(hostcol::PROXY_AUTH_ON)) {
        request.proxyUser = host.hostText(hostcol::PROXY_USER);
        request.proxyPassword = host.hostText(hostcol::PROXY_PASSWORD);
        settings.proxy_username = request.proxyUser.c_str();
        settings.proxy_password = request.proxyPassword.c_str();
    }
}

bool startSessionThread(Connection& connection) {
    return connection.sessionThread.withLock([&](plover::platform::ThreadHandle& handle) {
        if (handle) {
            // The last login is still ending: its thread logs in again. A connected phase
            // without a session is a login ending too: its thread has withdrawn the lost
            // session and not yet marked it ended.
            bool ending = connection.phase() == Connection::Phase::GoingOffline;
            if (connection.phase() == Connection::Phase::Connected) {
                plover::MutexLock lock(connection.sessionMutex);
                ending = connection.session.load() == nullptr;
            }
            if (ending) connection.restartWanted = true;
            return false;
        }
        handle = connection.host().beginThread(sessionThread, &connection);
        if (!handle) return false;
        connection.setPhase(Connection::Phase::LoggingIn);
        return true;
    });
}

void endLoginInProgress(Connection& connection) {
    connection.sessionThread.withLock([&](plover::platform::ThreadHandle& handle) {
        connection.restartWanted = false;
        // Connected too: the session thread may have withdrawn its session already (a lost
        // connection) and not yet marked it ended, and then no disconnect here will.
        const Connection::Phase phase = connection.phase();
        if (handle &&
            (phase == Connection::Phase::LoggingIn || phase == Connection::Phase::Connected)) {
            connection.setPhase(Connection::Phase::GoingOffline);
        }
    });
}

namespace {

// One login of the session thread; *owned is the session it holds once logged in. True
// when the thread is to log in again (endSession).
bool runSession(Connection& connection, gg_session** owned);

}  // namespace

uint32_t PLOVER_STDCALL sessionThread(void* argument) {
    Connection& connection = *static_cast<Connection*>(argument);
    for (;;) {
        gg_session* owned = nullptr;
        bool again = false;
        bool failed = false;
        try {
            again = runSession(connection, &owned);
        } catch (const std::exception& e) {
            connection.host().log("session thread: %s", e.what());
            failed = true;
        } catch (...) {
            connection.host().log("session thread: unknown exception");
            failed = true;
        }
        if (failed) {
            // Ended by an exception: the login ends as a lost connection does, without a
            // reconnection request.
            try {
                disconnect(connection);
            } catch (...) {
            }
            again = endSession(connection, owned);
        }
        if (!again) return 0;
    }
}

namespace {

bool runSession(Connection& connection, gg_session** owned) {
    SessionState& state = connection.state();
    const Host& host = connection.host();
    DispatchContext context;

    // The host's reconnection after a failure waits its turn; going offline ends the wait
    // as it ends a login.
    if (!connection.reconnection.waitTurn([&] { return state.offlineRequested.load(); })) {
        disconnect(connection);
        return endSession(connection, nullptr);
    }
    for (Feature* feature : connection.features()) feature->loginStarting(connection);
    LoginRequest request;
    fillLoginRequest(connection, request);
    if (request.params.uin == 0) {
        // Nothing goes to the network as account 0; another attempt would fail the same way.
        host.notify(toHost("Logowanie nieudane: nie ustawiono numeru Gadu-Gadu (Nr gg)"),
                    icon::OFFLINE);
        disconnect(connection);
        return endSession(connection, nullptr);
    }

    showStatus(host, ST_CONNECTING, state.description());
    LoginFailure failure = LoginFailure::Unreachable;
    gg_session* session = logIn(connection, request, &failure);
    request.dropSecrets();
    *owned = session;
    if (!session) {
        // A login cancelled by going offline did not fail: the user ended it.
        if (failure != LoginFailure::Cancelled) {
            const char* notice = failureNotice(failure);
            if (connection.reconnection.shouldTell(notice)) {
                host.notify(toHost(notice), icon::OFFLINE);
            } else {
                host.log("The login failed again for the cause the user was told of");
            }
        }
        // The reconnection is asked for once the login counts as ended (disconnect): a host
        // that connects again at once then finds it ending and has this thread log in anew,
        // where before it found a login in progress and its request was lost. A choice made
        // since then (online again) is served by endSession's next login too.
        disconnect(connection);
        if (failure != LoginFailure::Cancelled && !verdictStands(failure)) {
            connection.reconnection.failed(pf::monotonicMs());
            if (!state.offlineRequested && reconnectAllowed(host)) {
                host.send(HM_RECONNECT_REQUEST, 1);
            }
        }
        return endSession(connection, nullptr);
    }
    // The user went offline while the login ran (the change found no session to log off).
    if (state.offlineRequested) {
        if (stillAttached(connection, session)) disconnect(connection);
        *owned = nullptr;
        return endSession(connection, session);
    }

    host.send(HM_RECONNECT_REQUEST, 0);
    connection.reconnection.loggedIn();
    // The verdict was the server's last packet; the keep-alive thread watches the silence.
    connection.silenceLimitMs = request.settings.silence_limit_ms;
    connection.lastServerPacketMs = pf::monotonicMs();
    connection.pingStopEvent.create();
    if (!connection.pingThread.startIfEmpty(
            [&] { return host.beginThread(keepAliveThread, &connection); })) {
        connection.pingStopEvent.reset();  // no keep-alive thread will close it
        disconnect(connection);
        *owned = nullptr;
        return endSession(connection, session);
    }
    // The features take the session (the notify list is announced here), unless a
    // disconnect withdrew it already.
    if (stillAttached(connection, session)) {
        for (Feature* feature : connection.features()) feature->loggedIn(connection, session);
    }
    sendChangesMadeDuringLogin(connection, session, request);

    // Shown and stored is what is current: a change that lands while this shows (and
    // shows itself) is shown again after it rather than overwritten.
    for (;;) {
        const uint32_t changes = state.changes.load();
        const uint32_t status = state.status.load();
        const std::string description = state.description();
        if (status != ST_OFFLINE) {  // else the change to offline has shown it already
            showStatus(host, status, description);
            host.setPluginInt(col::STATUS, static_cast<int32_t>(status));
        }
        host.setPluginText(col::DESCRIPTION, description);
        if (state.changes.load() == changes) break;
    }
    connection.sessionThread.withLock([&](plover::platform::ThreadHandle&) {
        plover::MutexLock lock(connection.sessionMutex);
        if (connection.session.load() != session) return;
        // Going offline during the login and online again before its cancel reached it:
        // this login serves the latest choice.
        const bool rechosen = connection.phase() == Connection::Phase::GoingOffline &&
                              connection.restartWanted && !state.offlineRequested;
        if (connection.phase() == Connection::Phase::LoggingIn || rechosen) {
            connection.restartWanted = false;
            connection.setPhase(Connection::Phase::Connected);
        }
    });
    // A disconnect that overtook these steps showed the plug-in offline before they did.
    if (!stillAttached(connection, session)) showStatus(host, ST_OFFLINE, "");

    for (;;) {
        gg_event* event = gg_watch_fd(session);
        if (!event) break;
        connection.lastServerPacketMs = pf::monotonicMs();
        dispatchEvent(connection, context, event);
        // A disconnect that overtook this event showed the contacts offline before the
        // event showed its presence: the rows it showed go offline again.
        if (!stillAttached(connection, session)) showContactsOffline(connection);
        if (session->state.load() != GG_STATE_CONNECTED) break;
    }

    // A connection that ended without the user's asking: the user hears of it once, from
    // the server's notice, the silence check or here.
    const bool silenceTold = connection.silenceTold.exchange(false);
    if (!state.offlineRequested) {
        if (!context.lossTold && !silenceTold) {
            host.notify(toHost("Połączenie z serwerem zostało przerwane"), icon::OFFLINE);
        }
        disconnect(connection);
        connection.reconnection.failed(pf::monotonicMs());
    }
    if (!state.offlineRequested && reconnectAllowed(host) && !context.dontReconnect) {
        host.send(HM_RECONNECT_REQUEST, 1);
    }
    *owned = nullptr;
    return endSession(connection, session);
}

}  // namespace
