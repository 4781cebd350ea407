// The session thread: login parameters, the hub attempt and the one direct attempt, the
// notices, the reconnection requests and the end of a login.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "protocol/packets.h"
#include "session/session_thread.h"
#include "session_fixture.h"

namespace plover::test {
namespace {

const char kHubFailed[] = "Logowanie przez hub nieudane, łączę bezpośrednio";
const char kUnreachable[] = "Logowanie nieudane: brak połączenia z serwerem";
const char kRefused[] =
    "Logowanie nieudane: serwer odrzucił numer lub hasło, popraw je w ustawieniach";
const char kTimeLimit[] = "Logowanie nieudane: serwer nie odpowiedział na czas";
const char kServerDisconnected[] = "Zostałeś rozłączony przez serwer";

TEST(ServerEntries, SplitAtLineFeeds) {
    struct Case {
        std::string list;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"", {}},
        {"\r\n\r\n\n", {}},
        {"1.2.3.4", {"1.2.3.4"}},
        {"1.2.3.4\r\n5.6.7.8\r\n", {"1.2.3.4", "5.6.7.8"}},
        {"1.2.3.4 \t\n\n 5.6.7.8", {"1.2.3.4", " 5.6.7.8"}},
    };
    for (const Case& c : cases) EXPECT_EQ(serverEntries(c.list), c.entries) << c.list;
}

// The login's copies of the password and proxy credentials are zeroed in place, not just
// let go of, once the login is over.
TEST_F(SessionTest, LoginSecretsAreZeroedWhenDropped) {
    host_->setConfigInt(hostcol::PROXY_ON, 1);
    host_->setConfigInt(hostcol::PROXY_AUTH_ON, 1);
    host_->setConfigText(hostcol::PROXY_USER, "ala");
    host_->setConfigText(hostcol::PROXY_PASSWORD, "ma kota i psa, i to wcale niemało");
    start();
    LoginRequest request;
    fillLoginRequest(connection(), request);
    ASSERT_EQ(request.password, kPassword);
    const std::pair<const char*, size_t> secrets[] = {
        {request.password.data(), request.password.size()},
        {request.proxyPassword.data(), request.proxyPassword.size()},
    };
    request.dropSecrets();
    for (const auto& [bytes, size] : secrets) {
        EXPECT_EQ(std::string(bytes, size), std::string(size, '\0'));
    }
    EXPECT_EQ(request.params.password, nullptr);
    EXPECT_EQ(request.settings.proxy_password, nullptr);
}

// A hub named by the environment when the copy is built is the copy's hub for good: the
// library-wide hub is not asked, and a change of the environment later changes nothing.
class EnvironmentHubTest : public SessionTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(otherHub_.start());
        saved_ = platform::environmentValue("PLOVER_HUB");
        ASSERT_TRUE(platform::setEnvironment("PLOVER_HUB",
                                             "127.0.0.1:" + std::to_string(otherHub_.port())));
        SessionTest::SetUp();  // builds the copy
        ASSERT_TRUE(platform::setEnvironment("PLOVER_HUB", "127.0.0.1:1"));
        otherHub_.setServer("127.0.0.1", login_.port());
        // The library's own hub as it is built in (the fixture's hub stays unasked).
        gg_hub_host = nullptr;
        gg_settings_reset();
        gg_https_port = closedPort();
    }
    void TearDown() override {
        SessionTest::TearDown();
        otherHub_.stop();
        if (saved_.empty()) {
            platform::unsetEnvironment("PLOVER_HUB");
        } else {
            platform::setEnvironment("PLOVER_HUB", saved_);
        }
    }
    sim::HubServer otherHub_;
    std::string saved_;
};

TEST_F(EnvironmentHubTest, TheCopyLogsInThroughTheHubItWasBuiltWith) {
    start();
    logIn();
    EXPECT_EQ(otherHub_.requests().size(), 1u);
    EXPECT_TRUE(hub_.requests().empty());
}

// Listens on one loopback address and counts the connections it gets (closing each).
class Recorder {
  public:
    // With port 0 the system picks a free port, which is read back from the socket for port(). The
    // accepting thread starts only once the socket listens; after a failure the destructor still
    // closes the descriptor.
    bool start(uint32_t address, uint16_t port) {
        fd_ = net::tcpSocket();
        if (fd_ < 0 || net::bindTo(fd_, address, port) != 0 || net::listenOn(fd_, 8) != 0) {
            return false;
        }
        net::localEndpoint(fd_, nullptr, &port_);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = net::acceptFrom(fd_);
                if (c < 0) return;
                // Counted before the close, so a client that has seen its connection end is
                // already in the count.
                ++connections_;
                net::closeSocket(c);
            }
        });
        return true;
    }
    ~Recorder() {
        // The shutdown makes the blocked accept fail, which ends the thread's loop. The descriptor
        // is closed only after the join, since its number could otherwise be reused while the
        // thread still accepts on it.
        if (fd_ >= 0) net::shutdownBoth(fd_);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) net::closeSocket(fd_);
    }
    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> connections_{0};
};

uint32_t address(const char* dotted) {
    uint32_t a = 0;
    net::parseAddress(dotted, &a);
    return a;
}

class LoginTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        // 1000000000 ms is more than eleven days, so each login seen in these tests comes from a
        // status change made by the test or from the module itself.
        host_->setReconnectDelayMs(1000000000);  // the host never reconnects by itself here
    }
    // Texts of the HM_NOTIFY messages sent from `from` on.
    std::vector<std::string> notices(size_t from = 0) const {
        std::vector<std::string> out;
        for (const LogEntry& e : sent("HM_NOTIFY", from)) out.push_back(e.text("text"));
        return out;
    }
    // The p1 values in sending order: 1 asks the host for a reconnection, 0 withdraws the request.
    // An empty list means that the host was told neither.
    std::vector<int64_t> reconnectRequests(size_t from = 0) const {
        std::vector<int64_t> out;
        for (const LogEntry& e : sent("HM_RECONNECT_REQUEST", from)) out.push_back(e.number("p1"));
        return out;
    }
    // Changes a global of the protocol library, so it has to come before the status change that
    // starts the login.
    void hubFails() { gg_hub_port = closedPort(); }
};

TEST_F(LoginTest, LogsInThroughTheHubWithTheStatusWordAndDescription) {
    login_.setExpectedImageSize(255);
    host_->setConfigText(column(col::DCC_IP), "10.1.2.3");
    start();
    setStatus(ST_DND, "abc");
    ASSERT_TRUE(waitConnected());
    ASSERT_TRUE(net_->waitOnline(kUin, true, 5000));
    EXPECT_TRUE(login_.loginProblems().empty());
    EXPECT_EQ(net_->statusOf(kUin), 0x4022u);
    EXPECT_EQ(net_->descriptionOf(kUin), "abc");
    // A single request shows that the login went through on the first hub attempt.
    EXPECT_EQ(hub_.requests().size(), 1u);
    // After the login: the reconnection request withdrawn, status and description stored.
    EXPECT_EQ(reconnectRequests().back(), 0);
    EXPECT_EQ(host_->config(column(col::STATUS))->number, static_cast<int32_t>(ST_DND));
    EXPECT_EQ(host_->config(column(col::DESCRIPTION))->text, "abc");
    EXPECT_TRUE(notices().empty());
    EXPECT_NE(connection().session.load(), nullptr);
    EXPECT_TRUE(connection().pingThread.running());
}

TEST_F(LoginTest, HubFailureTriesOneOfThreeServersOnce) {
    Recorder servers[3];
    const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    ASSERT_TRUE(servers[0].start(address(addresses[0]), 0));
    const uint16_t port = servers[0].port();
    for (int i = 1; i < 3; ++i) ASSERT_TRUE(servers[i].start(address(addresses[i]), port));
    gg_https_port = port;  // the fallback port after the default one is refused
    hubFails();
    setConfigText(col::SERVER, "127.0.0.2\r\n127.0.0.3\r\n127.0.0.4\r\n");
    start();
    setStatus(ST_ONLINE);
    ASSERT_TRUE(waitThreadsEnded());
    EXPECT_EQ(servers[0].connections() + servers[1].connections() + servers[2].connections(), 1);
    EXPECT_EQ(notices(), (std::vector<std::string>{kHubFailed, kUnreachable}));
    EXPECT_EQ(sent("HM_NOTIFY")[0].number("icon"), 0x40A00000);
    EXPECT_FALSE(connection().connected());
}

// The direct attempt picks its entry at random (a generator seeded with the time in
// seconds): logins in different seconds reach different servers, not always the first.
TEST_F(LoginTest, TheDirectAttemptPicksAmongTheServers) {
    Recorder servers[3];
    const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    ASSERT_TRUE(servers[0].start(address(addresses[0]), 0));
    const uint16_t port = servers[0].port();
    for (int i = 1; i < 3; ++i) ASSERT_TRUE(servers[i].start(address(addresses[i]), port));
    gg_https_port = port;
    gg_login_timeout_ms = 0;  // no timer on the clock below
    hubFails();
    setConfigText(col::SERVER, "127.0.0.2\r\n127.0.0.3\r\n127.0.0.4\r\n");
    platform::FakeClock clock(1700000000, true);
    const platform::ScopedClock scoped(clock);
    start();
    constexpr int kLogins = 6;
    for (int i = 0; i < kLogins; ++i) {
        setStatus(ST_ONLINE);
        ASSERT_TRUE(waitThreadsEnded());
        call(HM_DISCONNECT);
        clock.advanceMs(1000);
    }
    int total = 0, reached = 0;
    for (const Recorder& server : servers) {
        total += server.connections();
        reached += server.connections() > 0;
    }
    EXPECT_EQ(total, kLogins) << "one direct attempt per login";
    EXPECT_GE(reached, 2) << "the pick moves with the time";
}

TEST_F(LoginTest, HubFailureLogsInDirectly) {
    // Leads the direct attempt to the simulated login server, which accepts the login this time.
    gg_https_port = login_.port();
    hubFails();
    setConfigText(col::SERVER, "127.0.0.1");
    start();
    setStatus(ST_ONLINE);
    ASSERT_TRUE(waitConnected());
    // The hub notice is shown although the login succeeds in the end, and no failure notice
    // follows it.
    EXPECT_EQ(notices(), (std::vector<std::string>{kHubFailed}));
    EXPECT_TRUE(net_->waitOnline(kUin, true, 5000));
}

TEST_F(LoginTest, NoDirectAttemptWithoutAUsableEntry) {
    for (const char* list : {"", "\r\n\r\n", "serwer.example", "0.0.0.0"}) {
        SCOPED_TRACE(list);
        TearDown();
        SetUp();
        gg_https_port = login_.port();
        hubFails();
        setConfigText(col::SERVER, list);
        start();
        setStatus(ST_ONLINE);
        ASSERT_TRUE(waitThreadsEnded());
        EXPECT_EQ(notices(), (std::vector<std::string>{kUnreachable}));
        EXPECT_EQ(login_.tcp().connectionsAccepted(), 0);
    }
}

// A failure another attempt may mend asks for a reconnection when the host allows; a
// refused password never does.
TEST_F(LoginTest, FailedLoginAsksForAReconnectionOnlyWhenAnotherAttemptCanHelp) {
    struct Case {
        bool wrongPassword;
        int reconnect;
        const char* notice;
        std::vector<int64_t> requests;  // after the status change's own
    };
    for (const Case& c : {Case{false, 1, kUnreachable, {1}}, Case{false, 0, kUnreachable, {}},
                          Case{true, 1, kRefused, {}}}) {
        SCOPED_TRACE(c.notice + std::to_string(c.reconnect));
        TearDown();
        SetUp();
        if (c.wrongPassword) {
            login_.addAccount(kUin, "inne");  // the password the host has is wrong now
        } else {
            hubFails();
        }
        host_->setConfigInt(hostcol::RECONNECT, c.reconnect);
        start();
        const size_t from = host_->logSize();
        setStatus(ST_ONLINE);
        ASSERT_TRUE(waitThreadsEnded());
        EXPECT_EQ(notices(from), (std::vector<std::string>{c.notice}));
        EXPECT_EQ(reconnectRequests(from), c.requests);
        if (!c.requests.empty()) {
            const auto log = host_->logFrom(from);
            size_t notice = 0, request = 0;
            for (size_t i = 0; i < log.size(); ++i) {
                if (log[i].name == "HM_NOTIFY") notice = i;
                if (log[i].name == "HM_RECONNECT_REQUEST") request = i;
            }
            EXPECT_LT(notice, request) << "the notice comes first";
        }
        EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
        EXPECT_EQ(connection().session.load(), nullptr);
    }
}

// Each cause has its own notice; the verdicts that stand (and a missing number) send no
// reconnection request and make no direct attempt.
TEST_F(LoginTest, ANoticePerCause) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* notice;
        bool reconnects;
    };
    const Case cases[] = {
        {"no number", [this] { setConfig(col::LOGIN, 0); },
         "Logowanie nieudane: nie ustawiono numeru Gadu-Gadu (Nr gg)", false},
        {"wrong password", [this] { login_.addAccount(kUin, "inne"); }, kRefused, false},
        {"too many attempts",
         [this] {
             login_.addAccount(kUin, "inne");
             login_.setMaxWrongAttempts(0);
         },
         "Logowanie nieudane: zbyt wiele prób z błędnym hasłem, popraw hasło i spróbuj później",
         false},
        {"no hub", [this] { hubFails(); }, kUnreachable, true},
        {"service down",
         [this] {
             sim::HubReply reply;
             reply.hostToken = "notoperating";
             hub_.setReply(reply);
         },
         "Logowanie nieudane: usługa jest chwilowo niedostępna", true},
        {"unknown verdict", [this] { login_.setMode(sim::LoginMode::UnknownVerdict); },
         "Logowanie nieudane: nieoczekiwana odpowiedź serwera", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (!c.reconnects) {
            // A direct attempt, were one made, would reach the login server again.
            setConfigText(col::SERVER, "127.0.0.1");
            gg_https_port = login_.port();
        }
        host_->setConfigInt(hostcol::RECONNECT, 1);
        c.arrange();
        start();
        const size_t from = host_->logSize();
        const size_t logins = frames(GG_LOGIN80).size();
        setStatus(ST_ONLINE);
        ASSERT_TRUE(waitThreadsEnded());
        EXPECT_EQ(notices(from), (std::vector<std::string>{c.notice}));
        EXPECT_EQ(reconnectRequests(from),
                  c.reconnects ? std::vector<int64_t>{1} : std::vector<int64_t>{});
        if (!c.reconnects) {
            EXPECT_LE(frames(GG_LOGIN80).size() - logins, 1u)
                << "no direct attempt after the verdict";
        }
        EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
    }
}

// With no account number nothing goes to the network: no hub query, no connection.
TEST_F(LoginTest, NothingIsSentWithoutANumber) {
    setConfig(col::LOGIN, 0);
    start();
    setStatus(ST_ONLINE);
    ASSERT_TRUE(waitThreadsEnded());
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(hub_.tcp().connectionsAccepted(), 0);
    EXPECT_EQ(login_.tcp().connectionsAccepted(), 0);
    EXPECT_FALSE(connection().connected());
}

TEST_F(LoginTest, ServerDisconnectionNoticeAndTheReconnection) {
    struct Case {
        int dontConnect;
        std::vector<int64_t> requests;
    };
    // The host allows reconnection in both cases, so the module's own setting alone decides
    // whether a request is sent.
    for (const Case& c : {Case{0, {1}}, Case{1, {}}}) {
        SCOPED_TRACE(c.dontConnect);
        TearDown();
        SetUp();
        setConfig(col::DONT_CONNECT_IF_SERVER_DISCONNECTS, c.dontConnect);
        host_->setConfigInt(hostcol::RECONNECT, 1);
        start();
        logIn();
        const size_t from = host_->logSize();
        ASSERT_TRUE(net_->sendFrame(kUin, GG_DISCONNECT_WARNING, ""));
        // Waits for the notice before closing, which ties it to the warning frame and not to the
        // loss of the connection.
        ASSERT_TRUE(host_->waitFor("HM_NOTIFY", kServerDisconnected, 5000, from));
        ASSERT_TRUE(net_->closeConnection(kUin));
        ASSERT_TRUE(waitThreadsEnded());
        EXPECT_EQ(sent("HM_NOTIFY", from)[0].number("icon"), 0x20A00000);
        EXPECT_EQ(reconnectRequests(from), c.requests);
        EXPECT_FALSE(connection().connected());
        EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
    }
}

// The user goes offline while the server's disconnection notice is being handled: no
// second disconnect and no reconnection follows.
TEST_F(LoginTest, GoingOfflineDuringTheServerDisconnectionNoticeStaysOffline) {
    setConfig(col::DONT_CONNECT_IF_SERVER_DISCONNECTS, 0);
    host_->setConfigInt(hostcol::RECONNECT, 1);
    start();
    logIn();
    const std::thread::id main = std::this_thread::get_id();
    std::atomic<bool> fired{false}, offline{false};
    std::thread change;
    host_->setReceiveHook([&](size_t, const HostMessage& m) {
        if (m.id != HM_NOTIFY || std::this_thread::get_id() == main || fired.exchange(true)) {
            return;
        }
        change = std::thread([&] {
            setStatus(ST_OFFLINE);
            offline = true;
        });
        for (int i = 0; i < 5000 && !offline; ++i) platform::sleepMs(1);
    });
    const size_t from = host_->logSize();
    ASSERT_TRUE(net_->sendFrame(kUin, GG_DISCONNECT_WARNING, ""));
    ASSERT_TRUE(eventually(*host_, [&] { return offline.load(); }));
    change.join();
    host_->setReceiveHook(nullptr);
    ASSERT_TRUE(waitThreadsEnded());
    EXPECT_EQ(reconnectRequests(from), (std::vector<int64_t>{0}));
    int disconnects = 0;
    for (const LogEntry& e : sent("HM_LOG", from)) disconnects += e.text("text") == "disconnect()";
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
}

TEST_F(LoginTest, LostConnectionDisconnectsAndAsksForAReconnection) {
    host_->setConfigInt(hostcol::RECONNECT, 1);
    const int32_t row = host_->addContact(std::to_string(kPeer));
    gg_login_params p{};
    p.uin = kPeer;
    p.password = kPassword;
    gg_session* peer = gg_login(&p);  // online, so the row shows a presence
    ASSERT_NE(peer, nullptr);
    start();
    logIn();
    ASSERT_TRUE(eventually(*host_, [&] { return host_->contact(row)->status == ST_ONLINE; }));
    const std::unique_ptr<gg_session, void (*)(gg_session*)> peerEnds(peer, [](gg_session* s) {
        gg_logoff(s);
        gg_free_session(s);
    });
    const size_t from = host_->logSize();
    ASSERT_TRUE(net_->closeConnection(kUin));
    ASSERT_TRUE(waitThreadsEnded());
    EXPECT_EQ(reconnectRequests(from), (std::vector<int64_t>{1}));
    const auto notices = sent("HM_NOTIFY", from);
    ASSERT_EQ(notices.size(), 1u) << "the user hears of the loss once";
    EXPECT_EQ(notices[0].text("text"), "Połączenie z serwerem zostało przerwane");
    EXPECT_EQ(sent("HM_SET_CONTACT_STATUS", from).size(), 1u);
    EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
    EXPECT_FALSE(connection().connected());
    EXPECT_EQ(connection().session.load(), nullptr);
    // A status change now starts a new login.
    setStatus(ST_AWAY);
    ASSERT_TRUE(waitConnected());
    EXPECT_TRUE(eventually(*host_, [&] { return net_->statusOf(kUin) == 0x0003u; }));
}

// The session thread has withdrawn its lost session and is still telling the host (the
// contacts going offline) when the user picks a status: that choice is not lost, the
// thread logs in again with it.
TEST_F(LoginTest, AStatusChosenWhileALostConnectionEndsLogsInAgain) {
    start();
    logIn();
    // The hook runs on whichever thread sends the message. This id lets it pass over messages of
    // the test's own thread and act only on those from elsewhere.
    const std::thread::id main = std::this_thread::get_id();
    std::atomic<bool> fired{false}, changed{false};
    std::thread change;
    host_->setReceiveHook([&](size_t, const HostMessage& m) {
        if (m.id != HM_LOG || std::this_thread::get_id() == main) return;
        if (std::string(reinterpret_cast<const char*>(m.p1)) != "gg_logoff() ok") return;
        // Fires once only: a later logoff, such as the one in TearDown, writes the same line and
        // would otherwise start a second change.
        if (fired.exchange(true)) return;
        // The change comes from a thread of its own because the session thread is held in this
        // hook, just after its logoff line and before it has finished with the lost connection.
        change = std::thread([&] {
            setStatus(ST_AWAY);
            changed = true;
        });
        // Holds the session thread until the status is set, which keeps the overlap certain. The
        // wait is bounded at about five seconds, so a status change that itself waited for the
        // session thread could not block both for good.
        for (int i = 0; i < 5000 && !changed; ++i) platform::sleepMs(1);
    });
    ASSERT_TRUE(net_->closeConnection(kUin));
    ASSERT_TRUE(eventually(*host_, [&] { return changed.load(); }));
    change.join();
    // The hook captures locals of this test by reference, so it is removed before they go out of
    // scope; TearDown still sends messages.
    host_->setReceiveHook(nullptr);
    EXPECT_TRUE(eventually(*host_, [&] { return net_->statusOf(kUin) == 0x0003u; }));
    EXPECT_TRUE(waitConnected());
    EXPECT_EQ(call(HM_GET_STATUS), ST_AWAY);
    EXPECT_EQ(host_->ownStatus(), ST_AWAY);
}

TEST_F(LoginTest, GoingOfflineLogsOffWithoutAReconnection) {
    // Reconnection is allowed on purpose: the single 0 expected below then shows that the user's
    // choice to go offline overrides it.
    host_->setConfigInt(hostcol::RECONNECT, 1);
    start();
    logIn();
    const size_t from = host_->logSize();
    call(HM_DISCONNECT);
    // Checked before waiting for the threads, because the connection has to be gone by the time
    // HM_DISCONNECT returns.
    EXPECT_FALSE(connection().connected());
    EXPECT_EQ(connection().session.load(), nullptr);
    ASSERT_TRUE(waitThreadsEnded());
    EXPECT_TRUE(net_->waitOnline(kUin, false, 5000));
    EXPECT_EQ(reconnectRequests(from), (std::vector<int64_t>{0}));
    const auto offline = frames(GG_NEW_STATUS80);
    ASSERT_FALSE(offline.empty());
    // The last status frame has to be the offline one, so the server learned of the change before
    // the connection ended.
    EXPECT_EQ(parseStatusFrame(offline.back()).status, 0x0001u);
    // One disconnect only: the session thread leaves it to the change to offline.
    int disconnects = 0;
    // Adds 1 for each matching line, the comparison's bool being converted to int.
    for (const LogEntry& e : sent("HM_LOG", from)) disconnects += e.text("text") == "disconnect()";
    EXPECT_EQ(disconnects, 1);
}

TEST_F(LoginTest, EndWhileLoggedInWaitsForBothThreads) {
    start();
    logIn();
    ASSERT_TRUE(connection().pingThread.running());
    // No HM_DISCONNECT comes first, so ending the module has to log off and stop both threads by
    // itself. The state is gone afterwards, which is why the checks below ask the module and the
    // simulated server instead of connection().
    host_->stop(copy_);  // HM_END, HM_DEINIT
    EXPECT_EQ(module_->state(), nullptr);
    EXPECT_TRUE(net_->waitOnline(kUin, false, 5000));
    const auto offline = frames(GG_NEW_STATUS80);
    ASSERT_FALSE(offline.empty());
    EXPECT_EQ(parseStatusFrame(offline.back()).status, 0x0001u);
}

// The host reconnects at once (as the console does) on a stepped clock.
class ReconnectionTest : public LoginTest {
  protected:
    void SetUp() override {
        LoginTest::SetUp();
        host_->setReconnectDelayMs(0);
        host_->setConfigInt(hostcol::RECONNECT, 1);
        gg_login_timeout_ms = 0;  // its timer would be one more deadline on the clock
        scoped_.emplace(clock_);
    }
    void TearDown() override {
        clock_.runFree();
        LoginTest::TearDown();
        scoped_.reset();
    }
    // Moves the clock from one waiting deadline to the next, pumping the host, until no
    // deadline up to `until` appears within a second of real time (a thread between two
    // waits, or one waiting without a time limit, is waited out); the deadlines moved to.
    std::vector<int64_t> runUntil(int64_t until) {
        std::vector<int64_t> steps;
        for (;;) {
            std::optional<int64_t> next;
            if (!eventually(
                    *host_,
                    [&] {
                        next = clock_.nextDeadline(0);
                        return next.has_value() && *next <= until;
                    },
                    1000)) {
                break;
            }
            steps.push_back(*next);
            clock_.advanceTo(*next);
        }
        return steps;
    }
    size_t noticesOf(const char* text) const {
        size_t n = 0;
        for (const std::string& t : notices()) n += t == text;
        return n;
    }

    SteppedClock clock_;
    std::optional<platform::ScopedClock> scoped_;
};

TEST_F(ReconnectionTest, ARefusedPasswordIsTriedOnce) {
    login_.addAccount(kUin, "inne");
    start();
    const size_t from = host_->logSize();
    setStatus(ST_ONLINE);
    ASSERT_TRUE(waitThreadsEnded());
    runUntil(30000);
    host_->pump();
    EXPECT_EQ(frames(GG_LOGIN80).size(), 1u);
    EXPECT_EQ(notices(), (std::vector<std::string>{kRefused}));
    EXPECT_TRUE(reconnectRequests(from).empty());
}

// An unreachable network: the attempts come 5 s, then 10 s apart (each up to a fifth more),
// three in the first 30 s, with one notice; a successful login starts the count again.
TEST_F(ReconnectionTest, DelaysGrowAfterNetworkFailuresAndALoginResetsThem) {
    hubFails();
    start();
    setStatus(ST_ONLINE);
    const std::vector<int64_t> steps = runUntil(30000);
    EXPECT_EQ(noticesOf(kUnreachable), 1u) << "the same cause is told once";
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_GE(steps[0], 5000);
    EXPECT_LE(steps[0], 6000);
    EXPECT_GE(steps[1] - steps[0], 10000);
    EXPECT_LE(steps[1] - steps[0], 12000);
    // The next one waits 20 s or more.
    const auto third = clock_.nextDeadline();
    ASSERT_TRUE(third);
    EXPECT_GE(*third - steps[1], 20000);
    EXPECT_LE(*third - steps[1], 24000);

    gg_hub_port = hub_.port();  // the network is back
    clock_.advanceTo(*third);
    ASSERT_TRUE(waitConnected());
    ASSERT_TRUE(net_->waitOnline(kUin, true, 5000));
    const int64_t lost = clock_.monotonicMs();
    ASSERT_TRUE(net_->closeConnection(kUin));
    ASSERT_TRUE(eventually(
        *host_, [&] { return !connection().connected() && !connection().pingThread.running(); }));
    const auto next = [&] {
        std::optional<int64_t> n;
        eventually(*host_, [&] { return (n = clock_.nextDeadline(0)).has_value(); });
        return n;
    }();
    ASSERT_TRUE(next);
    EXPECT_GE(*next - lost, 5000) << "the first delay again";
    EXPECT_LE(*next - lost, 6000);
}

// During an outage the host's reconnections fail for the same cause, told once; the user's
// own choice of a status is answered with the notice again.
TEST_F(ReconnectionTest, AnOutageIsOneNoticeUntilTheUserChoosesAgain) {
    hubFails();
    start();
    setStatus(ST_ONLINE);
    ASSERT_EQ(runUntil(30000).size(), 2u);
    ASSERT_TRUE(eventually(*host_, [&] { return clock_.nextDeadline(0).has_value(); }));
    EXPECT_EQ(noticesOf(kUnreachable), 1u);
    setStatus(ST_AWAY);  // the user, while the next reconnection waits its turn
    EXPECT_TRUE(eventually(*host_, [&] { return noticesOf(kUnreachable) == 2; }));
}

// A host that connects again at once, from inside the reconnection request after a failed
// login: that connection is served (the failed login counts as ended by then), not lost to
// a login that still looks in progress.
TEST_F(ReconnectionTest, AReconnectionAskedForAtOnceIsServed) {
    hubFails();
    host_->setReconnectDelayMs(1000000000);  // the hook below reconnects instead
    start();
    const std::thread::id main = std::this_thread::get_id();
    std::atomic<bool> fired{false}, done{false};
    std::thread reconnect;
    host_->setReceiveHook([&](size_t, const HostMessage& m) {
        if (m.id != HM_RECONNECT_REQUEST || m.p1 != 1 || std::this_thread::get_id() == main ||
            fired.exchange(true)) {
            return;
        }
        gg_hub_port = hub_.port();  // the network is back
        reconnect = std::thread([&] {
            call(HM_CONNECT);
            done = true;
        });
        for (int i = 0; i < 5000 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    setStatus(ST_ONLINE);
    ASSERT_TRUE(eventually(*host_, [&] { return done.load(); }));
    reconnect.join();
    host_->setReceiveHook(nullptr);
    runUntil(10000);  // the reconnection's turn, 5 s on
    EXPECT_TRUE(waitConnected());
}

// A status the user chooses is served at once, even while a reconnection waits its turn.
TEST_F(ReconnectionTest, AStatusChosenDoesNotWait) {
    hubFails();
    start();
    setStatus(ST_ONLINE);
    ASSERT_TRUE(eventually(*host_, [&] { return clock_.nextDeadline(0).has_value(); }));
    gg_hub_port = hub_.port();
    setStatus(ST_AWAY);
    EXPECT_TRUE(waitConnected());
    EXPECT_EQ(clock_.monotonicMs(), 0);
}

// A login whose peer accepts and then never answers: only going offline can end it.
class StuckLoginTest : public LoginTest {
  protected:
    void SetUp() override {
        LoginTest::SetUp();
        silentHub_ = std::make_unique<sim::TcpServer>();
        // Reads and drops one byte at a time until the connection ends and never answers, so the
        // client's request is taken but its reply never comes.
        ASSERT_TRUE(silentHub_->start([](sim::Connection& c) {
            std::string ignored;
            while (c.recvExact(1, &ignored, true)) {
            }
        }));
        // A direct attempt would reach the recorder (the default port is refused there).
        direct_ = std::make_unique<Recorder>();
        ASSERT_TRUE(direct_->start(address("127.0.0.2"), 0));
        gg_https_port = direct_->port();
        setConfigText(col::SERVER, "127.0.0.2");
        // Reconnection is allowed, so a test that sees no request with 1 knows the module held it
        // back and not the host's setting.
        host_->setConfigInt(hostcol::RECONNECT, 1);
    }
    void TearDown() override {
        // Should a login still hang, the servers' end releases it before HM_END waits.
        if (silentHub_) silentHub_->stop();
        login_.stop();
        LoginTest::TearDown();
        silentHub_.reset();
        direct_.reset();
    }
    // Starts a login that gets stuck on the silent hub or on a login server that never
    // sends its seed, and waits until the peer holds its connection.
    void startStuckLogin(bool silentHub) {
        if (silentHub) {
            // In the other case the hub keeps working, so the login gets past it and hangs one
            // step later, at the login server.
            gg_hub_port = silentHub_->port();
        } else {
            login_.setMode(sim::LoginMode::Silent);
        }
        start();
        setStatus(ST_ONLINE);
        sim::TcpServer& peer = silentHub ? *silentHub_ : login_.tcp();
        ASSERT_TRUE(eventually(*host_, [&] { return peer.connectionsAccepted() > 0; }));
        // Stuck: still logging in a while later.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(connection().sessionThread.running());
        ASSERT_FALSE(connection().connected());
    }

    std::unique_ptr<sim::TcpServer> silentHub_;
    std::unique_ptr<Recorder> direct_;
};

TEST_F(StuckLoginTest, GoingOfflineEndsTheLogin) {
    for (const bool silentHub : {true, false}) {
        SCOPED_TRACE(silentHub ? "silent hub" : "silent server");
        TearDown();
        SetUp();
        startStuckLogin(silentHub);
        // Taken once the login is stuck, so only what going offline causes is looked at: one
        // withdrawn request and no notice.
        const size_t from = host_->logSize();
        call(HM_DISCONNECT);
        ASSERT_TRUE(waitThreadsEnded());
        EXPECT_TRUE(notices(from).empty()) << "the user ended the login: no failure notice";
        EXPECT_EQ(reconnectRequests(from), (std::vector<int64_t>{0}));
        // The hub attempt ends without success here too, but a login ended by the user must not go
        // on to the configured server.
        EXPECT_EQ(direct_->connections(), 0) << "no direct attempt";
        EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
        EXPECT_FALSE(connection().connected());
        EXPECT_EQ(connection().session.load(), nullptr);
        EXPECT_EQ(connection().loginSession.load(), nullptr);
        // The login frame answers the server's seed, and neither silent peer sends one.
        EXPECT_TRUE(frames(GG_LOGIN80).empty());
    }
}

// A hub or server that accepts and then stays silent: the time limit ends that attempt as
// a failed one, and the direct attempt follows with a time limit of its own (here it
// fails: the recorder closes at once); without a server list the login ends with the time
// limit's notice. Either way a reconnection request follows.
TEST_F(StuckLoginTest, TheTimeLimitEndsASilentLogin) {
    for (const bool silentHub : {true, false}) {
        for (const bool servers : {true, false}) {
            SCOPED_TRACE(std::string(silentHub ? "silent hub" : "silent server") +
                         (servers ? ", a server list" : ", no server list"));
            TearDown();
            SetUp();
            if (!servers) setConfigText(col::SERVER, "");
            gg_login_timeout_ms = 2000;  // well past the fixture's check that it is stuck
            const size_t from = host_->logSize();
            startStuckLogin(silentHub);
            ASSERT_TRUE(waitThreadsEnded(8000));
            const std::vector<std::string> expected =
                servers ? std::vector<std::string>{kHubFailed, kUnreachable}
                        : std::vector<std::string>{kTimeLimit};
            EXPECT_EQ(notices(from), expected);
            EXPECT_EQ(reconnectRequests(from).back(), 1);
            EXPECT_EQ(direct_->connections(), servers ? 1 : 0);
            EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
            EXPECT_EQ(connection().loginSession.load(), nullptr);
        }
    }
}

TEST_F(StuckLoginTest, EndDuringTheLoginReturns) {
    // Uses the silent login server and not the silent hub, because login_.stop() is what the
    // watchdog has at hand to release the login.
    startStuckLogin(false);
    // HM_END runs on this (the host's) thread; a watchdog frees a hanging login by ending
    // the server, so a failure shows as a slow HM_END instead of a hung test.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false, fired = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate is checked before waiting, so an end that comes before the watchdog
        // reaches this line is not missed. It returns false only if done is still unset after five
        // seconds.
        if (!ended.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
            fired = true;
            login_.stop();
        }
    });
    host_->stop(copy_);  // HM_END, HM_DEINIT
    {
        // The flag is set under the same mutex the watchdog checks it with, so the notification
        // cannot fall between its check and its wait.
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    // Read without the lock, as the join has already ended the only thread that writes it.
    EXPECT_FALSE(fired) << "HM_END waited for a login that nothing could end";
    EXPECT_EQ(module_->state(), nullptr);
}

// Exists only to occupy a thread slot; it ends by itself after 20 ms, so finishing the slot cannot
// block for long.
uint32_t PLOVER_STDCALL shortThread(void*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}

TEST_F(LoginTest, NoKeepAliveThreadMeansNoLogin) {
    start();
    // The keep-alive slot is taken, so the session thread cannot start its keep-alive.
    ASSERT_TRUE(connection().pingThread.startIfEmpty(
        [] { return platform::startThread(shortThread, nullptr); }));
    const size_t from = host_->logSize();
    setStatus(ST_ONLINE);
    // Waits for the session thread alone, since the test itself holds the keep-alive slot.
    ASSERT_TRUE(eventually(*host_, [&] { return !connection().sessionThread.running(); }));
    EXPECT_TRUE(notices(from).empty()) << "no notification";
    EXPECT_FALSE(connection().connected());
    EXPECT_EQ(connection().session.load(), nullptr);
    EXPECT_EQ(connection().pingStopEvent.get(), nullptr);
    EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
    EXPECT_TRUE(net_->waitOnline(kUin, false, 5000));
    // The login did reach the server once and was then given up, with no second try.
    EXPECT_EQ(frames(GG_LOGIN80).size(), 1u);
    // The test filled this slot, so it also empties it before TearDown ends the module.
    connection().pingThread.finish();
}

// A proxy that notes each request's head and refuses it.
class RefusingProxy {
  public:
    bool start() {
        return server_.start([this](sim::Connection& c) {
            std::string head;
            // A connection that ends, or sends 8192 bytes without the blank line that closes a
            // request head, is dropped without being noted.
            if (!c.recvUntil("\r\n\r\n", 8192, &head)) return;
            {
                // The handler runs on the server's side while the test may call heads(), so the
                // list is locked here and handed out there as a copy.
                std::lock_guard lock(mutex_);
                heads_.push_back(head);
            }
            c.send("HTTP/1.0 403 Forbidden\r\n\r\n");
        });
    }
    uint16_t port() const { return server_.port(); }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

  private:
    sim::TcpServer server_;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
};

// A proxy that carries plain HTTP requests to the hub (noting each request's head) and
// refuses tunnels (noting them too).
class HubProxy {
  public:
    bool start(uint16_t hubPort) {
        hubPort_ = hubPort;
        return server_.start([this](sim::Connection& c) {
            std::string head;
            if (!c.recvUntil("\r\n\r\n", 8192, &head)) return;
            {
                std::lock_guard lock(mutex_);
                heads_.push_back(head);
            }
            if (head.rfind("GET ", 0) != 0) {
                c.send("HTTP/1.0 403 Forbidden\r\n\r\n");
                return;
            }
            const int hub = net::tcpSocket();
            if (hub < 0 || net::connectTo(hub, net::kLoopback, hubPort_) != 0 ||
                net::sendSome(hub, head.data(), head.size()) != static_cast<long>(head.size())) {
                if (hub >= 0) net::closeSocket(hub);
                return;
            }
            net::setReceiveTimeout(hub, 5000);
            std::string reply;
            char block[4096];
            for (long n; (n = net::recvSome(hub, block, sizeof block)) > 0;) reply.append(block, n);
            net::closeSocket(hub);
            c.send(reply);
        });
    }
    uint16_t port() const { return server_.port(); }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

  private:
    sim::TcpServer server_;
    uint16_t hubPort_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
};

// "Proxy for the hub request only" (host column 21): the hub query goes through the proxy,
// the connection to the server goes straight to it.
TEST_F(LoginTest, AProxyForTheHubOnlyCarriesTheHubQueryAlone) {
    HubProxy proxy;
    ASSERT_TRUE(proxy.start(hub_.port()));
    host_->setConfigInt(hostcol::PROXY_ON, 1);
    host_->setConfigText(hostcol::PROXY_HOST, "127.0.0.1");
    host_->setConfigInt(hostcol::PROXY_PORT, proxy.port());
    host_->setConfigInt(hostcol::PROXY_HUB_ONLY, 1);
    gg_hub_port = closedPort();  // the hub is reached only through the proxy
    start();
    logIn();
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u) << "the hub query, and no tunnel";
    EXPECT_EQ(heads[0].rfind("GET ", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("/appsvc/appmsg4.asp?fmnumber=1001&"), std::string::npos) << heads[0];
    EXPECT_EQ(hub_.requests().size(), 1u);
    EXPECT_TRUE(login_.loginProblems().empty());
}

TEST_F(LoginTest, ProxyCredentialsAreNotCarriedOnceAuthorizationIsOff) {
    RefusingProxy proxy;
    ASSERT_TRUE(proxy.start());
    host_->setConfigInt(hostcol::PROXY_ON, 1);
    host_->setConfigText(hostcol::PROXY_HOST, "127.0.0.1");
    host_->setConfigInt(hostcol::PROXY_PORT, proxy.port());
    host_->setConfigInt(hostcol::PROXY_AUTH_ON, 1);
    host_->setConfigText(hostcol::PROXY_USER, "ala");
    host_->setConfigText(hostcol::PROXY_PASSWORD, "ma kota");
    start();
    // The user name and password stay in the settings for both rounds and only the switch changes,
    // so a header in the second round could come only from credentials kept from the first.
    for (int authorization : {1, 0}) {
        host_->setConfigInt(hostcol::PROXY_AUTH_ON, authorization);
        setStatus(ST_ONLINE);
        ASSERT_TRUE(waitThreadsEnded());
        // Returns to offline after the refused login, so the next ST_ONLINE is a change again and
        // starts a new attempt.
        call(HM_DISCONNECT);
    }
    const auto heads = proxy.heads();
    // One head for each round: after the 403 the login ends without asking the proxy again. The
    // indexes below rely on this count.
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[0].find("Proxy-Authorization: Basic "), std::string::npos) << heads[0];
    EXPECT_EQ(heads[1].find("Proxy-Authorization"), std::string::npos) << heads[1];
    // Nor does the protocol client's library-wide setting carry them.
    EXPECT_EQ(gg_proxy_username, nullptr);
}

}  // namespace
}  // namespace plover::test
