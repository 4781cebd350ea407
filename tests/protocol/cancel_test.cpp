// Cancelling a login from another thread: the blocked step returns, the login fails with
// GG_FAILURE_CONNECTING and errno 10053, and nothing is left open.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "platform/socket.h"
#include "protocol/protocol.h"
#include "sim_fixture.h"

namespace plover::test {
namespace {

using namespace std::chrono_literals;

// Waits (real time, at most 5 s) until the session's state is `state`.
bool reachesState(const gg_session* s, int state) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (s->state.load() != state) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class LoginCancel : public SimNetwork {
  protected:
    void SetUp() override {
        SimNetwork::SetUp();
        // A hub that reads the query and never answers.
        ASSERT_TRUE(silentHub_.start([](sim::Connection& c) {
            std::string ignored;
            while (c.recvExact(1, &ignored, true)) {
            }
        }));
    }
    void TearDown() override {
        silentHub_.stop();
        SimNetwork::TearDown();
    }

    sim::TcpServer silentHub_;
};

TEST_F(LoginCancel, EndsALoginBlockedOnASilentPeer) {
    struct Case {
        const char* name;
        bool silentHub;  // else the hub names a login server that never sends its seed
        int blockedIn;   // the state whose read never returns
    };
    for (const Case& c : {Case{"silent hub", true, GG_STATE_READING_DATA},
                          Case{"silent server", false, GG_STATE_READING_KEY}}) {
        SCOPED_TRACE(c.name);
        login_.setMode(c.silentHub ? sim::LoginMode::Normal : sim::LoginMode::Silent);
        gg_hub_port = c.silentHub ? silentHub_.port() : hub_.port();
        const gg_login_params p = params();
        gg_session* s = gg_login_begin(&p);
        ASSERT_NE(s, nullptr);
        auto login = std::async(std::launch::async, [s] {
            const int result = gg_login_run(s);
            return std::make_pair(result, errno);
        });
        ASSERT_TRUE(reachesState(s, c.blockedIn));
        // The peer really is silent: nothing but the cancel ends this login.
        EXPECT_EQ(login.wait_for(100ms), std::future_status::timeout);
        gg_session_cancel(s);
        if (login.wait_for(5s) != std::future_status::ready) {
            silentHub_.stop();
            login_.stop();
            FAIL() << "the cancel did not end the login";
        }
        const auto [result, error] = login.get();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, net::kSockAborted);
        // The step reports the cancel, not the failed read it saw.
        EXPECT_EQ(s->failure, GG_FAILURE_CONNECTING);
        EXPECT_EQ(s->fd.load(), -1);
        EXPECT_EQ(s->state.load(), GG_STATE_IDLE);
        gg_free_session(s);
    }
    EXPECT_TRUE(login_.frames().empty()) << "no login packet went out";
}

// A cancel that lands between steps ends the login at the next step, before it opens the
// connection to the server the hub named.
TEST_F(LoginCancel, CancelBetweenStepsOpensNoFurtherConnection) {
    const gg_login_params p = params();
    gg_session* s = gg_login_begin(&p);
    ASSERT_NE(s, nullptr);
    gg_event* e = gg_watch_fd(s);  // the hub query
    ASSERT_NE(e, nullptr);
    gg_event_free(e);
    ASSERT_EQ(s->state.load(), GG_STATE_READING_DATA);
    gg_session_cancel(s);
    e = gg_watch_fd(s);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, GG_EVENT_CONN_FAILED);
    EXPECT_EQ(e->event.failure, GG_FAILURE_CONNECTING);
    EXPECT_EQ(errno, net::kSockAborted);
    gg_event_free(e);
    EXPECT_EQ(s->fd.load(), -1);
    EXPECT_EQ(s->state.load(), GG_STATE_IDLE);
    EXPECT_EQ(gg_login_run(s), -1) << "a cancelled session stays failed";
    EXPECT_EQ(errno, net::kSockAborted);
    gg_free_session(s);
    EXPECT_EQ(login_.tcp().connectionsAccepted(), 0);
}

// The socket of a connection that was opened while a cancel landed is closed at once
// instead of becoming the session's (the cancel could not reach it).
TEST(SessionSocket, SocketAdoptedAfterACancelIsClosed) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled);
        gg_session* s = gg_session_new();
        ASSERT_NE(s, nullptr);
        if (cancelled) gg_session_cancel(s);
        int pair[2];
        ASSERT_EQ(net::socketPair(pair), 0);
        net::setReceiveTimeout(pair[1], 2000);
        EXPECT_EQ(gg_session_set_socket(s, pair[0]), cancelled ? -1 : 0);
        EXPECT_EQ(s->fd.load(), cancelled ? -1 : pair[0]);
        if (cancelled) {
            EXPECT_EQ(errno, net::kSockAborted);
            char byte;
            EXPECT_EQ(net::recvSome(pair[1], &byte, 1), 0) << "the peer sees the close";
        }
        gg_free_session(s);  // closes pair[0] when the session adopted it
        net::closeSocket(pair[1]);
    }
}

// Cancels landing anywhere in a login that would succeed (the hub connection, its
// replacement by the server connection, the seed, the verdict): the login either
// succeeds or fails as cancelled, and a failed one holds no socket.
TEST_F(LoginCancel, CancelAtAnyPointOfARunningLogin) {
    std::minstd_rand random(12345);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const gg_login_params p = params();
        gg_session* s = gg_login_begin(&p);
        ASSERT_NE(s, nullptr);
        const auto delay = std::chrono::microseconds(random() % 1500);
        std::thread canceller([s, delay] {
            std::this_thread::sleep_for(delay);
            gg_session_cancel(s);
        });
        const int result = gg_login_run(s);
        const int error = errno;
        canceller.join();
        if (result == 0) {
            EXPECT_EQ(s->state.load(), GG_STATE_CONNECTED);
        } else {
            EXPECT_EQ(error, net::kSockAborted);
            EXPECT_EQ(s->fd.load(), -1);
        }
        gg_free_session(s);
    }
}

}  // namespace
}  // namespace plover::test
