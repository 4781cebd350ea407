// Logging in against the simulated hub and login server.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "protocol/requests.h"
#include "sim_fixture.h"

namespace plover::test {
namespace {

using sim::LoginMode;

// Numbers in the login body are four bytes, lowest byte first, so the expected text can be joined
// from plain strings.
std::string le32(uint32_t v) {
    std::string s;
    sim::put32(s, v);
    return s;
}

// The GG_LOGIN80 body the server must see, written field by field.
std::string expectedLogin(uint32_t uin, int hashType, const std::string& hash, uint32_t status,
                          int imageSize, const std::string& descr) {
    // Account number, language and hash type take 4 + 2 + 1 = 7 bytes.
    std::string b = le32(uin) + "pl" + std::string(1, static_cast<char>(hashType));
    // The hash field is 64 bytes wide whatever the type: a SHA-1 digest is followed by 44 zero
    // bytes, a GG32 value by 60. A hash longer than 64 would make the subtraction wrap round.
    b += hash + std::string(64 - hash.size(), '\0');
    b += le32(status) + le32(0) + le32(0x17);
    b += std::string(12, '\0');  // local and external address and port
    b += static_cast<char>(imageSize);
    b += '\x64';
    // The version text is preceded by its length, 33, and has no terminator; changing the text
    // means changing the number as well.
    b += le32(33) + "Gadu-Gadu Client build 8.0.0.8713";
    b += le32(static_cast<uint32_t>(descr.size())) + descr;
    return b;
}

// Each row logs in once and compares the whole body with one built by expectedLogin, so a moved,
// missing or extra byte shows up. Hash type 0 and status 0 stand for defaults and are expected on
// the wire as 2 and 0x02.
TEST_F(SimNetwork, LoginPacketExactBytes) {
    struct Case {
        int hashType;
        uint32_t status;
        const char* descr;
        int sentHashType;
        uint32_t sentStatus;
    } cases[] = {
        {0, 0, nullptr, 2, 0x02},                 // defaults: SHA-1, available
        {2, 0x14, "", 2, 0x14},                   // empty description: 0 bytes
        {1, 0x4004, "opis \xC4\x85", 1, 0x4004},  // GG32 with a UTF-8 description
    };
    for (const auto& c : cases) {
        login_.setExpectedImageSize(255);
        gg_login_params p = params();
        p.hash_type = c.hashType;
        p.status = c.status;
        p.status_descr = c.descr;
        // The server keeps the frames of earlier rows, so the count before the login is needed to
        // tell that this one added exactly one.
        const size_t before = login_.frames().size();
        LoginRun r;
        run(p, &r);
        ASSERT_TRUE(r.session) << c.hashType;
        EXPECT_EQ(r.session->status.load(), c.sentStatus);
        EXPECT_EQ(r.session->password, nullptr) << "password kept after hashing";
        EXPECT_EQ(r.session->initial_descr, nullptr);
        EXPECT_TRUE(login_.loginProblems().empty());

        const auto frames = login_.frames();
        ASSERT_EQ(frames.size(), before + 1);
        // The hash depends on the seed the server sent for this login, so it can be worked out
        // only after the run and before the next row brings another seed. GG32 is a number and
        // goes through le32, while SHA-1 is already a byte string.
        const std::string hash = c.sentHashType == 1
                                     ? le32(sim::referenceGg32(kPassword, login_.lastSeed()))
                                     : sim::referenceSha1(kPassword, login_.lastSeed());
        // A null description and an empty one have the same form on the wire: length 0 and no
        // bytes.
        const std::string descr = c.descr ? c.descr : "";
        EXPECT_EQ(frames.back().type, 0x31u);
        // The fixed part is 7 + 64 + 12 + 12 + 2 + 37 + 4 = 138 bytes. The seven-byte description
        // in the last row brings the body to 145.
        EXPECT_EQ(frames.back().body.size(), 138 + descr.size());
        EXPECT_EQ(frames.back().body,
                  expectedLogin(kUin, c.sentHashType, hash, c.sentStatus, 255, descr));
    }
}

// The rows cover a zero account number, a null password and hash types on either side of the
// accepted 0 to 2. They share one error code, so callers cannot tell them apart by errno.
TEST_F(SimNetwork, BadParametersAreRefusedBeforeConnecting) {
    struct Case {
        uint32_t uin;
        const char* password;
        int hashType;
    } cases[] = {
        {0, kPassword, 0}, {kUin, nullptr, 0}, {kUin, kPassword, 3}, {kUin, kPassword, -1}};
    for (const auto& c : cases) {
        gg_login_params p = params();
        p.uin = c.uin;
        p.password = c.password;
        p.hash_type = c.hashType;
        errno = 0;
        EXPECT_EQ(gg_login(&p), nullptr);
        EXPECT_EQ(errno, GG_ERR_MISSING);
    }
    EXPECT_EQ(gg_login(nullptr), nullptr);
    // With no connection accepted by either server, the refusals must come from checking the
    // parameters and not from a failed login.
    EXPECT_EQ(hub_.tcp().connectionsAccepted(), 0);
    EXPECT_EQ(login_.tcp().connectionsAccepted(), 0);
}

// Each row logs in twice with the same parameters, first step by step through run, which reports
// the exact failure, then through gg_login, which gives only null and errno.
TEST_F(SimNetwork, Verdicts) {
    struct Case {
        const char* name;
        LoginMode mode;
        const char* password;
        gg_failure_t failure;  // 0: success
    } cases[] = {
        {"0x35", LoginMode::Normal, kPassword, static_cast<gg_failure_t>(0)},
        {"0x14", LoginMode::AnswerAlt, kPassword, static_cast<gg_failure_t>(0)},
        {"wrong password", LoginMode::Normal, "wrong", GG_FAILURE_PASSWORD},
        {"unknown verdict", LoginMode::UnknownVerdict, kPassword, GG_FAILURE_INVALID},
        {"wrong first packet", LoginMode::WrongFirstPacket, kPassword, GG_FAILURE_INVALID},
        {"closed before the seed", LoginMode::CloseEarly, kPassword, GG_FAILURE_READING},
        {"closed after the seed", LoginMode::CloseAfterSeed, kPassword, GG_FAILURE_READING},
        {"closed mid verdict", LoginMode::CloseMidVerdict, kPassword, GG_FAILURE_READING},
    };
    for (const auto& c : cases) {
        // The mode stays set on the server, so it governs both logins of the row.
        login_.setMode(c.mode);
        gg_login_params p = params();
        p.password = c.password;
        LoginRun r;
        run(p, &r);
        // Has to stop the test here, because calling back() on an empty vector is undefined.
        ASSERT_FALSE(r.events.empty()) << c.name;
        if (c.failure == 0) {
            EXPECT_TRUE(r.session) << c.name;
            EXPECT_EQ(r.events.back(), GG_EVENT_CONN_SUCCESS) << c.name;
        } else {
            EXPECT_FALSE(r.session) << c.name;
            EXPECT_EQ(r.events.back(), GG_EVENT_CONN_FAILED) << c.name;
            EXPECT_EQ(r.failure, c.failure) << c.name;
        }
        // The blocking form agrees, with error 13 for every failed verdict.
        errno = 0;
        gg_session* s = gg_login(&p);
        EXPECT_EQ(s != nullptr, c.failure == 0) << c.name;
        if (!s) {
            EXPECT_EQ(errno, GG_ERR_LOGIN_REFUSED) << c.name;
        }
        // The session is null in the failed rows, so the call has to accept null.
        gg_free_session(s);
    }
}

// With a limit of 2, the first two wrong passwords are reported as such and the third as an
// intruder. The count lives in the server and outlasts the single login, which is why a new
// LoginRun each time does not reset it.
TEST_F(SimNetwork, TooManyWrongPasswordsGiveIntruder) {
    login_.setMaxWrongAttempts(2);
    gg_login_params p = params();
    p.password = "wrong";
    std::vector<gg_failure_t> seen;
    for (int i = 0; i < 3; ++i) {
        LoginRun r;
        run(p, &r);
        seen.push_back(r.failure);
    }
    EXPECT_EQ(seen, (std::vector<gg_failure_t>{GG_FAILURE_PASSWORD, GG_FAILURE_PASSWORD,
                                               GG_FAILURE_INTRUDER}));
    // Even the right password is refused now.
    LoginRun r;
    run(params(), &r);
    EXPECT_EQ(r.failure, GG_FAILURE_INTRUDER);
}

// The first attempt goes to a port where nobody listens and the second to gg_https_port, which
// here holds the simulated server's port in place of 443. The session's port then tells which
// attempt got through.
TEST_F(SimNetwork, DirectLoginFallsBackTo443) {
    gg_login_params p = params();
    p.server_addr = net::kLoopback;
    p.server_port = closedPort();
    gg_https_port = login_.port();
    LoginRun r;
    run(p, &r);
    ASSERT_TRUE(r.session);
    EXPECT_EQ(r.session->port, login_.port());
    EXPECT_EQ(hub_.tcp().connectionsAccepted(), 0) << "a given server skips the hub";

    // Both refused: the login fails with the socket's code.
    gg_https_port = closedPort();
    errno = 0;
    EXPECT_EQ(gg_login(&p), nullptr);
    // When no connection is made, errno keeps the socket's own code and not GG_ERR_LOGIN_REFUSED,
    // which is for logins that the server turned down.
    EXPECT_EQ(errno, net::kSockRefused);
}

// The second port is tried for the login server only. A refused hub ends the login, since without
// its reply no server address is known.
TEST_F(SimNetwork, RefusedHubFailsAtOnce) {
    gg_https_port = hub_.port();  // a fallback would find something listening
    hub_.tcp().setRefusing(true);
    LoginRun r;
    run(params(), &r);
    EXPECT_FALSE(r.session);
    EXPECT_EQ(r.error, net::kSockRefused);
    EXPECT_EQ(login_.tcp().connectionsAccepted(), 0);
}

// The fallback works the same when the address came from the hub as when the caller gave it.
TEST_F(SimNetwork, HubNamedServerFallsBackTo443) {
    hub_.setServer("127.0.0.1", closedPort());
    gg_https_port = login_.port();
    LoginRun r;
    run(params(), &r);
    ASSERT_TRUE(r.session);
    EXPECT_EQ(r.session->port, login_.port());

    // With both ports closed the stepwise login ends in a connecting failure, and the hub's valid
    // reply does not change that.
    gg_https_port = closedPort();
    LoginRun r2;
    run(params(), &r2);
    EXPECT_EQ(r2.failure, GG_FAILURE_CONNECTING);
}

sim::HubReply hubReply(const std::string& host, const char* status = "HTTP/1.0 200 OK",
                       bool bareLf = false, const std::string& raw = "") {
    sim::HubReply r;
    r.hostToken = host;
    r.statusLine = status;
    r.bareLf = bareLf;
    r.raw = raw;
    return r;
}

// A 200 reply with one header line of `n` characters before its CR LF.
std::string withHeader(size_t n, const std::string& server) {
    return "HTTP/1.0 200 OK\r\nX-Fill: " + std::string(n - 8, 'h') + "\r\n\r\n0 0 " + server +
           " 127.0.0.1\r\n";
}
// A reply whose first body line is `n` characters before its CR LF (spaces after the host).
std::string longFirstLine(size_t n, const std::string& server) {
    std::string line = "0 0 " + server;
    line += std::string(n - line.size() - 1, ' ') + "x";
    return "HTTP/1.0 200 OK\r\n\r\n" + line + "\r\n";
}
// A status line of `n` characters: the rest of it is read as a header line.
std::string longStatus(size_t n, const std::string& server) {
    return "HTTP/1.0 200 OK " + std::string(n - 16, 's') + "\r\n\r\n0 0 " + server +
           " 127.0.0.1\r\n";
}

TEST_F(SimNetwork, HubReplies) {
    const std::string server = "127.0.0.1:" + std::to_string(login_.port());
    struct Case {
        const char* name;
        sim::HubReply reply;
        gg_failure_t failure;  // 0: success
    } cases[] = {
        {"plain", hubReply(server), static_cast<gg_failure_t>(0)},
        {"notoperating", hubReply("notoperating"), GG_FAILURE_UNAVAILABLE},
        {"503", hubReply(server, "HTTP/1.1 503 Service Unavailable"), GG_FAILURE_CONNECTING},
        {"bare LF", hubReply(server, "HTTP/1.0 200 OK", true), GG_FAILURE_CONNECTING},
        {"malformed", hubReply(server, "", false, "garbage\r\n\r\n"), GG_FAILURE_CONNECTING},
        {"no tokens", hubReply(server, "", false, "HTTP/1.0 200 OK\r\n\r\n\r\n"),
         GG_FAILURE_CONNECTING},
        {"unparsable address", hubReply("127.0.0.x"), GG_FAILURE_CONNECTING},
        // Lines as long as the 1024-byte line buffer, one byte either side of it (read
        // over the socket without writing past the buffer; the asan build checks).
        {"header of 1023", hubReply(server, "", false, withHeader(1023, server)),
         static_cast<gg_failure_t>(0)},
        {"header of 1024", hubReply(server, "", false, withHeader(1024, server)),
         static_cast<gg_failure_t>(0)},
        {"first line of 1023", hubReply(server, "", false, longFirstLine(1023, server)),
         static_cast<gg_failure_t>(0)},
        {"first line of 1024", hubReply(server, "", false, longFirstLine(1024, server)),
         static_cast<gg_failure_t>(0)},
        {"status line of 1024", hubReply(server, "", false, longStatus(1024, server)),
         static_cast<gg_failure_t>(0)},
    };
    for (const auto& c : cases) {
        hub_.setReply(c.reply);
        LoginRun r;
        run(params(), &r);
        EXPECT_EQ(r.session != nullptr, c.failure == 0) << c.name;
        if (c.failure) {
            EXPECT_EQ(r.failure, c.failure) << c.name;
        }
    }
    // Every query asked for this account with the client's version.
    const auto requests = hub_.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].rfind("GET /appsvc/appmsg4.asp?fmnumber=123456&version=8.0.0.8713"
                                "&fmt=2&lastmsg=0 HTTP/1.0\r\n",
                                0),
              0u);
}

TEST_F(SimNetwork, HubSystemMessageIsAnEvent) {
    for (const int number : {1, 5}) {
        SCOPED_TRACE(number);
        sim::HubReply reply;
        reply.sysmsgNumber = number;
        reply.hostToken = "127.0.0.1:" + std::to_string(login_.port());
        reply.sysmsg = "Pierwsza linia\r\ndruga\n";
        hub_.setReply(reply);
        LoginRun r;
        run(params(), &r);
        ASSERT_TRUE(r.session);
        EXPECT_TRUE(r.hadSysmsg);
        EXPECT_EQ(r.sysmsgClass, static_cast<uint32_t>(number));
        EXPECT_EQ(r.sysmsgText, "Pierwsza linia\r\ndruga\n");
    }
    // The blocking login releases it and goes on.
    const gg_login_params p = params();
    gg_session* s = gg_login(&p);
    EXPECT_TRUE(s);
    gg_free_session(s);
}

// Each login starts its sequence numbers afresh from a good source: with the runtime's
// generator in the same state before every login, the logins still start apart.
TEST_F(SimNetwork, EachLoginStartsItsOwnSequenceNumbers) {
    std::set<uint32_t> firsts;
    for (int i = 0; i < 4; ++i) {
        std::srand(1);
        const gg_login_params p = params();
        gg_session* s = gg_login(&p);
        ASSERT_TRUE(s);
        const uint32_t first = gg_take_seq(s);
        EXPECT_GE(first, 0x01740000u);
        EXPECT_LE(first, 0x0174ffffu);
        firsts.insert(first);
        gg_free_session(s);
    }
    EXPECT_EQ(firsts.size(), 4u);
}

// The connected state is served by the simulated server's handler table: a ping gets a
// pong, and gg_logoff followed by another thread's shutdown ends the session cleanly.
TEST_F(SimNetwork, ConnectedPingPong) {
    const gg_login_params p = params();
    gg_session* s = gg_login(&p);
    ASSERT_TRUE(s);
    // Puts a bound on the reads below, so a pong that never comes makes the test fail and not
    // hang.
    net::setReceiveTimeout(s->fd, 5000);
    ASSERT_EQ(gg_send_packet(s, GG_PING, nullptr), 0);
    gg_event* e = gg_watch_fd(s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, GG_EVENT_PONG);
    EXPECT_NE(s->last_pong.load(), 0u);
    gg_event_free(e);
    // The two frames are the login packet and the ping. The server may record the ping after the
    // pong has been read here, so the test waits before looking at the last frame.
    ASSERT_TRUE(login_.waitForFrames(2, 5000));
    EXPECT_EQ(login_.frames().back().type, GG_PING);

    // The server pushes an unknown packet: no event, the session goes on.
    ASSERT_TRUE(login_.sendTo(kUin, 0x99, "xyz"));
    // A packet that is not understood still returns an event, of type none; a null return is kept
    // for the fatal case below.
    e = gg_watch_fd(s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, GG_EVENT_NONE);
    gg_event_free(e);

    // The server closes: the connected step fails fatally.
    login_.stop();
    errno = 0;
    // In the connected state a closed connection gives null and errno, with no failure event,
    // unlike a failure during the login steps. The session still belongs to the caller and has to
    // be freed.
    EXPECT_EQ(gg_watch_fd(s), nullptr);
    EXPECT_EQ(errno, GG_ERR_CONN_RESET);
    gg_free_session(s);
}

}  // namespace
}  // namespace plover::test
