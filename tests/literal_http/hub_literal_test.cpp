// A plug-in copy in a simulated host logs in through a hub served by an HTTP/1.1 server
// written from HTTP's rules alone: the query is the one the hub expects, every framing a
// conforming server may give its answer to that query is read, and the login goes to the
// server the hub names. A hub that answers with another status, or not in time, makes the
// login fall back to the configured server. (The login server itself is the simulated
// network's, used only as the far end.)
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/columns.h"
#include "literal_http_server.h"
#include "plugin/module.h"
#include "protocol/settings.h"
#include "session/connection.h"
#include "sim/host/sim_host.h"
#include "sim/network/connected.h"
#include "sim/network/login_server.h"
#include "support/net_support.h"

namespace plover::test {
namespace {

using Answer = LiteralHttpServer::Answer;
using Framing = LiteralHttpServer::Framing;
using sim::LogEntry;

constexpr uint32_t kAccount = 4004;
constexpr char kPassword[] = "haslo";
const char kHubFailed[] = "Logowanie przez hub nieudane, łączę bezpośrednio";
const char kHubPath[] = "/appsvc/appmsg4.asp";

bool eventually(sim::SimHost& host, const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        host.pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// One plug-in copy in a simulated host of its own.
struct Copy {
    std::unique_ptr<sim::SimHost> host = std::make_unique<sim::SimHost>();
    std::unique_ptr<Module> module = std::make_unique<Module>(composeFeatures);
    size_t copy = 0;

    explicit Copy(const std::string& servers = "") {
        Module* m = module.get();
        copy = host->addInstance([m](HostMessage* message) { return m->handle(message); });
        host->setReconnectDelayMs(1000000000);  // no reconnection of its own during a test
        host->setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(kAccount));
        host->setConfigText(slotNumber(0, col::PASS), kPassword);
        host->setConfigText(slotNumber(0, col::SERVER), servers);
        host->start(copy);
    }
    ~Copy() {
        host.reset();  // HM_END, HM_DEINIT
        module.reset();
    }
    void goOnline() { host->call(copy, HM_SET_STATUS, ST_ONLINE, 0); }
    bool connected() const { return module->connection() && module->connection()->connected(); }
    bool sessionEnded() const { return !module->connection()->sessionThread.running(); }
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const LogEntry& e : host->log()) {
            if (e.direction == LogEntry::Direction::ToHost && e.name == "HM_NOTIFY") {
                out.push_back(e.text("text"));
            }
        }
        return out;
    }
};

class LiteralHub : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        ASSERT_TRUE(login_.start());
        login_.addAccount(kAccount, kPassword);
        ASSERT_TRUE(hub_.start());
        gg_hub_host = "127.0.0.1";
        gg_hub_port = hub_.port();
        gg_https_port = closedPort();
    }
    void TearDown() override {
        hub_.stop();
        login_.stop();
        gg_settings_reset();
    }
    // The hub's first body line naming the login server.
    std::string serverLine(int number = 0) const {
        const std::string at = "127.0.0.1:" + std::to_string(login_.port());
        return std::to_string(number) + " 0 " + at + " 127.0.0.1\r\n";
    }
    // The hub query as the hub expects it.
    void checkQuery(const LiteralHttpServer::Request& r) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, std::string(kHubPath) + "?fmnumber=" + std::to_string(kAccount) +
                                "&version=8.0.0.8713&fmt=2&lastmsg=0");
        EXPECT_EQ(r.version, "HTTP/1.0");
        // The hub's name, with its port since that is not 80.
        EXPECT_EQ(r.field("Host"), "127.0.0.1:" + std::to_string(hub_.port()));
        EXPECT_EQ(r.field("User-Agent"), "Mozilla/4.7 [en] (Win98; I)");
        EXPECT_EQ(r.field("Pragma"), "no-cache");
        EXPECT_EQ(r.fields.size(), 3u);
    }

    sim::LoginServer login_;
    sim::ConnectedState net_{login_};
    LiteralHttpServer hub_;
};

TEST_F(LiteralHub, EveryFramingOfTheAnswerIsReadAndTheLoginGoesToTheNamedServer) {
    const std::string message = "Witaj w sieci\r\nDruga linia wiadomości\r\n";
    struct Case {
        const char* what;
        Answer answer;
    };
    const auto with = [](Answer a, auto change) {
        change(a);
        return a;
    };
    const Case cases[] = {
        {"length", LiteralHttpServer::ok(serverLine())},
        {"length, Connection: close",
         with(LiteralHttpServer::ok(serverLine()), [](Answer& a) { a.close = true; })},
        // The query is HTTP/1.0, so a conforming server sends no chunks to it: it ends the
        // body with the connection.
        {"chunked (asked for)", with(LiteralHttpServer::ok(serverLine(), Framing::Chunked),
                                     [](Answer& a) { a.chunkSize = 3; })},
        {"no length", LiteralHttpServer::ok(serverLine(), Framing::UntilClose)},
        {"no length, the line without its end",
         LiteralHttpServer::ok(serverLine().substr(0, serverLine().size() - 2),
                               Framing::UntilClose)},
        {"lower-case names, a content type",
         with(LiteralHttpServer::ok(serverLine()),
              [](Answer& a) {
                  a.names = LiteralHttpServer::NameCase::Lower;
                  a.fields = {{"Content-Type", "text/plain; charset=windows-1250"},
                              {"Cache-Control", "private"}};
              })},
        {"a byte at a time, in time",
         with(LiteralHttpServer::ok(serverLine()), [](Answer& a) { a.byteEveryMs = 2; })},
        {"system message, no length",
         LiteralHttpServer::ok(serverLine(5) + message, Framing::UntilClose)},
        {"system message, with a length", LiteralHttpServer::ok(serverLine(5) + message)},
        // A system message that never ends: what is kept of it has a cap, and the login
        // goes on.
        {"endless system message",
         with(LiteralHttpServer::ok(serverLine(5) + message, Framing::UntilClose),
              [](Answer& a) { a.generatedSize = uint64_t(1) << 30; })},
    };
    gg_login_timeout_ms = 8000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hub_.answer(kHubPath, c.answer);
        const size_t asked = hub_.requests().size();
        const size_t logins = login_.frames().size();
        {
            Copy copy;
            copy.goOnline();
            EXPECT_TRUE(eventually(
                *copy.host, [&] { return copy.connected(); }, 10000));
            EXPECT_TRUE(net_.waitOnline(kAccount, true, 5000));
            EXPECT_EQ(copy.notices(), std::vector<std::string>{});
        }
        EXPECT_TRUE(net_.waitOnline(kAccount, false, 5000));
        EXPECT_GT(login_.frames().size(), logins);
        const auto requests = hub_.requests();
        ASSERT_EQ(requests.size(), asked + 1);
        checkQuery(requests.back());
    }
}

// The server the hub names refuses the named port: the login goes on on the fallback port
// of the same server, without a word about the hub.
TEST_F(LiteralHub, TheNamedServerOnTheFallbackPort) {
    hub_.answer(kHubPath, LiteralHttpServer::ok("0 0 127.0.0.1:" + std::to_string(closedPort()) +
                                                " 127.0.0.1\r\n"));
    gg_https_port = login_.port();
    Copy copy("127.0.0.2\r\n");  // a direct attempt would find nobody there
    copy.goOnline();
    EXPECT_TRUE(eventually(
        *copy.host, [&] { return copy.connected(); }, 10000));
    EXPECT_TRUE(net_.waitOnline(kAccount, true, 5000));
    EXPECT_EQ(copy.notices(), std::vector<std::string>{});
    EXPECT_EQ(hub_.requestsFor(kHubPath), 1u);
}

// A hub that answers with another status than 200, or too slowly, fails the hub login; the
// copy then tries the configured server once, directly, and says so.
TEST_F(LiteralHub, AFailedOrSlowHubFallsBackToTheConfiguredServer) {
    gg_login_timeout_ms = 1500;
    Answer unavailable = LiteralHttpServer::ok(serverLine());
    unavailable.status = 503;
    Answer slow = LiteralHttpServer::ok(serverLine() + std::string(200, ' '));
    slow.byteEveryMs = 200;
    Answer silent = LiteralHttpServer::ok(serverLine());
    silent.byteEveryMs = 60000;  // the status line's first byte, then nothing for a minute
    Answer chunked = LiteralHttpServer::ok(serverLine(), Framing::Chunked);
    chunked.chunkedEvenToHttp10 = true;
    struct Case {
        const char* what;
        std::optional<Answer> answer;  // none: 404
    } cases[] = {
        {"404", std::nullopt},
        {"503", unavailable},
        {"notoperating",
         LiteralHttpServer::ok("0 0 notoperating notoperating\r\n", Framing::UntilClose)},
        {"a redirect is no answer", LiteralHttpServer::redirect(302, "/elsewhere")},
        // A server may not chunk its answer to an HTTP/1.0 query; one that does gives a
        // chunk's size line where the server's line belongs.
        {"chunked although the query is HTTP/1.0", chunked},
        {"a byte now and then", slow},
        {"silent after one byte", silent},
    };
    for (const Case& c : cases) {
        for (const bool withServer : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (withServer ? ", a server configured" : ", none"));
            LiteralHttpServer hub;  // a fresh one: none of the last case's connections
            ASSERT_TRUE(hub.start());
            gg_hub_port = hub.port();
            if (c.answer) hub.answer(kHubPath, *c.answer);
            hub.answer("/elsewhere", LiteralHttpServer::ok(serverLine()));
            // The direct attempt goes to the entry's default port, then to the fallback one.
            gg_https_port = withServer ? login_.port() : closedPort();
            const auto start = std::chrono::steady_clock::now();
            Copy copy(withServer ? "127.0.0.1\r\n" : "");
            copy.goOnline();
            if (withServer) {
                EXPECT_TRUE(eventually(
                    *copy.host, [&] { return copy.connected(); }, 10000));
                EXPECT_TRUE(net_.waitOnline(kAccount, true, 5000));
                ASSERT_FALSE(copy.notices().empty());
                EXPECT_EQ(copy.notices().front(), kHubFailed);
            } else {
                EXPECT_TRUE(eventually(
                    *copy.host, [&] { return copy.sessionEnded(); }, 10000));
                EXPECT_FALSE(copy.connected());
                const auto notices = copy.notices();
                ASSERT_EQ(notices.size(), 1u);
                EXPECT_EQ(notices[0].rfind("Logowanie nieudane", 0), 0u) << notices[0];
            }
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
            EXPECT_EQ(hub.requestsFor(kHubPath), 1u);
            EXPECT_EQ(hub.requestsFor("/elsewhere"), 0u);
        }
        EXPECT_TRUE(net_.waitOnline(kAccount, false, 5000));
    }
}

}  // namespace
}  // namespace plover::test
