// Going online and offline over and over from the host's thread while a peer's presence
// keeps arriving: no race, no leak, no thread left, and the state always ends logged out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "protocol/packets.h"
#include "protocol/requests.h"
#include "session_fixture.h"

namespace plover::test {
namespace {

class StressTest : public SessionTest {};

TEST_F(StressTest, TwoHundredRoundsOfOnlineAndOffline) {
    host_->addContact(std::to_string(kPeer));
    start();

    gg_login_params p{};
    p.uin = kPeer;
    p.password = kPassword;
    p.image_size = 255;
    gg_session* peer = gg_login(&p);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(gg_notify(peer), 0);
    std::atomic<bool> stop{false};
    std::thread presence([&] {
        for (int i = 0; !stop; ++i) {
            const std::string text = "opis " + std::to_string(i);
            gg_change_status_descr(peer, i % 2 ? 0x4004 : 0x4005, text.c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // Joined on every way out, a failed assertion's early return too.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } join{stop, presence};

    const uint32_t statuses[] = {ST_ONLINE, ST_AWAY, ST_DND, ST_CHAT, ST_HIDDEN};
    int connectedRounds = 0;
    for (int round = 0; round < 200; ++round) {
        const uint32_t status = statuses[round % 5];
        switch (round % 4) {
            case 0:  // a whole login: online, presence flowing, then offline
                ASSERT_TRUE(waitThreadsEnded()) << "round " << round;
                setStatus(status);
                ASSERT_TRUE(waitConnected()) << "round " << round;
                ASSERT_TRUE(host_->waitFor("HM_SET_CONTACT_STATUS", "", 5000, host_->logSize()))
                    << "round " << round;
                ++connectedRounds;
                break;
            case 1:  // offline at some point of the login
                setStatus(status);
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
                break;
            case 2:  // offline at once
                setStatus(status);
                break;
            case 3:  // a status change while logged in, then offline
                setStatus(status, "w biegu");
                if (waitConnected(true, 50)) setStatus(ST_AWAY);
                break;
        }
        call(HM_DISCONNECT);
        EXPECT_FALSE(connection().connected()) << "round " << round;
        EXPECT_EQ(connection().session.load(), nullptr) << "round " << round;
    }
    stop = true;
    presence.join();  // before the peer's session goes

    ASSERT_TRUE(waitThreadsEnded(10000));
    EXPECT_EQ(connectedRounds, 50);
    EXPECT_GE(frames(GG_LOGIN80).size(), 50u);
    EXPECT_FALSE(connection().connected());
    EXPECT_EQ(connection().session.load(), nullptr);
    EXPECT_EQ(connection().pingStopEvent.get(), nullptr);
    EXPECT_TRUE(net_->waitOnline(kUin, false, 5000));
    EXPECT_EQ(host_->ownStatus(), ST_OFFLINE);
    gg_logoff(peer);
    gg_free_session(peer);
}

// Two copies of the plug-in in one process (slots 0 and 1, two accounts) logging in and
// out at the same time: each login reads its own settings and owns its own session, so
// nothing is shared between them (the tsan run reports any race).
TEST_F(StressTest, TwoCopiesLogInAndOutTogether) {
    Module second;
    const size_t other = host_->addInstance([&](HostMessage* m) { return second.handle(m); });
    start();
    host_->start(other);
    ASSERT_EQ(second.host().slot(), 1u);
    host_->setConfigInt(slotNumber(1, col::LOGIN), static_cast<int32_t>(kPeer));
    host_->setConfigText(slotNumber(1, col::PASS), kPassword);
    host_->setConfigInt(hostcol::PROXY_ON, 0);
    for (int round = 0; round < 30; ++round) {
        call(HM_SET_STATUS, ST_ONLINE);
        host_->call(other, HM_SET_STATUS, ST_AWAY);
        ASSERT_TRUE(eventually(
            *host_, [&] { return connection().connected() && second.connection()->connected(); }))
            << "round " << round;
        call(HM_DISCONNECT);
        host_->call(other, HM_DISCONNECT);
        ASSERT_TRUE(eventually(*host_,
                               [&] {
                                   return !connection().sessionThread.running() &&
                                          !second.connection()->sessionThread.running();
                               }))
            << "round " << round;
    }
    EXPECT_TRUE(net_->waitOnline(kUin, false, 5000));
    EXPECT_TRUE(net_->waitOnline(kPeer, false, 5000));
    host_->stop(other);
}

}  // namespace
}  // namespace plover::test
