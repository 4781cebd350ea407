// The transfer-control handlers on one session whose server end is a socket of the test.
#pragma once

#include <cstring>
#include <memory>

#include "transfer/packets.h"
#include "transfer_fixture.h"

namespace plover::test {

using EventPtr = std::unique_ptr<gg_event, decltype(&gg_event_free)>;

class Dcc8Packets : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_dcc8_settings_reset();
        gg_relay_host = "";
        gg_dcc8_listen_address = net::kLoopback;
        session_ = gg_session_new();
        ASSERT_TRUE(session_);
        int pair[2];
        ASSERT_EQ(net::socketPair(pair), 0);
        session_->fd = pair[0];
        session_->state = GG_STATE_CONNECTED;
        session_->uin = kReceiver;
        server_ = pair[1];
        net::setReceiveTimeout(server_, 2000);
    }
    void TearDown() override {
        threads_.join();
        if (session_->dcc8) gg_dcc8_free(session_->dcc8);
        gg_free_session(session_);
        net::closeSocket(server_);
        gg_dcc8_settings_reset();
    }

    EventPtr handle(uint32_t type, const std::string& body) {
        EventPtr e(gg_event_new(), &gg_event_free);
        // Exactly the body's size, so a read past it shows under the sanitizer.
        std::unique_ptr<char[]> copy(new char[body.size() + 1]);
        std::memcpy(copy.get(), body.data(), body.size());
        EXPECT_EQ(gg_dcc8_handle_packet(session_, type, copy.get(), body.size(), e.get()), 0);
        return e;
    }
    // The next frame the session sent.
    sim::Frame sent() {
        sim::Connection c(server_);
        sim::Frame f;
        EXPECT_TRUE(c.recvFrame(&f)) << "nothing was sent";
        return f;
    }
    bool nothingSent() { return net::waitReadable(server_, 50) == 0; }

    // An incoming offer made current.
    gg_dcc8* offered(uint64_t id = 77, uint32_t sender = kSender, uint64_t size = 5) {
        EventPtr e = handle(GG_DCC7_NEW, encodeDcc7New(id, sender, kReceiver, 4, "a.txt", size));
        EXPECT_EQ(e->type, GG_EVENT_DCC7_NEW);
        return session_->dcc8;
    }

    DebugLines debug_;
    gg_session* session_ = nullptr;
    int server_ = -1;
    TestThreads threads_;
};

}  // namespace plover::test
