// The status model: both status tables, the description rules and label, and status
// changes before and during a login.
#include "session/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/ui_ids.h"
#include "protocol/packets.h"
#include "session_fixture.h"

namespace plover::test {
namespace {

TEST(StatusTables, OwnStatusWords) {
    struct Case {
        uint32_t host;
        uint32_t plain;
        uint32_t described;
    };
    const Case cases[] = {
        {ST_OFFLINE, 0x0001, 0x4015}, {ST_DND, 0x0021, 0x4022},    {ST_ONLINE, 0x0002, 0x4004},
        {ST_AWAY, 0x0003, 0x4005},    {ST_HIDDEN, 0x0014, 0x4016}, {ST_CHAT, 0x0017, 0x4018},
        {ST_BLOCKED, 0, 0},           {ST_CONNECTING, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ownNetworkStatus(c.host, false), c.plain) << std::hex << c.host;
        EXPECT_EQ(ownNetworkStatus(c.host, true), c.described) << std::hex << c.host;
    }
    // At login, codes without an entry log in as online; the friends-only flag is added.
    EXPECT_EQ(loginNetworkStatus(ST_CONNECTING, false, 0), 0x0002u);
    EXPECT_EQ(loginNetworkStatus(0x99, true, 0x8000), 0xC004u);
    EXPECT_EQ(loginNetworkStatus(ST_DND, true, 0), 0x4022u);
}

TEST(StatusTables, ContactStatusesAndTheInvalidOne) {
    struct Case {
        uint32_t network;
        uint32_t host;
    };
    const Case cases[] = {
        {0x01, ST_OFFLINE}, {0x15, ST_OFFLINE},  {0x02, ST_ONLINE},  {0x04, ST_ONLINE},
        {0x03, ST_AWAY},    {0x05, ST_AWAY},     {0x06, ST_BLOCKED}, {0x14, ST_HIDDEN},
        {0x16, ST_HIDDEN},  {0x17, ST_CHAT},     {0x18, ST_CHAT},    {0x21, ST_DND},
        {0x22, ST_DND},     {0x4004, ST_ONLINE},  // flag bits above the low byte
        {0x8022, ST_DND},   {0x00, ST_OFFLINE},  {0x07, ST_OFFLINE}, {0x42, ST_OFFLINE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contactHostStatus(c.network), c.host) << std::hex << c.network;
    }
}

TEST(DescriptionLabel, IsCutToSixteenCharacters) {
    struct Case {
        std::string description;
        std::string label;
    };
    const Case cases[] = {
        {"", "Opis"},
        {"abc", "Opis: abc"},
        {"0123456789", "Opis: 0123456789"},  // exactly 16: not cut
        {"0123456789a", "Opis: 0123456789..."},
        {"01234567890123456789", "Opis: 0123456789..."},
    };
    for (const Case& c : cases) EXPECT_EQ(descriptionLabel(c.description), c.label);
}

class StatusTest : public SessionTest {
  protected:
    // The label last sent for the description action.
    std::string lastLabel() const {
        std::string label = "<none>";
        for (const LogEntry& e : sent("HM_SET_ACTION")) {
            if (e.number("number") == column(act::DESCRIPTION)) {
                EXPECT_EQ(e.number("parent"), column(act::STATUS_MENU));
                EXPECT_EQ(e.number("contact"), 0xFFFFFFFE);
                EXPECT_EQ(e.number("mask"), 64);
                label = e.text("text");
            }
        }
        return label;
    }
    std::vector<StatusFrame> statusFrames() const {
        std::vector<StatusFrame> out;
        for (const sim::Frame& f : frames(GG_NEW_STATUS80)) out.push_back(parseStatusFrame(f));
        return out;
    }
};

TEST_F(StatusTest, GoingOfflineWhileNotLoggedInOnlyWithdrawsTheReconnection) {
    start();
    const size_t from = host_->logSize();
    call(HM_DISCONNECT);
    const auto messages = sentToHost(from);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].name, "HM_RECONNECT_REQUEST");
    EXPECT_EQ(messages[0].number("p1", -1), 0);
    EXPECT_TRUE(state().offlineRequested);
    EXPECT_FALSE(connection().sessionThread.running());
}

TEST_F(StatusTest, HiddenWithDescriptionSendsTheDescribedWord) {
    struct Case {
        int friendsOnly;
        uint32_t word;
    };
    for (const Case c : {Case{0, 0x4016}, Case{1, 0xC016}}) {
        SCOPED_TRACE(c.friendsOnly);
        TearDown();
        SetUp();
        setConfig(col::FRIENDS_ONLY, c.friendsOnly);
        start();
        logIn();
        const size_t before = statusFrames().size();
        setStatus(ST_HIDDEN, "abc");
        ASSERT_TRUE(eventually(*host_, [&] {
            auto s = statusFrames();
            return !s.empty() && s.back().status == c.word;
        }));
        // One word: the new description never goes out with the visible status first.
        EXPECT_EQ(statusFrames().size(), before + 1);
        const StatusFrame last = statusFrames().back();
        EXPECT_EQ(last.description, "abc");
        EXPECT_EQ(last.flags, 1u);
        EXPECT_EQ(host_->config(column(col::STATUS))->number, static_cast<int32_t>(ST_HIDDEN));
        EXPECT_EQ(host_->ownStatus(), ST_HIDDEN);
        EXPECT_EQ(lastLabel(), "Opis: abc");
    }
}

TEST_F(StatusTest, DescriptionRulesBeforeLogin) {
    start();
    const std::string twenty = "01234567890123456789";
    call(HM_SET_STATUS, ST_OFFLINE, reinterpret_cast<HostParam>(twenty.c_str()));
    EXPECT_EQ(lastLabel(), "Opis: 0123456789...");
    EXPECT_EQ(host_->config(column(col::DESCRIPTION))->text, twenty);
    EXPECT_EQ(state().description(), twenty);

    // A long one is kept whole (only the network gets it cut).
    const std::string longOne(400, 'x');
    call(HM_SET_STATUS, ST_OFFLINE, reinterpret_cast<HostParam>(longOne.c_str()));
    EXPECT_EQ(state().description(), longOne);
    EXPECT_EQ(host_->config(column(col::DESCRIPTION))->text, longOne);

    // CP1250 in the host, UTF-8 for the network.
    call(HM_SET_STATUS, ST_OFFLINE, reinterpret_cast<HostParam>("za\xBF\xF3\xB3\xE6"));
    EXPECT_EQ(state().descriptionUtf8(), "zażółć");
}

// The longest prefix of whole UTF-8 characters within 255 bytes, worked out here from the
// lead bytes.
std::string wholePrefix(const std::string& utf8, size_t limit) {
    size_t at = 0;
    while (at < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[at]);
        const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (at + n > limit) break;
        at += n;
    }
    return utf8.substr(0, at);
}

// 360 characters with Polish letters (over 400 bytes in UTF-8) reach contacts cut at the
// last whole character within 255 bytes: at login and on a change while logged in.
TEST_F(StatusTest, LongDescriptionsArriveCutAtAWholeCharacter) {
    std::string first, second;
    for (int i = 0; i < 180; ++i) first += "ąę";                  // 360 letters of 2 bytes
    for (int i = 0; i < 20; ++i) second += "Zażółć gęślą jaźń ";  // 360 characters
    ASSERT_EQ(wholePrefix(first, 255).size(), 254u) << "the limit falls inside a letter";
    ASSERT_EQ(wholePrefix(second, 255).size(), 255u);
    start();
    setStatus(ST_ONLINE, toHost(first).c_str());
    ASSERT_TRUE(waitConnected());
    ASSERT_TRUE(net_->waitOnline(kUin, true, 5000));
    EXPECT_EQ(net_->statusOf(kUin), 0x4004u);
    EXPECT_EQ(net_->descriptionOf(kUin), wholePrefix(first, 255));
    EXPECT_EQ(state().description(), toHost(first)) << "the host keeps the whole text";

    setStatus(ST_AWAY, toHost(second).c_str());
    ASSERT_TRUE(eventually(*host_, [&] { return net_->statusOf(kUin) == 0x4005u; }));
    const StatusFrame last = statusFrames().back();
    EXPECT_EQ(last.description, wholePrefix(second, 255));
    EXPECT_EQ(last.bodySize, 12u + 255u) << "the length field and the bytes agree";
}

TEST_F(StatusTest, EmptyDescriptionClearsTheLabelAndResendsThePlainStatus) {
    start();
    call(HM_SET_STATUS, ST_ONLINE, reinterpret_cast<HostParam>("abc"));
    ASSERT_TRUE(waitConnected());
    ASSERT_TRUE(net_->waitOnline(kUin, true, 5000));
    EXPECT_EQ(net_->statusOf(kUin), 0x4004u);
    EXPECT_EQ(net_->descriptionOf(kUin), "abc");

    const size_t before = statusFrames().size();
    call(HM_SET_STATUS, ST_ONLINE, reinterpret_cast<HostParam>(""));
    ASSERT_TRUE(eventually(*host_, [&] { return statusFrames().size() >= before + 1; }));
    const StatusFrame plain = statusFrames()[before];
    EXPECT_EQ(plain.status, 0x0002u);
    EXPECT_EQ(plain.bodySize, 12u) << "no description bytes";
    EXPECT_EQ(lastLabel(), "Opis");
    EXPECT_EQ(host_->config(column(col::DESCRIPTION))->text, "");
}

TEST_F(StatusTest, ClearingTheDescriptionLeavesColumnAndNetworkAlone) {
    setConfigText(col::DESCRIPTION, "stary");
    start();
    const size_t from = host_->logSize();
    setDescription(connection(), nullptr);
    EXPECT_EQ(lastLabel(), "Opis");
    EXPECT_EQ(state().description(), "");
    EXPECT_EQ(host_->config(column(col::DESCRIPTION))->text, "stary");
    EXPECT_TRUE(sent("SetValue", from).empty());
}

TEST_F(StatusTest, StartStatusZeroConnectsWithTheStoredStatus) {
    setConfig(col::START_STATUS, 0);
    setConfig(col::STATUS, ST_AWAY);
    start();
    call(HM_CONNECT);
    ASSERT_TRUE(waitConnected());
    ASSERT_TRUE(net_->waitOnline(kUin, true, 5000));
    EXPECT_EQ(net_->statusOf(kUin), 0x0003u);
    EXPECT_EQ(state().status, ST_AWAY);
    EXPECT_EQ(host_->ownStatus(), ST_AWAY);
}

TEST_F(StatusTest, TheStatusButtonShowsConnectingThenTheStatus) {
    start();
    const size_t from = host_->logSize();
    setStatus(ST_CHAT);
    ASSERT_TRUE(waitConnected());
    std::vector<int64_t> icons;
    for (const LogEntry& e : sent("HM_SET_ACTION", from)) {
        if (e.number("number") != column(act::STATUS_MENU)) continue;
        EXPECT_EQ(e.number("parent"), 50);
        EXPECT_EQ(e.number("mask"), 4);
        icons.push_back(e.number("icon"));
    }
    EXPECT_EQ(icons, (std::vector<int64_t>{0x20A00F10, 0x20A00430}));
    const auto own = sent("HM_OWN_STATUS_CHANGED", from);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].number("status"), ST_CONNECTING);
    EXPECT_EQ(own[1].number("status"), ST_CHAT);
    EXPECT_EQ(host_->config(column(col::STATUS))->number, static_cast<int32_t>(ST_CHAT));
}

// Changes made while the login runs are only recorded; the network gets them right after
// the login, with the friends-only flag when it is on.
TEST_F(StatusTest, ChangesDuringTheLoginReachTheNetworkAfterIt) {
    struct Case {
        const char* name;
        int friendsOnly;
        uint32_t status;
        const char* description;  // null: none given
        uint32_t word;
        std::string sent;
    };
    const Case cases[] = {
        {"status only", 0, ST_AWAY, nullptr, 0x0003, ""},
        {"description only", 0, ST_ONLINE, "zaraz", 0x4004, "zaraz"},
        {"both", 0, ST_DND, "zaraz", 0x4022, "zaraz"},
        {"both, friends only", 1, ST_DND, "zaraz", 0xC022, "zaraz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        GatedHub gated;
        ASSERT_TRUE(gated.start(login_.port()));
        gg_hub_port = gated.port();
        setConfig(col::FRIENDS_ONLY, c.friendsOnly);
        start();
        setStatus(ST_ONLINE);
        ASSERT_TRUE(gated.waitQuery());
        setStatus(c.status, c.description);  // only recorded: there is no session yet
        EXPECT_FALSE(connection().connected());
        gated.open();
        ASSERT_TRUE(waitConnected());
        ASSERT_TRUE(eventually(*host_, [&] { return net_->statusOf(kUin) == c.word; }))
            << std::hex << net_->statusOf(kUin);
        EXPECT_EQ(net_->descriptionOf(kUin), c.sent);
        EXPECT_EQ(host_->ownStatus(), c.status);
        gated.stop();
    }
}

TEST_F(StatusTest, GoingOfflineDuringTheLoginEndsLoggedOut) {
    GatedHub gated;
    ASSERT_TRUE(gated.start(login_.port()));
    gg_hub_port = gated.port();
    host_->setConfigInt(hostcol::RECONNECT, 1);
    start();
    setStatus(ST_ONLINE);
    ASSERT_TRUE(gated.waitQuery());
    const size_t from = host_->logSize();
    call(HM_DISCONNECT);
    gated.open();
    ASSERT_TRUE(waitThreadsEnded());
    EXPECT_FALSE(connection().connected());
    EXPECT_EQ(connection().session.load(), nullptr);
    EXPECT_TRUE(net_->waitOnline(kUin, false, 5000));
    EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
    for (const LogEntry& e : sent("HM_RECONNECT_REQUEST", from)) {
        EXPECT_EQ(e.number("p1"), 0) << "no reconnection after the user went offline";
    }
}

// A session thread that stands for one whose connection was lost: it has withdrawn its
// session and not yet marked the login ended, and waits for `release` before its last step.
struct EndingLogin {
    Connection* connection;
    platform::Event release{true};
};

uint32_t PLOVER_STDCALL endingLoginThread(void* raw) {
    auto* login = static_cast<EndingLogin*>(raw);
    login->release.wait(10000);
    login->connection->sessionThread.withLock([&](platform::ThreadHandle& handle) {
        platform::closeThread(handle);
        handle = nullptr;
        login->connection->setPhase(Connection::Phase::Offline);
    });
    return 0;
}

// Going offline in that moment finds no session to log off, and must still end the
// connected phase: the host never sees "connected" after the user went offline.
TEST_F(StatusTest, GoingOfflineWhileALostSessionIsWithdrawnEndsTheConnectedPhase) {
    start();
    EndingLogin login{&connection()};
    ASSERT_TRUE(connection().sessionThread.withLock([&](platform::ThreadHandle& handle) {
        handle = connection().host().beginThread(endingLoginThread, &login);
        connection().setPhase(Connection::Phase::Connected);
        return handle != nullptr;
    }));
    ASSERT_EQ(connection().session.load(), nullptr);
    call(HM_DISCONNECT);
    EXPECT_FALSE(connection().connected());
    EXPECT_EQ(call(HM_IS_CONNECTED), 0);
    EXPECT_EQ(connection().phase(), Connection::Phase::GoingOffline);
    // Online chosen now is left for that thread's last step to serve.
    setStatus(ST_ONLINE);
    EXPECT_TRUE(connection().restartWanted);
    login.release.set();
    ASSERT_TRUE(waitThreadsEnded());
}

// Offline then at once online again, while logged in and while logging in: the old login
// is still ending when the new status comes, and the new status must win.
TEST_F(StatusTest, OnlineRightAfterOfflineWins) {
    start();
    for (int round = 0; round < 20; ++round) {
        if (round % 2 == 0) logIn();  // else: offline and online again during the login
        if (round % 2 == 1) setStatus(ST_ONLINE);
        call(HM_DISCONNECT);
        setStatus(ST_AWAY);
        ASSERT_TRUE(waitConnected()) << "round " << round;
        EXPECT_EQ(call(HM_GET_STATUS), ST_AWAY);
        ASSERT_TRUE(eventually(*host_, [&] { return net_->statusOf(kUin) == 0x0003u; }))
            << "round " << round;
        call(HM_DISCONNECT);
        ASSERT_TRUE(waitThreadsEnded()) << "round " << round;
    }
    // And offline chosen last stays offline.
    logIn();
    call(HM_DISCONNECT);
    setStatus(ST_ONLINE);
    call(HM_DISCONNECT);
    ASSERT_TRUE(waitThreadsEnded());
    EXPECT_FALSE(connection().connected());
    EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
}

// A status change that lands while the end of the login shows the status: the change
// is what the host shows last, in its status and in its columns.
TEST_F(StatusTest, TheEndOfTheLoginShowsWhatIsCurrent) {
    start();
    const std::thread::id main = std::this_thread::get_id();
    std::atomic<bool> fired{false}, changed{false};
    std::thread change;
    host_->setReceiveHook([&](size_t, const HostMessage& m) {
        // The session thread showing the login's status: change it meanwhile, and let the
        // change finish (bounded) before this show goes on.
        if (m.id != HM_OWN_STATUS_CHANGED || m.p2 != ST_ONLINE) return;
        if (std::this_thread::get_id() == main || fired.exchange(true)) return;
        change = std::thread([&] {
            setStatus(ST_DND, "zmiana");
            changed = true;
        });
        for (int i = 0; i < 500 && !changed; ++i) platform::sleepMs(1);
    });
    setStatus(ST_ONLINE);
    ASSERT_TRUE(waitConnected());
    ASSERT_TRUE(eventually(*host_, [&] { return changed.load(); }));
    change.join();
    host_->setReceiveHook(nullptr);
    ASSERT_TRUE(fired.load());
    EXPECT_TRUE(eventually(*host_, [&] { return host_->ownStatus() == ST_DND; }));
    EXPECT_EQ(host_->ownDescription(), "zmiana");
    EXPECT_EQ(host_->config(column(col::STATUS))->number, int32_t(ST_DND));
    EXPECT_EQ(host_->config(column(col::DESCRIPTION))->text, "zmiana");
}

// A server that stops reading: the send buffer fills, and the host's thread must still
// get its status change, going offline and HM_END back within a bound.
TEST_F(StatusTest, ThePeerThatStopsReadingDoesNotHoldTheHostsThread) {
    gg_send_timeout_ms = 300;
    start();
    logIn();
    // Shared with the server's reader thread, which may still be leaving its wait when
    // the test ends.
    auto release = std::make_shared<platform::Event>(true);
    auto holding = std::make_shared<std::atomic<bool>>(false);
    login_.setHandler(GG_PING, [release, holding](sim::ClientSession&, const sim::Frame&) {
        *holding = true;
        release->wait(20000);  // this connection's reader stops here
    });
    // The keep-alive packet stops the server's reading; then a large write fills the
    // socket's buffers and stays blocked there (as a long image reply would).
    ASSERT_TRUE(connection().withLoggedInSession([](gg_session& s) { gg_ping(&s); }));
    ASSERT_TRUE(eventually(*host_, [&] { return holding->load(); }));
    // A worker of the Connection, so the session outlives it (the end of the login stops
    // the workers before it releases the session).
    gg_session* session = connection().session.load();
    ASSERT_TRUE(connection().startWorker([session](const std::atomic<bool>&) {
        const std::string big(64 << 20, 'x');
        gg_write(session, big.data(), static_cast<int>(big.size()));
    }));
    platform::sleepMs(100);
    std::atomic<bool> returned{false};
    std::thread hostCalls([&] {
        setStatus(ST_AWAY);
        call(HM_DISCONNECT);
        returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!returned && std::chrono::steady_clock::now() < deadline) platform::sleepMs(5);
    EXPECT_TRUE(returned.load()) << "the host's thread waited on the network";
    release->set();
    hostCalls.join();
    login_.setHandler(GG_PING, nullptr);
    EXPECT_TRUE(waitThreadsEnded());
    EXPECT_FALSE(connection().connected());
}

}  // namespace
}  // namespace plover::test
