// The hub reply parser and the hub query.
#include "protocol/hub.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/socket.h"
#include "protocol/errors.h"
#include "protocol/packets.h"
#include "protocol/session.h"
#include "protocol/settings.h"

namespace {

// Parsing happens in the constructor and the message is freed in the destructor, so a failed
// ASSERT or a continue in a test still releases it. The reply starts out uninitialised, so the
// parser has to set sysmsg on each path, empty input included, or the destructor would free a
// stray pointer.
struct Parsed {
    gg_hub_reply r;
    explicit Parsed(const std::string& data) { gg_hub_reply_parse(data.data(), data.size(), &r); }
    ~Parsed() { std::free(r.sysmsg); }
};

// Ends with the empty line that closes the headers, so whatever a test appends begins at the
// body's first line.
const char kHead[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// The result of the parse is not checked, so callers have to pass well-formed dotted text.
uint32_t addr(const char* dotted) {
    uint32_t a = 0;
    plover::net::parseAddress(dotted, &a);
    return a;
}

TEST(HubReply, Cases) {
    // Server and port are compared only in rows with addressOk, and rows without httpOk check
    // nothing but the status. The values in the remaining columns of such rows are fillers.
    struct Case {
        const char* name;
        std::string data;
        bool httpOk, addressOk, notoperating;
        uint32_t server;
        uint16_t port;
        int number;
        const char* sysmsg;  // null: none
    } cases[] = {
        {"plain", std::string(kHead) + "0 0 10.0.0.1:8074 10.0.0.1\r\n", true, true, false,
         addr("10.0.0.1"), 8074, 0, nullptr},
        {"no port", std::string(kHead) + "0 0 10.0.0.1", true, true, false, addr("10.0.0.1"), 8074,
         0, nullptr},
        {"runs of spaces", std::string(kHead) + "0   x   10.0.0.2:443\r\n", true, true, false,
         addr("10.0.0.2"), 443, 0, nullptr},
        {"notoperating", std::string(kHead) + "0 0 notoperating notoperating\r\n", true, false,
         true, 0, 8074, 0, nullptr},
        {"503", "HTTP/1.1 503 Service Unavailable\r\n\r\n0 0 10.0.0.1:8074\r\n", false, false,
         false, 0, 0, 0, nullptr},
        {"not http", "SMTP/1.0 200 OK\r\n\r\n0 0 10.0.0.1\r\n", false, false, false, 0, 0, 0,
         nullptr},
        {"short status line", "HTTP/1.0\r\n", false, false, false, 0, 0, 0, nullptr},
        {"system message",
         std::string(kHead) + "5 0 10.0.0.1:443 10.0.0.1\r\nfirst line\r\nsecond\n", true, true,
         false, addr("10.0.0.1"), 443, 5, "first line\r\nsecond\n"},
        {"message without text", std::string(kHead) + "7 0 10.0.0.1\r\n", true, true, false,
         addr("10.0.0.1"), 8074, 7, nullptr},
        {"unterminated last message line is dropped",
         std::string(kHead) + "5 0 10.0.0.1\r\nkept\r\ndropped", true, true, false,
         addr("10.0.0.1"), 8074, 5, "kept\r\n"},
        // Bare LF headers: no line is exactly CR LF, so the body line is never found.
        {"bare LF", "HTTP/1.0 200 OK\nX: y\n\n0 0 10.0.0.1:8074\n", true, false, false, 0, 8074, 0,
         nullptr},
        {"no tokens", std::string(kHead) + "\r\n", true, false, false, 0, 8074, 0, nullptr},
        {"one token", std::string(kHead) + "0\r\n", true, false, false, 0, 8074, 0, nullptr},
        {"bad address", std::string(kHead) + "0 0 10.0.0.300:8074\r\n", true, false, false, 0, 8074,
         0, nullptr},
        {"bad port", std::string(kHead) + "0 0 10.0.0.1:80x\r\n", true, false, false, 0, 8074, 0,
         nullptr},
        {"port too big", std::string(kHead) + "0 0 10.0.0.1:65536\r\n", true, false, false, 0, 8074,
         0, nullptr},
        {"empty", "", false, false, false, 0, 0, 0, nullptr},
        // A header line longer than the line buffer is skipped whole: its CR LF tail is no
        // end of the headers, whether it is cut before the CR or between CR and LF.
        {"long header line",
         "HTTP/1.0 200 OK\r\nX-Long: " + std::string(1500, 'v') + "\r\n\r\n0 0 10.0.0.3:8074\r\n",
         true, true, false, addr("10.0.0.3"), 8074, 0, nullptr},
        {"header line cut before its CR",
         "HTTP/1.0 200 OK\r\n" + std::string(1023, 'v') + "\r\n\r\n0 0 10.0.0.4\r\n", true, true,
         false, addr("10.0.0.4"), 8074, 0, nullptr},
        {"header line cut between CR and LF",
         "HTTP/1.0 200 OK\r\n" + std::string(1022, 'v') + "\r\n\r\n0 0 10.0.0.5\r\n", true, true,
         false, addr("10.0.0.5"), 8074, 0, nullptr},
    };
    for (const auto& c : cases) {
        Parsed p(c.data);
        EXPECT_EQ(p.r.http_ok, c.httpOk) << c.name;
        // After a rejected status line the other fields are not pinned down here, so the parser is
        // free to leave them at any value.
        if (!c.httpOk) continue;
        EXPECT_EQ(p.r.address_ok, c.addressOk) << c.name;
        EXPECT_EQ(p.r.notoperating, c.notoperating) << c.name;
        if (c.addressOk) {
            EXPECT_EQ(p.r.server_addr, c.server) << c.name;
            EXPECT_EQ(p.r.server_port, c.port) << c.name;
        }
        EXPECT_EQ(p.r.sysmsg_number, c.number) << c.name;
        if (c.sysmsg) {
            ASSERT_TRUE(p.r.sysmsg) << c.name;
            EXPECT_STREQ(p.r.sysmsg, c.sysmsg) << c.name;
        } else {
            EXPECT_EQ(p.r.sysmsg, nullptr) << c.name;
        }
    }
}

// However long the hub's message, what is collected stays within its cap, in whole lines.
TEST(HubReply, SystemMessageIsCapped) {
    std::string data = std::string(kHead) + "9 0 10.0.0.1\r\n";
    const std::string line = std::string(998, 'm') + "\r\n";  // 1000 bytes
    // The 300 lines make 300000 bytes, which has to stay above GG_HUB_SYSMSG_MAX or the cap is
    // never reached.
    for (int i = 0; i < 300; ++i) data += line;
    Parsed p(data);
    ASSERT_TRUE(p.r.sysmsg);
    const size_t n = std::strlen(p.r.sysmsg);
    EXPECT_LE(n, GG_HUB_SYSMSG_MAX);
    // Integer division rounds the cap down to whole 1000-byte lines: a cap of 2500 would give
    // 2000, since a third line no longer fits and is not cut to fill the rest.
    EXPECT_EQ(n, GG_HUB_SYSMSG_MAX / 1000 * 1000);
    EXPECT_EQ(std::string(p.r.sysmsg, 1000), line);
    EXPECT_TRUE(p.r.address_ok);
}

TEST(HubQuery, DirectAndThroughProxy) {
    // Clears library-wide settings that another test may have left, because the expected text
    // below relies on the default host, version and port.
    gg_settings_reset();
    gg_session* s = gg_session_new();
    s->uin = 4294967295u;  // printed unsigned
    s->last_sysmsg = -1;   // printed signed
    char q[GG_HUB_QUERY_SIZE];
    // Stops here on failure, since the buffer has no defined contents unless the query was built.
    ASSERT_GT(gg_hub_query_build(s, nullptr, q), 0);
    EXPECT_STREQ(q,
                 "GET /appsvc/appmsg4.asp?fmnumber=4294967295&version=8.0.0.8713&fmt=2"
                 "&lastmsg=-1 HTTP/1.0\r\n"
                 "Host: appmsg.gadu-gadu.pl\r\n"
                 "User-Agent: Mozilla/4.7 [en] (Win98; I)\r\n"
                 "Pragma: no-cache\r\n\r\n");

    // Through a proxy: the absolute URL, the hub's port when it is not 80, and the
    // authorization line before the empty line.
    s->proxy_addr = plover::net::kLoopback;
    s->proxy_port = 3128;
    s->settings.hub_host = "127.0.0.1";
    s->settings.hub_port = 8080;
    ASSERT_GT(gg_hub_query_build(s, "Proxy-Authorization: Basic eDp5\r\n", q), 0);
    // The first 41 characters reach just past "appmsg4.", enough to cover the scheme, the host and
    // the port of the absolute URL.
    EXPECT_EQ(std::string(q).substr(0, 41), "GET http://127.0.0.1:8080/appsvc/appmsg4.");
    EXPECT_NE(std::string(q).find("\r\nHost: 127.0.0.1:8080\r\n"), std::string::npos);
    // The authorization text brings its own CR LF, so the CR LF after it is the empty line that
    // ends the request.
    EXPECT_NE(std::string(q).find("no-cache\r\nProxy-Authorization: Basic eDp5\r\n\r\n"),
              std::string::npos);

    // A query longer than the buffer is refused, never sent cut before its empty line.
    const std::string longHost(2000, 'h');
    s->settings.hub_host = longHost.c_str();
    errno = 0;
    EXPECT_EQ(gg_hub_query_build(s, nullptr, q), -1);
    EXPECT_EQ(errno, GG_ERR_INVALID);
    // The short host returns so that the next refusal can come only from the authorization line.
    s->settings.hub_host = "127.0.0.1";
    const std::string longAuth = "Proxy-Authorization: Basic " + std::string(900, 'A') + "\r\n";
    // That line alone is 27 + 900 + 2 = 929 bytes, and the request around it takes the total past
    // the buffer. If GG_HUB_QUERY_SIZE grows, this length has to grow too.
    EXPECT_EQ(gg_hub_query_build(s, longAuth.c_str(), q), -1);
    gg_settings_reset();
    gg_free_session(s);
}

}  // namespace
