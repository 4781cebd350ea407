// The Connection: worker threads stopped and joined (bounded) before what they use goes,
// the logged-in session lent to feature code, and transfer packets reaching the copy's own
// managers through its session.
#include "session/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/thread.h"
#include "protocol/packets.h"
#include "protocol/session.h"
#include "session_fixture.h"

namespace plover::test {
namespace {

// Would take the transfer-control packets (the copy's transfer manager is first); notes
// logins and logouts.
struct TransferProbe : Feature {
    std::atomic<int> packets{0};
    std::atomic<uint32_t> lastType{0};
    std::atomic<int> loggedIns{0}, loggedOuts{0};
    std::optional<int> transferPacket(Connection&, gg_session*, uint32_t type, const char*, size_t,
                                      gg_event*) override {
        lastType = type;
        ++packets;
        return 0;
    }
    void loggedIn(Connection&, gg_session*) override { ++loggedIns; }
    void loggedOut(Connection&) override { ++loggedOuts; }
};

class ConnectionTest : public SessionTest {
  protected:
    void SetUp() override {
        extraFeatures_.push_back(probe_);
        SessionTest::SetUp();
    }
    std::shared_ptr<TransferProbe> probe_ = std::make_shared<TransferProbe>();
};

TEST_F(ConnectionTest, WorkersAreCancelledAndJoinedWhenTheLoginEnds) {
    start();
    logIn();
    platform::Event release(true);
    std::atomic<bool> sawStop{false}, ended{false};
    ASSERT_TRUE(connection().startWorker(
        [&](const std::atomic<bool>& stop) {
            // Blocks as a transfer's read would, until its cancel cuts it short.
            release.wait(10000);
            sawStop = stop.load();
            ended = true;
        },
        [&] { release.set(); }));
    EXPECT_EQ(connection().runningWorkers(), 1u);
    setStatus(ST_OFFLINE);
    ASSERT_TRUE(waitThreadsEnded());
    // The session thread stopped the worker before it released the session.
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(sawStop.load());
    EXPECT_EQ(connection().runningWorkers(), 0u);
    EXPECT_EQ(probe_->loggedIns.load(), 1);
    EXPECT_EQ(probe_->loggedOuts.load(), 1);
}

TEST_F(ConnectionTest, EndJoinsWorkersStartedWhileOffline) {
    start();
    std::atomic<bool> ended{false};
    ASSERT_TRUE(connection().startWorker([&](const std::atomic<bool>& stop) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop && std::chrono::steady_clock::now() < deadline) platform::sleepMs(1);
        ended = true;
    }));
    host_->stop(copy_);  // HM_END
    EXPECT_TRUE(ended.load()) << "HM_END returned before the worker ended";
    EXPECT_EQ(module_->connection(), nullptr);
}

TEST_F(ConnectionTest, StoppingAWorkerThatDoesNotListenIsBounded) {
    start();
    platform::Event release(true);
    ASSERT_TRUE(connection().startWorker([&](const std::atomic<bool>&) { release.wait(10000); }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection().stopWorkers(50));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(connection().runningWorkers(), 1u);
    release.set();
    EXPECT_TRUE(connection().stopWorkers(5000));
    EXPECT_EQ(connection().runningWorkers(), 0u);
}

// The log line about workers left running goes out with no lock of the Connection held: a
// host that hands the line to another thread, which itself asks the Connection about its
// workers, gets its answer while the line is being sent.
TEST_F(ConnectionTest, TheLineAboutWorkersLeftRunningIsSentWithoutTheWorkersLock) {
    start();
    platform::Event release(true);
    ASSERT_TRUE(connection().startWorker([&](const std::atomic<bool>&) { release.wait(10000); }));
    std::atomic<bool> hooked{false}, answered{false};
    std::thread asker;
    platform::Event done(true);
    host_->setReceiveHook([&](size_t, const HostMessage& m) {
        if (m.id != HM_LOG || !m.p1) return;
        if (std::string(reinterpret_cast<const char*>(m.p1)).find("did not stop") ==
            std::string::npos) {
            return;
        }
        hooked = true;
        asker = std::thread([&] {
            connection().runningWorkers();
            done.set();
        });
        answered = done.wait(5000) == platform::WaitResult::Signalled;
    });
    EXPECT_FALSE(connection().stopWorkers(50));
    host_->setReceiveHook(nullptr);
    if (asker.joinable()) asker.join();
    EXPECT_TRUE(hooked);
    EXPECT_TRUE(answered);
    release.set();
    EXPECT_TRUE(connection().stopWorkers(5000));
}

TEST_F(ConnectionTest, AnExceptionEndsOnlyItsWorker) {
    start();
    const size_t from = host_->logSize();
    ASSERT_TRUE(connection().startWorker(
        [](const std::atomic<bool>&) { throw std::runtime_error("zepsute"); }));
    EXPECT_TRUE(connection().stopWorkers(5000));
    bool logged = false;
    for (const LogEntry& e : sent("HM_LOG", from)) {
        logged = logged || e.text("text").find("zepsute") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// A manager that throws at the start of every login.
struct ThrowingLogin : Feature {
    void loginStarting(Connection&) override { throw std::runtime_error("zepsute logowanie"); }
};

class ThrowingLoginTest : public SessionTest {
  protected:
    void SetUp() override {
        extraFeatures_.push_back(std::make_shared<ThrowingLogin>());
        SessionTest::SetUp();
    }
};

TEST_F(ThrowingLoginTest, AnExceptionEndsTheLoginNotTheProcess) {
    start();
    const size_t from = host_->logSize();
    setStatus(ST_ONLINE);
    ASSERT_TRUE(waitThreadsEnded());
    EXPECT_FALSE(connection().connected());
    EXPECT_EQ(connection().phase(), Connection::Phase::Offline);
    EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
    bool logged = false;
    for (const LogEntry& e : sent("HM_LOG", from)) {
        logged = logged || e.text("text").find("zepsute logowanie") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(ConnectionTest, TheLoggedInSessionIsLentOnlyWhileLoggedIn) {
    start();
    int calls = 0;
    EXPECT_FALSE(connection().withLoggedInSession([&](gg_session&) { ++calls; }));
    logIn();
    EXPECT_TRUE(connection().withLoggedInSession([&](gg_session& s) {
        ++calls;
        EXPECT_EQ(s.state.load(), GG_STATE_CONNECTED);
    }));
    setStatus(ST_OFFLINE);
    EXPECT_FALSE(connection().withLoggedInSession([&](gg_session&) { ++calls; }));
    EXPECT_EQ(calls, 1);
}

// A session published before its login ended (or after it failed) is never lent out.
TEST_F(ConnectionTest, APublishedSessionNotLoggedInIsNotLentOut) {
    start();
    gg_session* s = gg_session_new();
    ASSERT_NE(s, nullptr);
    {
        plover::MutexLock lock(connection().sessionMutex);
        connection().session = s;
    }
    int calls = 0;
    for (const int state : {GG_STATE_READING_REPLY, GG_STATE_IDLE}) {
        s->state = state;
        EXPECT_FALSE(connection().withLoggedInSession([&](gg_session&) { ++calls; })) << state;
    }
    EXPECT_EQ(calls, 0);
    s->state = GG_STATE_CONNECTED;
    EXPECT_TRUE(connection().withLoggedInSession([&](gg_session&) { ++calls; }));
    EXPECT_EQ(calls, 1);
    {
        plover::MutexLock lock(connection().sessionMutex);
        connection().session = nullptr;
    }
    gg_free_session(s);
}

// A worker that does not stop within the bound: the Connection's end still waits for it,
// so nothing it uses of the Connection goes before it has ended (the asan build would
// report the use after free).
TEST_F(ConnectionTest, TheEndWaitsForAWorkerThatDidNotStopInTime) {
    start();
    platform::FakeClock clock(1700000000, true);  // the 5 s bound passes at once
    const platform::ScopedClock scoped(clock);
    auto owned = std::make_unique<Connection>(connection().host());
    Connection* standalone = owned.get();
    std::atomic<bool> ended{false};
    ASSERT_TRUE(standalone->startWorker([&, standalone](const std::atomic<bool>&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // deaf to the stop
        (void)standalone->state().status.load();
        ended = true;
    }));
    owned.reset();
    EXPECT_TRUE(ended.load()) << "the Connection went before its worker ended";
}

// A worker that outlives its login's end still reaches the session it was handed, and the
// stop at HM_END cancels it again through that session: the session is kept until the
// worker has ended (the asan build would report the use after free).
TEST_F(ConnectionTest, ASessionIsKeptWhileAWorkerThatDidNotStopMayReachIt) {
    start();
    auto owned = std::make_unique<Connection>(connection().host());
    Connection* standalone = owned.get();
    gg_session* session = gg_session_new();
    session->uin = 4242;
    platform::Event release(true);
    std::atomic<int> cancels{0};
    std::atomic<uint32_t> seen{0};
    ASSERT_TRUE(standalone->startWorker(
        [&, session](const std::atomic<bool>&) {
            release.wait(10000);  // deaf to the stop
            seen = session->uin;  // a transfer's end uses its record's session
        },
        [session, &cancels] {
            std::lock_guard lock(session->dcc8_lock);
            ++cancels;
        }));
    standalone->releaseSession(session, 50);    // the login ends; the worker runs on
    EXPECT_FALSE(standalone->stopWorkers(50));  // HM_END stops it again
    EXPECT_EQ(cancels.load(), 2);
    release.set();
    owned.reset();
    EXPECT_EQ(seen.load(), 4242u);
}

TEST_F(ConnectionTest, TransferPacketsReachThisCopysTransferManager) {
    start();
    logIn();
    // An offer while files are off: this copy's transfer manager refuses it, and the first
    // manager that takes a packet is the only one that sees it.
    std::string offer;
    sim::put32(offer, 5);  // id
    sim::put32(offer, 0);
    sim::put32(offer, kPeer);
    sim::put32(offer, kUin);
    sim::put32(offer, 4);  // a file
    offer += std::string("a.txt").append(250, '\0');
    sim::put32(offer, 1);  // size
    sim::put32(offer, 0);
    offer.append(20, '\0');
    ASSERT_TRUE(net_->sendFrame(kUin, GG_DCC7_NEW, offer));
    ASSERT_TRUE(waitFrames(GG_DCC7_REJECT, 1));
    const sim::Frame refusal = frames(GG_DCC7_REJECT)[0];
    ASSERT_EQ(refusal.body.size(), 16u);
    EXPECT_EQ(sim::get32(refusal.body, 0), kPeer);
    EXPECT_EQ(sim::get32(refusal.body, 4), 5u);
    EXPECT_EQ(sim::get32(refusal.body, 12), 2u);
    EXPECT_EQ(probe_->packets.load(), 0);
}

}  // namespace
}  // namespace plover::test

TEST(ShownPresenceTest, ANumberShownOverAndOverIsTakenOnceAndTheTakeIsSeen) {
    ShownPresence shown;
    uint64_t before = 0;
    for (int i = 0; i < 1000; ++i) before = shown.add(i % 2 ? 7 : 3);
    EXPECT_FALSE(shown.takenSince(before));
    EXPECT_EQ(shown.take(), (std::vector<uint32_t>{3, 7}));
    EXPECT_TRUE(shown.takenSince(before));
    EXPECT_TRUE(shown.take().empty()) << "a take forgets what it took";
}
