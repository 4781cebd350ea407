// The session thread: one per login. It builds the notify list, copies the proxy settings,
// logs in (through the hub, then once directly to a random entry of the "server" list),
// starts the keep-alive thread, announces the contacts, shows the status and reads events
// until the connection ends; then it may ask the host for a reconnection.
//
// Ownership of the session: the session thread creates it and is the only thread that
// releases it. Other threads reach it through Connection::session under sessionMutex; a
// disconnect on another thread withdraws it from there and shuts its socket down, which
// ends this thread's read, and this thread then releases it. While the login runs the
// session is published in Connection::loginSession instead, only for going offline to
// cancel it (gg_session_cancel under sessionMutex): the cancelled login ends without the
// failure notice and without a direct attempt. The thread waits for its
// keep-alive thread and the features' worker threads before it releases the session, and
// clears sessionThread as its very last access to the Connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stdcall.h"
#include "protocol/session.h"

class Host;
class Connection;

// Thread procedure; the argument is the Connection. Result 0.
uint32_t PLOVER_STDCALL sessionThread(void* state);

// Starts the session thread through the host unless one is running; true when started.
// While the last login is still ending (going offline, or its lost session withdrawn and
// the login not yet marked ended), that login's thread logs in again instead.
bool startSessionThread(Connection& connection);

// Going offline while a login is in progress: the login counts as ended (the caller
// cancels it), and no restart is left pending.
void endLoginInProgress(Connection& connection);

// The entries of the "server" list: lines split at LF, white space ending a line dropped,
// empty lines skipped.
std::vector<std::string> serverEntries(std::string_view list);

// The login parameters of the current status record and configuration. The texts the
// parameters point at live in this record, which must not be copied or moved once filled.
struct LoginRequest {
    LoginRequest() = default;
    LoginRequest(const LoginRequest&) = delete;
    LoginRequest& operator=(const LoginRequest&) = delete;
    ~LoginRequest();
    // Zeroes the password and the proxy credentials and lets go of them (the login is
    // over: the protocol client's own copy was zeroed when the seed was answered).
    void dropSecrets();

    gg_login_params params{};
    gg_settings settings;     // this login's proxy and endpoints (params.settings)
    uint32_t hostStatus = 0;  // the host code the status word was made from
    std::string password;     // wiped when the record goes
    std::string description;  // UTF-8, empty for none
    std::string proxyHost, proxyUser, proxyPassword;  // the proxy texts; the last two wiped
};
void fillLoginRequest(Connection& connection, LoginRequest& request);

// This login's proxy settings from the host's configuration, into request.settings (the
// endpoints are the protocol client's current ones): host column 4; when it is on, 9, 10
// and 21, and 7 and 8 only while 6 is on. A setting not read is empty: a proxy or a
// credential the user switched off is never carried into a later login.
void readProxySettings(const Host& host, LoginRequest& request);
