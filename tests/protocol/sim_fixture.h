// A simulated network for login tests: a hub and a login server on loopback, the
// library's endpoints pointed at them, and a stepping login that records every event.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "protocol/protocol.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"
#include "support/net_support.h"

namespace plover::test {

inline constexpr uint32_t kUin = 123456;
inline constexpr char kPassword[] = "tajne has\xB3o";  // CP1250 bytes

// What a stepped login produced.
struct LoginRun {
    gg_session* session = nullptr;  // logged in, or null
    int error = 0;                  // errno after a failed begin, else 0
    std::vector<gg_event_t> events;
    gg_failure_t failure = static_cast<gg_failure_t>(0);
    bool hadSysmsg = false;
    uint32_t sysmsgClass = 0;
    std::string sysmsgText;

    ~LoginRun() {
        if (session) gg_free_session(session);
    }
};

// A port on loopback that was free a moment ago, for a program started apart to listen on.
// It is picked below the system's range of ephemeral ports (32768 and up), from which every
// server of the tests (bound to port 0) and every outgoing connection takes its port, so
// none of them can take it before the program binds it.
inline uint16_t freePort() {
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<uint16_t>(20000 + random() % 12000);
        const int s = net::tcpSocket();
        const bool bound = net::bindTo(s, net::kLoopback, port) == 0;
        net::closeSocket(s);
        if (bound) return port;
    }
    return 0;
}

class SimNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        ASSERT_TRUE(login_.start());
        ASSERT_TRUE(hub_.start());
        login_.addAccount(kUin, kPassword);
        hub_.setServer("127.0.0.1", login_.port());
        gg_hub_host = "127.0.0.1";
        gg_hub_port = hub_.port();
        gg_https_port = closedPort();
    }
    void TearDown() override {
        hub_.stop();
        login_.stop();
        gg_settings_reset();
    }

    gg_login_params params() const {
        gg_login_params p{};
        p.uin = kUin;
        p.password = kPassword;
        p.image_size = 255;
        return p;
    }

    // Logs in step by step (like gg_login) and records what each step produced.
    static void run(const gg_login_params& p, LoginRun* out) {
        gg_session* s = gg_login_begin(&p);
        if (!s) {
            out->error = errno;
            return;
        }
        for (int step = 0; step < 20 && s->state != GG_STATE_CONNECTED; ++step) {
            gg_event* e = gg_watch_fd(s);
            ASSERT_TRUE(e);
            out->events.push_back(e->type);
            if (e->type == GG_EVENT_MSG) {
                out->hadSysmsg = true;
                out->sysmsgClass = e->event.msg.msgclass;
                out->sysmsgText = e->event.msg.message ? e->event.msg.message : "";
            }
            const bool failed = e->type == GG_EVENT_CONN_FAILED;
            if (failed) out->failure = e->event.failure;
            gg_event_free(e);
            if (failed) {
                EXPECT_EQ(s->fd.load(), -1) << "a failed step closes the socket";
                EXPECT_EQ(s->state.load(), GG_STATE_IDLE);
                gg_free_session(s);
                return;
            }
        }
        out->session = s;
    }

    sim::LoginServer login_;
    sim::HubServer hub_;
};

}  // namespace plover::test
