// Single login steps over a socket pair, where the test plays the proxy and the server.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/socket.h"
#include "protocol/protocol.h"
#include "support/net_support.h"

namespace net = plover::net;

namespace {

std::string frame(uint32_t type, const std::string& body) {
    std::string out(8, '\0');
    gg_put32(out.data(), type);
    gg_put32(out.data() + 4, static_cast<uint32_t>(body.size()));
    return out + body;
}

class LoginSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        ASSERT_TRUE(plover::test::openSessionPair(&s_, &peer_));
        s_->uin = 42;
        s_->password = strdup("pass");
        s_->hash_type = GG_HASH_SHA1;
    }
    void TearDown() override {
        gg_free_session(s_);
        net::closeSocket(peer_);
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(net::sendSome(peer_, bytes.data(), bytes.size()),
                  static_cast<long>(bytes.size()));
    }
    gg_event_t step() {
        gg_event* e = gg_watch_fd(s_);
        EXPECT_TRUE(e);
        if (!e) return GG_EVENT_NONE;
        const gg_event_t t = e->type;
        failure_ = e->event.failure;
        gg_event_free(e);
        return t;
    }

    gg_session* s_ = nullptr;
    int peer_ = -1;
    gg_failure_t failure_{};
};

// A 2xx answer to CONNECT is consumed up to its empty line; a header line
// longer than the 99-byte line buffer, even one that ends with its CR LF in a piece of its
// own, does not end the answer early. The seed follows in the next step.
TEST_F(LoginSteps, ProxyAnswerSkippedToEmptyLine) {
    s_->proxy_addr = net::kLoopback;
    s_->proxy_port = 3128;
    s_->server_addr = net::kLoopback;
    s_->port = 443;
    s_->state = GG_STATE_CONNECTING_GG;
    EXPECT_EQ(step(), GG_EVENT_NONE);
    EXPECT_EQ(s_->state.load(), GG_STATE_READING_KEY);
    char request[64];
    ASSERT_NE(gg_read_line(peer_, request, sizeof request), nullptr);
    EXPECT_STREQ(request, "CONNECT 127.0.0.1:443 HTTP/1.0\r\n");
    ASSERT_NE(gg_read_line(peer_, request, sizeof request), nullptr);
    EXPECT_STREQ(request, "\r\n") << "no credentials set: no authorization line";

    std::string seed;
    seed.resize(4);
    gg_put32(seed.data(), 0x01020304);
    send("HTTP/1.0 200 Connection established\r\n" + std::string(98, 'h') + "\r\n" +
         "X: y\r\n\r\n" + frame(GG_SEED, seed));
    EXPECT_EQ(step(), GG_EVENT_NONE);
    EXPECT_EQ(s_->proxy_port, 0);
    EXPECT_EQ(s_->state.load(), GG_STATE_READING_KEY);
    EXPECT_EQ(step(), GG_EVENT_NONE);
    EXPECT_EQ(s_->state.load(), GG_STATE_READING_REPLY);
    EXPECT_EQ(s_->password, nullptr);
}

// Any status but 2xx refuses the tunnel, and what follows the status line is never read as
// the seed; a first line that is no status line at all is an invalid answer.
TEST_F(LoginSteps, ProxyAnswerOtherThan2xxRefusesTheTunnel) {
    const struct {
        const char* line;
        int failure;  // 0: the tunnel is open
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\n", 0},
        {"HTTP/1.1 299 Fine\r\n", 0},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n", GG_FAILURE_PROXY_AUTH},
        {"HTTP/1.0 403 Forbidden\r\n", GG_FAILURE_PROXY},
        {"HTTP/1.1 502 Bad Gateway\r\n", GG_FAILURE_PROXY},
        {"HTTP/1.0 401 Unauthorized\r\n", GG_FAILURE_PROXY_AUTH},
        {"HTTP/1.1 100 Continue\r\n", GG_FAILURE_PROXY},
        {"HTTP/1.1 2000 OK\r\n", GG_FAILURE_INVALID},
        {"SSH-2.0-OpenSSH\r\n", GG_FAILURE_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        s_->proxy_addr = net::kLoopback;
        s_->proxy_port = 3128;
        s_->state = GG_STATE_READING_KEY;
        // A seed after the head, which a refusal must not take for one.
        std::string seed(4, '\0');
        send(std::string(c.line) + "Content-Length: 12\r\n\r\n" + frame(GG_SEED, seed));
        if (c.failure == 0) {
            EXPECT_EQ(step(), GG_EVENT_NONE);
            EXPECT_EQ(s_->proxy_port, 0);
            EXPECT_EQ(s_->state.load(), GG_STATE_READING_KEY);
            EXPECT_EQ(step(), GG_EVENT_NONE);
            EXPECT_EQ(s_->state.load(), GG_STATE_READING_REPLY);
            s_->password = strdup("pass");  // spent on the seed
            net::closeSocket(s_->fd.load());
        } else {
            EXPECT_EQ(step(), GG_EVENT_CONN_FAILED);
            EXPECT_EQ(failure_, c.failure);
            EXPECT_EQ(s_->state.load(), GG_STATE_IDLE);
            EXPECT_EQ(s_->fd.load(), -1);
        }
        int pair[2];
        ASSERT_EQ(net::socketPair(pair), 0);
        s_->fd = pair[0];
        net::closeSocket(peer_);
        peer_ = pair[1];
    }
}

TEST_F(LoginSteps, ShortOrWrongSeedIsInvalid) {
    const std::string cases[] = {frame(GG_SEED, "abc"), frame(GG_STATUS, "abcd")};
    for (const auto& c : cases) {
        s_->state = GG_STATE_READING_KEY;
        send(c);
        EXPECT_EQ(step(), GG_EVENT_CONN_FAILED);
        EXPECT_EQ(failure_, GG_FAILURE_INVALID);
        EXPECT_EQ(errno, GG_ERR_INVALID);
        EXPECT_EQ(s_->fd.load(), -1);
        int pair[2];
        ASSERT_EQ(net::socketPair(pair), 0);
        s_->fd = pair[0];
        net::closeSocket(peer_);
        peer_ = pair[1];
    }
}

// Every step in the idle state does nothing.
TEST_F(LoginSteps, IdleStepDoesNothing) {
    s_->state = GG_STATE_IDLE;
    EXPECT_EQ(step(), GG_EVENT_NONE);
    EXPECT_EQ(s_->fd.load() >= 0, true);
}

}  // namespace

namespace {

// Proxy credentials too long for the hub query's buffer: the step fails at once with a
// failure to write, instead of sending a query cut before its empty line (on which the
// hub would wait for ever).
TEST_F(LoginSteps, HubQueryTooLongFails) {
    const std::string user(800, 'u');
    // The session's own settings: a login reads nothing library-wide after it began.
    s_->settings.proxy_enabled = 1;
    s_->settings.proxy_username = user.c_str();
    s_->settings.proxy_password = "p";
    s_->proxy_addr = net::kLoopback;
    s_->proxy_port = 3128;
    s_->state = GG_STATE_CONNECTING_HUB;
    EXPECT_EQ(step(), GG_EVENT_CONN_FAILED);
    EXPECT_EQ(failure_, GG_FAILURE_WRITING);
    EXPECT_EQ(s_->state.load(), GG_STATE_IDLE);
    gg_settings_reset();
    char byte;
    EXPECT_EQ(net::recvSome(peer_, &byte, 1), 0) << "nothing sent, connection closed";
}

// A hub name that alone makes the query longer than its buffer: refused as too long (a
// failure to write, errno 22) before anything is sent, not taken for a failed connection.
TEST_F(LoginSteps, HubQueryTooLongFromTheHubNameAlone) {
    const std::string name(900, 'h');
    s_->settings.hub_host = name.c_str();
    s_->settings.hub_port = 80;
    s_->state = GG_STATE_CONNECTING_HUB;
    errno = 0;
    EXPECT_EQ(step(), GG_EVENT_CONN_FAILED);
    EXPECT_EQ(failure_, GG_FAILURE_WRITING);
    EXPECT_EQ(errno, 22);
    char byte;
    EXPECT_EQ(net::recvSome(peer_, &byte, 1), 0) << "nothing sent, connection closed";
}

}  // namespace
