// A plug-in copy in a simulated host, with the host's proxy settings filled in as a user
// would, logs in through an HTTP/1.1 proxy written from HTTP's rules alone: the hub query
// goes to the proxy in absolute form, the server connection is a CONNECT tunnel to the
// server the hub named (or, with "proxy for the hub only", goes direct), credentials go in
// Proxy-Authorization and nowhere else, and a proxy that refuses, closes or says nothing
// ends the login in time with a notice that says why. The hub is an HTTP server written
// from HTTP's rules too; the login server is the simulated network's, a far end only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../literal_http/literal_http_server.h"
#include "host/columns.h"
#include "literal_proxy.h"
#include "plugin/module.h"
#include "protocol/debug.h"
#include "protocol/packets.h"
#include "protocol/settings.h"
#include "session/connection.h"
#include "sim/host/sim_host.h"
#include "sim/network/connected.h"
#include "sim/network/login_server.h"

namespace plover::test {
namespace {

using Tunnel = LiteralProxy::Tunnel;
using sim::LogEntry;

constexpr uint32_t kAccount = 4004;
constexpr char kPassword[] = "haslo";
constexpr char kHub[] = "appmsg.literal.test";  // resolvable by nobody: only the proxy maps it
// The server the hub names; the proxy maps it. A loopback address: a direct connection,
// were the module to make one, stays on this machine.
constexpr char kNamedServer[] = "127.0.0.77";
constexpr char kHubPath[] = "/appsvc/appmsg4.asp";
constexpr char kProxyUser[] = "jan";
constexpr char kProxyPassword[] = "tajne-Haslo-77";
// base64("jan:tajne-Haslo-77")
constexpr char kProxyToken[] = "amFuOnRham5lLUhhc2xvLTc3";

bool eventually(sim::SimHost& host, const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        host.pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Everything the protocol client's debug log would write, at every level.
std::mutex debugMutex;
std::string debugText;
void collectDebug(int, const char* format, va_list ap) {
    char line[4096];
    std::vsnprintf(line, sizeof line, format, ap);
    std::lock_guard lock(debugMutex);
    debugText += line;
}

struct ProxySettings {
    uint16_t port = 0;
    bool hubOnly = false;
    bool authentication = false;
    std::string user, password;
};

// One plug-in copy in a simulated host of its own, its proxy set in the host's columns.
struct Copy {
    std::unique_ptr<sim::SimHost> host = std::make_unique<sim::SimHost>();
    std::unique_ptr<Module> module = std::make_unique<Module>(composeFeatures);
    size_t copy = 0;

    explicit Copy(const ProxySettings& proxy) {
        Module* m = module.get();
        copy = host->addInstance([m](HostMessage* message) { return m->handle(message); });
        host->setReconnectDelayMs(1000000000);
        host->setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(kAccount));
        host->setConfigText(slotNumber(0, col::PASS), kPassword);
        host->setConfigText(slotNumber(0, col::SERVER), "");
        host->setConfigInt(hostcol::PROXY_ON, 1);
        host->setConfigText(hostcol::PROXY_HOST, "127.0.0.1");
        host->setConfigInt(hostcol::PROXY_PORT, proxy.port);
        host->setConfigInt(hostcol::PROXY_HUB_ONLY, proxy.hubOnly ? 1 : 0);
        host->setConfigInt(hostcol::PROXY_AUTH_ON, proxy.authentication ? 1 : 0);
        host->setConfigText(hostcol::PROXY_USER, proxy.user);
        host->setConfigText(hostcol::PROXY_PASSWORD, proxy.password);
        host->start(copy);
    }
    ~Copy() {
        host.reset();
        module.reset();
    }
    void goOnline() { host->call(copy, HM_SET_STATUS, ST_ONLINE, 0); }
    bool connected() const { return module->connection() && module->connection()->connected(); }
    bool sessionEnded() const { return !module->connection()->sessionThread.running(); }
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const LogEntry& e : host->log()) {
            if (e.direction == LogEntry::Direction::ToHost && e.name == "HM_NOTIFY") {
                out.push_back(e.text("text"));
            }
        }
        return out;
    }
    // HM_RECONNECT_REQUEST with p1 = 1 since the copy was started.
    size_t reconnectionsAsked() const {
        size_t n = 0;
        bool started = false;
        for (const LogEntry& e : host->log()) {
            if (e.direction == LogEntry::Direction::ToPlugin && e.name == "HM_SET_STATUS") {
                started = true;
            }
            if (started && e.direction == LogEntry::Direction::ToHost &&
                e.name == "HM_RECONNECT_REQUEST" && e.number("p1") == 1) {
                ++n;
            }
        }
        return n;
    }
    // Whether anything the plug-in told the host mentions the text.
    bool toldHost(const std::string& needle) const {
        for (const LogEntry& e : host->log()) {
            if (e.direction != LogEntry::Direction::ToPlugin && e.name != "GetValue" &&
                e.mentions(needle)) {
                return true;
            }
        }
        return false;
    }
};

class LiteralProxyLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        ASSERT_TRUE(login_.start());
        login_.addAccount(kAccount, kPassword);
        ASSERT_TRUE(hub_.start());
        ASSERT_TRUE(proxy_.start());
        gg_hub_host = kHub;  // the live default port, 80: the proxy maps the name
        proxy_.route(kHub, 80, hub_.port());
        proxy_.route(kNamedServer, 443, login_.port());
        gg_login_timeout_ms = 3000;
        {
            std::lock_guard lock(debugMutex);
            debugText.clear();
        }
        gg_debug_level = 0xFF;
        gg_debug_handler = collectDebug;
    }
    void TearDown() override {
        gg_debug_handler = nullptr;
        gg_debug_level = 0;
        proxy_.stop();
        hub_.stop();
        login_.stop();
        gg_settings_reset();
    }
    void hubNames(const std::string& server) {
        hub_.answer(kHubPath, LiteralHttpServer::ok("0 0 " + server + " " + server + "\r\n"));
    }
    ProxySettings settings() const {
        ProxySettings s;
        s.port = proxy_.port();
        return s;
    }
    static std::string debugLog() {
        std::lock_guard lock(debugMutex);
        return debugText;
    }
    // The hub query as the proxy received it: absolute form, the hub's own fields.
    void checkHubQuery(const LiteralProxy::Request& r) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, std::string("http://") + kHub + kHubPath + "?fmnumber=" +
                                std::to_string(kAccount) + "&version=8.0.0.8713&fmt=2&lastmsg=0");
        EXPECT_EQ(r.version, "HTTP/1.0");
        EXPECT_EQ(r.field("Host"), kHub);
    }

    sim::LoginServer login_;
    sim::ConnectedState net_{login_};
    LiteralHttpServer hub_;
    LiteralProxy proxy_;
};

// Every way a conforming proxy may say yes to CONNECT opens the tunnel; the session then
// works through it: a status change after the login reaches the network.
TEST_F(LiteralProxyLogin, TheHubQueryInAbsoluteFormThenATunnelToTheNamedServer) {
    hubNames(std::string(kNamedServer) + ":8074");
    for (const Tunnel t : {Tunnel::Open, Tunnel::OpenWithFields, Tunnel::OpenHttp10}) {
        SCOPED_TRACE(int(t));
        proxy_.setTunnel(t);
        const size_t seen = proxy_.requests().size();
        const size_t tunnels = proxy_.tunnelsOpened();
        {
            Copy copy(settings());
            copy.goOnline();
            EXPECT_TRUE(eventually(
                *copy.host, [&] { return copy.connected(); }, 10000));
            EXPECT_TRUE(net_.waitOnline(kAccount, true, 5000));
            EXPECT_EQ(net_.statusOf(kAccount), GG_STATUS_AVAIL);
            copy.host->call(copy.copy, HM_SET_STATUS, ST_AWAY, 0);
            EXPECT_TRUE(eventually(
                *copy.host, [&] { return net_.statusOf(kAccount) == GG_STATUS_BUSY; }, 5000));
            EXPECT_EQ(copy.notices(), std::vector<std::string>{});
        }
        EXPECT_TRUE(net_.waitOnline(kAccount, false, 5000));
        const auto requests = proxy_.requests();
        ASSERT_EQ(requests.size(), seen + 2);
        checkHubQuery(requests[seen]);
        EXPECT_FALSE(requests[seen].has("Proxy-Authorization"));
        const LiteralProxy::Request& connect = requests[seen + 1];
        EXPECT_EQ(connect.method, "CONNECT");
        // The server the hub named, on the port a proxy is asked for.
        EXPECT_EQ(connect.target, std::string(kNamedServer) + ":443");
        EXPECT_EQ(connect.fields.size(), 0u);
        EXPECT_EQ(proxy_.tunnelsOpened(), tunnels + 1);
    }
    EXPECT_GT(proxy_.tunnelBytes(), 138u);  // the login packet at least went through
    EXPECT_EQ(hub_.requestsFor(kHubPath), 3u);
}

// With credentials set, both requests carry the Basic line, and the password shows nowhere
// else: not in the host's log, not in the protocol client's debug log at its fullest.
TEST_F(LiteralProxyLogin, CredentialsGoToTheProxyOnly) {
    hubNames(std::string(kNamedServer) + ":8074");
    proxy_.requireCredentials(kProxyUser, kProxyPassword);
    ProxySettings s = settings();
    s.authentication = true;
    s.user = kProxyUser;
    s.password = kProxyPassword;
    {
        Copy copy(s);
        copy.goOnline();
        EXPECT_TRUE(eventually(
            *copy.host, [&] { return copy.connected(); }, 10000));
        EXPECT_TRUE(net_.waitOnline(kAccount, true, 5000));
        EXPECT_FALSE(copy.toldHost(kProxyPassword));
        EXPECT_FALSE(copy.toldHost(kProxyToken));
    }
    const auto requests = proxy_.requests();
    ASSERT_EQ(requests.size(), 2u);
    checkHubQuery(requests[0]);
    EXPECT_EQ(requests[1].method, "CONNECT");
    for (const auto& r : requests) {
        EXPECT_EQ(r.field("Proxy-Authorization"), std::string("Basic ") + kProxyToken);
    }
    const std::string log = debugLog();
    EXPECT_NE(log.find("CONNECT"), std::string::npos);  // the debug log was being written
    EXPECT_EQ(log.find(kProxyPassword), std::string::npos);
    EXPECT_EQ(log.find(kProxyToken), std::string::npos);
}

// "Proxy for the hub only": the hub query goes through the proxy, the server connection
// goes straight to the server the hub named, on the port it named.
TEST_F(LiteralProxyLogin, ProxyForTheHubOnly) {
    hubNames("127.0.0.1:" + std::to_string(login_.port()));
    ProxySettings s = settings();
    s.hubOnly = true;
    {
        Copy copy(s);
        copy.goOnline();
        EXPECT_TRUE(eventually(
            *copy.host, [&] { return copy.connected(); }, 10000));
        EXPECT_TRUE(net_.waitOnline(kAccount, true, 5000));
        EXPECT_EQ(copy.notices(), std::vector<std::string>{});
    }
    const auto requests = proxy_.requests();
    ASSERT_EQ(requests.size(), 1u);
    checkHubQuery(requests[0]);
    EXPECT_EQ(proxy_.tunnelsOpened(), 0u);
}

// Credentials the proxy refuses for the hub query do not stand in the way of the direct
// attempt when the proxy carries the hub query only: that one goes around it.
TEST_F(LiteralProxyLogin, RefusedCredentialsForTheHubOnlyStillLetTheDirectAttemptGo) {
    proxy_.requireCredentials(kProxyUser, kProxyPassword);
    gg_https_port = login_.port();  // the entry's default port is refused, then this one
    ProxySettings s = settings();
    s.hubOnly = true;
    Copy copy(s);
    copy.host->setConfigText(slotNumber(0, col::SERVER), "127.0.0.1\r\n");
    copy.goOnline();
    EXPECT_TRUE(eventually(
        *copy.host, [&] { return copy.connected(); }, 10000));
    EXPECT_TRUE(net_.waitOnline(kAccount, true, 5000));
    EXPECT_EQ(copy.notices(),
              std::vector<std::string>{"Logowanie przez hub nieudane, łączę bezpośrednio"});
    EXPECT_EQ(proxy_.requests().size(), 1u);
}

// A proxy that refuses the tunnel, closes at once or says nothing: the login ends within its
// time limit, the user hears why, and nothing is retried on its own.
TEST_F(LiteralProxyLogin, ARefusedClosedOrQuietTunnelEndsTheLoginWithTheReason) {
    hubNames(std::string(kNamedServer) + ":8074");
    struct Case {
        Tunnel tunnel;
        const char* notice;
    } cases[] = {
        {Tunnel::Forbidden, "Logowanie nieudane: serwer proxy odmówił połączenia z serwerem"},
        {Tunnel::BadGateway, "Logowanie nieudane: serwer proxy odmówił połączenia z serwerem"},
        {Tunnel::AuthenticationAsked,
         "Logowanie nieudane: serwer proxy wymaga uwierzytelnienia, sprawdź nazwę użytkownika "
         "i hasło proxy w ustawieniach"},
        {Tunnel::CloseAtOnce, "Logowanie nieudane: brak połączenia z serwerem"},
        {Tunnel::Quiet, "Logowanie nieudane: serwer nie odpowiedział na czas"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.tunnel));
        proxy_.setTunnel(c.tunnel);
        const size_t seen = proxy_.requests().size();
        const auto start = std::chrono::steady_clock::now();
        Copy copy(settings());
        copy.goOnline();
        EXPECT_TRUE(eventually(
            *copy.host, [&] { return copy.sessionEnded(); }, 10000));
        // Within the login's limit of 3 s and a margin.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
        EXPECT_FALSE(copy.connected());
        EXPECT_EQ(copy.notices(), std::vector<std::string>{c.notice});
        const auto requests = proxy_.requests();
        ASSERT_EQ(requests.size(), seen + 2);
        EXPECT_EQ(requests[seen + 1].method, "CONNECT");
        EXPECT_EQ(proxy_.tunnelsOpened(), 0u);
    }
}

// Credentials the proxy does not take: the hub query already gets 407, the login fails
// saying so, and neither a direct attempt nor a reconnection follows, since another try
// would meet the same answer.
TEST_F(LiteralProxyLogin, WrongCredentialsEndTheLoginWithoutRetrying) {
    hubNames(std::string(kNamedServer) + ":8074");
    proxy_.requireCredentials(kProxyUser, kProxyPassword);
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "a wrong password" : "no credentials");
        ProxySettings s = settings();
        s.authentication = given;
        s.user = kProxyUser;
        s.password = "zle";
        const size_t seen = proxy_.requests().size();
        Copy copy(s);
        copy.host->setConfigText(slotNumber(0, col::SERVER), std::string(kNamedServer) + "\r\n");
        copy.host->setConfigInt(hostcol::RECONNECT, 1);
        copy.host->setReconnectDelayMs(50);
        copy.goOnline();
        EXPECT_TRUE(eventually(
            *copy.host, [&] { return copy.sessionEnded(); }, 8000));
        // Time for a reconnection that should not come.
        eventually(
            *copy.host, [] { return false; }, 500);
        EXPECT_FALSE(copy.connected());
        EXPECT_EQ(copy.notices(),
                  std::vector<std::string>{
                      "Logowanie nieudane: serwer proxy wymaga uwierzytelnienia, sprawdź nazwę "
                      "użytkownika i hasło proxy w ustawieniach"});
        EXPECT_EQ(copy.reconnectionsAsked(), 0u);
        const auto requests = proxy_.requests();
        ASSERT_EQ(requests.size(), seen + 1);
        checkHubQuery(requests[seen]);
        EXPECT_FALSE(copy.toldHost("zle"));
    }
}

// While the proxy says nothing, the host's thread is never held: going offline ends the
// login at once, without a notice.
TEST_F(LiteralProxyLogin, GoingOfflineCutsAQuietProxyShort) {
    hubNames(std::string(kNamedServer) + ":8074");
    proxy_.setTunnel(Tunnel::Quiet);
    gg_login_timeout_ms = 30000;
    Copy copy(settings());
    copy.goOnline();
    ASSERT_TRUE(eventually(
        *copy.host, [&] { return proxy_.requests().size() == 2; }, 5000));
    const auto start = std::chrono::steady_clock::now();
    copy.host->call(copy.copy, HM_SET_STATUS, ST_OFFLINE, 0);
    EXPECT_TRUE(eventually(
        *copy.host, [&] { return copy.sessionEnded(); }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(copy.notices(), std::vector<std::string>{});
}

}  // namespace
}  // namespace plover::test
