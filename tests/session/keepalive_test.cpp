// The keep-alive thread on a stepped clock, and the disconnection.
#include "session/keepalive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "protocol/packets.h"
#include "session/dispatch.h"
#include "session_fixture.h"

namespace plover::test {
namespace {

// Counts the ageing runs and the passes, and notes the thread they run on.
struct AgeingFeature : Feature {
    std::atomic<int> runs{0};
    std::atomic<int> passes{0};
    std::atomic<platform::ThreadId> thread{0};
    void aging(Connection&) override {
        thread = platform::currentThreadId();
        ++runs;
    }
    void keepAlivePass(Connection&) override { ++passes; }
};

class KeepAliveTest : public SessionTest {
  protected:
    void SetUp() override {
        extraFeatures_.push_back(ageing_);
        SessionTest::SetUp();
        // The stepped clock goes in last and comes out last in TearDown, so the waits of HM_END
        // still run on it. They would never end on a clock nobody steps, hence runFree() before
        // the base TearDown.
        scoped_.emplace(clock_);
    }
    void TearDown() override {
        clock_.runFree();  // HM_END waits in 10 ms steps on this clock
        SessionTest::TearDown();
        scoped_.reset();
    }
    size_t pings() const { return frames(GG_PING).size(); }

    SteppedClock clock_;
    std::optional<platform::ScopedClock> scoped_;
    std::shared_ptr<AgeingFeature> ageing_ = std::make_shared<AgeingFeature>();
    // Has to stay declared below ageing_: members are initialised in declaration order, and this
    // one dereferences the pointer.
    AgeingFeature& hooks_ = *ageing_;
};

// Steps through 39 waits of 5000 ms. A ping is due after each 13th, so at 13 * 5000 = 65000 ms,
// then 130000 and 195000.
TEST_F(KeepAliveTest, PingsAfterEveryThirteenQuietWaits) {
    start();
    logIn();
    int64_t now = 0;
    std::vector<int64_t> pingTimes;
    std::atomic<int> handled{0};
    for (int timeouts = 0; timeouts < 39; ++timeouts) {
        // The thread waits for its next deadline: everything due until now is done.
        const auto next = clock_.nextDeadline();
        ASSERT_TRUE(next) << "after " << timeouts << " waits";
        ASSERT_EQ(*next, now + 5000);
        // Integer division gives 0 for passes 0 to 12, 1 for 13 to 25 and 2 for 26 to 38. The
        // third ping falls due only after the last step and is checked below the loop.
        const size_t expected = static_cast<size_t>(timeouts / 13);
        // First allows the frame time to arrive, then compares exactly, so an extra ping fails the
        // test as well as a missing one.
        ASSERT_TRUE(eventually(*host_, [&] { return pings() >= expected; }));
        ASSERT_EQ(pings(), expected) << "at " << now << " ms";
        if (pingTimes.size() < expected) pingTimes.push_back(now);
        // Five waits have ended by now, so an ageing run has already noted the thread to post to.
        // Were the message counted as a quiet wait, the first ping would come at 60000 ms instead
        // of 65000.
        if (timeouts == 5) {
            // Input is handled at once and does not count as a quiet wait.
            ASSERT_TRUE(platform::postThreadMessage(hooks_.thread, {1, 0, 0, [&] { ++handled; }}));
            ASSERT_TRUE(eventually(*host_, [&] { return handled.load() == 1; }));
            ASSERT_EQ(clock_.monotonicMs(), now);
            ASSERT_EQ(clock_.nextDeadline(), now + 5000);
        }
        now = *next;
        clock_.advanceTo(now);
    }
    // Seeing the next deadline means the thread has finished the work of the 39th wait, its ageing
    // run included, before the counts are read.
    ASSERT_EQ(clock_.nextDeadline(), now + 5000);
    ASSERT_TRUE(eventually(*host_, [&] { return pings() == 3; }));
    pingTimes.push_back(now);
    EXPECT_EQ(pingTimes, (std::vector<int64_t>{65000, 130000, 195000}));
    EXPECT_EQ(hooks_.runs.load(), 39 + 1) << "ageing after every wait, the input one too";
}

TEST_F(KeepAliveTest, NoAgeingWhenTheHostDoesNotWarn) {
    host_->setConfigInt(hostcol::WARN_UNACKNOWLEDGED, 0);
    start();
    logIn();
    for (int i = 0; i < 14; ++i) {
        const auto next = clock_.nextDeadline();
        ASSERT_TRUE(next);
        clock_.advanceTo(*next);
    }
    ASSERT_TRUE(clock_.nextDeadline());
    EXPECT_TRUE(eventually(*host_, [&] { return pings() == 1; })) << "the keep-alive goes on";
    EXPECT_EQ(hooks_.runs.load(), 0);
    EXPECT_EQ(hooks_.passes.load(), 14) << "the pictures waited for are still looked at";
}

TEST_F(KeepAliveTest, StopEventEndsTheThreadWithinOneWait) {
    start();
    logIn();
    // Also makes sure the thread is already inside its first wait when the disconnection comes.
    ASSERT_EQ(clock_.nextDeadline(), 5000);
    call(HM_DISCONNECT);
    EXPECT_TRUE(waitThreadsEnded());
    EXPECT_EQ(clock_.monotonicMs(), 0) << "no wait had to time out";
    EXPECT_FALSE(connection().pingThread.running());
    EXPECT_EQ(connection().pingStopEvent.get(), nullptr);
    EXPECT_EQ(pings(), 0u);
}

// A server that accepts the login and then goes quiet (no pongs, nothing else, the
// connection left open): the session ends at the silence limit after its last packet, as a
// lost connection does.
TEST_F(KeepAliveTest, AServerThatGoesQuietEndsTheSessionAtTheSilenceLimit) {
    host_->setConfigInt(hostcol::RECONNECT, 1);
    host_->setReconnectDelayMs(1000000000);  // the request is noted, not acted on
    login_.setHandler(GG_PING, nullptr);
    start();
    logIn();
    const size_t from = host_->logSize();
    int64_t now = 0;
    while (connection().connected()) {
        const auto next = clock_.nextDeadline();
        ASSERT_TRUE(next) << "at " << now << " ms";
        ASSERT_LE(*next, 150000) << "a wait past the limit";
        ASSERT_TRUE(connection().connected()) << "ended early, at " << now << " ms";
        now = *next;
        clock_.advanceTo(now);
        ASSERT_TRUE(eventually(*host_, [&] {
            return !connection().connected() || clock_.nextDeadline(0).value_or(0) > now;
        }));
    }
    EXPECT_EQ(now, 150000);
    EXPECT_EQ(pings(), 2u) << "at 65 and 130 s, both unanswered";
    clock_.runFree();
    ASSERT_TRUE(waitThreadsEnded());
    EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
    std::vector<int64_t> requests;
    for (const LogEntry& e : sent("HM_RECONNECT_REQUEST", from)) requests.push_back(e.number("p1"));
    EXPECT_EQ(requests, (std::vector<int64_t>{1})) << "the rules of a lost connection";
    const auto notices = sent("HM_NOTIFY", from);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text("text"), "Serwer nie odpowiada, połączenie zerwane");
    EXPECT_TRUE(net_->waitOnline(kUin, false, 5000)) << "the connection was closed";
}

class DisconnectTest : public SessionTest {
  protected:
    // Another account logged in by a client of its own, online for as long as it lives.
    struct Peer {
        gg_session* session = nullptr;
        explicit Peer(uint32_t uin) {
            gg_login_params p{};
            p.uin = uin;
            p.password = kPassword;
            session = gg_login(&p);
            if (session) gg_notify(session);
        }
        ~Peer() {
            if (!session) return;
            gg_logoff(session);
            gg_free_session(session);
        }
    };
    uint32_t statusOf(int32_t row) const { return host_->contact(row)->status; }
};

// Going offline shows offline the rows this copy showed a presence for, and only those: a
// network contact it never heard about and a conference row keep what they show (the
// conference row here without its mark in the flags column, as a host that does not copy
// it there has it).
TEST_F(DisconnectTest, ShowsTheContactsItShowedAndThePluginOffline) {
    for (const bool loggedIn : {true, false}) {
        SCOPED_TRACE(loggedIn);
        TearDown();
        SetUp();
        login_.addAccount(3003, kPassword);
        Peer peer(kPeer);
        ASSERT_NE(peer.session, nullptr);
        const int32_t a = host_->addContact(std::to_string(kPeer));
        const int32_t conference = host_->addContact("2002;3003;");
        const int32_t quiet = host_->addContact("3003");
        host_->addContact("3004", 7);  // another network
        start();
        setContactStatus(connection().host(), conference, 0x2100, nullptr);
        host_->setContactInt(conference, contactcol::FLAGS, 0);
        if (loggedIn) {
            logIn();
            ASSERT_TRUE(eventually(*host_, [&] { return statusOf(a) == ST_ONLINE; }));
        }
        const size_t from = host_->logSize();
        state().offlineRequested = true;  // as the change to offline sets it first
        disconnect(connection());
        std::vector<int64_t> rows;
        for (const LogEntry& e : sent("HM_SET_CONTACT_STATUS", from)) {
            rows.push_back(e.number("row"));
            EXPECT_EQ(e.number("status"), ST_OFFLINE);
            EXPECT_EQ(e.text("description"), "");
        }
        EXPECT_EQ(rows, loggedIn ? std::vector<int64_t>{a} : std::vector<int64_t>{});
        EXPECT_EQ(statusOf(conference), 0x2100u);
        EXPECT_EQ(statusOf(quiet), 0u);
        EXPECT_EQ(sent("HM_CONTACTS_REFRESH", from).size(), 1u);
        const auto own = sent("HM_OWN_STATUS_CHANGED", from);
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own[0].number("status"), ST_OFFLINE);
        EXPECT_EQ(own[0].text("description"), "");
        std::vector<std::string> logs;
        for (const LogEntry& e : sent("HM_LOG", from)) logs.push_back(e.text("text"));
        std::vector<std::string> expected = {"disconnect()"};
        if (loggedIn) expected.push_back("gg_logoff() ok");
        expected.push_back("Contacts descriptions cleared");
        EXPECT_EQ(logs, expected);
        EXPECT_FALSE(connection().connected());
        EXPECT_EQ(connection().session.load(), nullptr);
        if (loggedIn) {
            EXPECT_TRUE(waitThreadsEnded());
            EXPECT_TRUE(net_->waitOnline(kUin, false, 5000));
        }
        // HM_END leaves the conference row as it is too.
        host_->stop(copy_);
        EXPECT_EQ(statusOf(conference), 0x2100u);
    }
}

// Two copies (two accounts) in one host, one contact table: the copy going offline leaves
// the presence the other copy shows alone.
TEST_F(DisconnectTest, OneCopyGoingOfflineLeavesTheOtherCopysContacts) {
    login_.addAccount(3003, kPassword);
    login_.addAccount(4004, kPassword);
    Peer third(3003), fourth(4004);
    ASSERT_NE(third.session, nullptr);
    ASSERT_NE(fourth.session, nullptr);
    Module second;
    const size_t other = host_->addInstance([&](HostMessage* m) { return second.handle(m); });
    host_->setConfigInt(slotNumber(1, col::LOGIN), static_cast<int32_t>(kPeer));
    host_->setConfigText(slotNumber(1, col::PASS), kPassword);
    const int32_t shared = host_->addContact("3003");
    start();
    host_->start(other);
    logIn();
    ASSERT_TRUE(eventually(*host_, [&] { return statusOf(shared) == ST_ONLINE; }));
    // A contact added afterwards is on the second copy's list only.
    const int32_t secondOnly = host_->addContact("4004");
    host_->call(other, HM_SET_STATUS, ST_ONLINE);
    ASSERT_TRUE(eventually(*host_, [&] { return second.connection()->connected(); }));
    ASSERT_TRUE(eventually(*host_, [&] { return statusOf(secondOnly) == ST_ONLINE; }));
    call(HM_DISCONNECT);
    ASSERT_TRUE(waitThreadsEnded());
    EXPECT_EQ(statusOf(shared), ST_OFFLINE) << "a row the first copy showed";
    EXPECT_EQ(statusOf(secondOnly), ST_ONLINE) << "the second copy's contact";
    EXPECT_TRUE(second.connection()->connected());
    host_->stop(other);
}

}  // namespace
}  // namespace plover::test
