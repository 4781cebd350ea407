// relay_get_proxy against the simulated relay server: the query's bytes, the choice of the
// proxy, the limits of the reply, and a relay server that is unknown or silent.
#include <cstdlib>

#include "platform/environment.h"
#include "transfer/packets.h"
#include "transfer_fixture.h"

namespace plover::test {
namespace {

uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint32_t v;
    const uint8_t bytes[4] = {a, b, c, d};
    std::memcpy(&v, bytes, 4);
    return v;
}

class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_dcc8_settings_reset();
        ASSERT_TRUE(relay_.start());
        gg_relay_host = "127.0.0.1";
        gg_relay_port = relay_.port();
        session_ = gg_session_new();
        record_.sess = session_;
        record_.id = 0x0A0B0C0D01020304ull;
    }
    void TearDown() override {
        relay_.stop();
        gg_free_session(session_);
        gg_dcc8_settings_reset();
    }
    DebugLines debug_;
    sim::RelayServer relay_;
    gg_session* session_ = nullptr;
    gg_dcc8 record_;
};

struct Choice {
    const char* name;
    std::vector<sim::RelayEntry> entries;
    int chosen;  // index of the entry that becomes the proxy, -1 none
};

class RelayChoice : public Relay, public ::testing::WithParamInterface<Choice> {};

TEST_P(RelayChoice, PicksTheLastEntryOnTheProxyPort) {
    const Choice& c = GetParam();
    relay_.setEntries(c.entries);
    record_.relay_addr = 0x01010101;
    record_.relay_port = 9;
    EXPECT_EQ(relay_get_proxy(&record_, 8), 0);
    if (c.chosen < 0) {
        EXPECT_EQ(record_.relay_addr, 0x01010101u);
        EXPECT_EQ(record_.relay_port, 9);
    } else {
        EXPECT_EQ(record_.relay_addr, c.entries[c.chosen].address);
        EXPECT_EQ(record_.relay_port, 80);
    }
    size_t logged = 0;
    for (const auto& l : DebugLines::all())
        logged += l.rfind("// relay_get_proxy() proxy recv: ", 0) == 0;
    EXPECT_EQ(logged, c.entries.size());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RelayChoice,
    ::testing::Values(
        Choice{"NoEntries", {}, -1}, Choice{"OtherPortsOnly", {{address(10, 0, 0, 1), 443, 0}}, -1},
        Choice{"Port443Then80", {{address(10, 0, 0, 1), 443, 0}, {address(10, 0, 0, 2), 80, 0}}, 1},
        Choice{"TwoOnPort80", {{address(10, 0, 0, 3), 80, 0}, {address(10, 0, 0, 4), 80, 0}}, 1},
        Choice{"FiftyEntries", std::vector<sim::RelayEntry>(50, {address(10, 0, 0, 5), 80, 1}),
               49}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Relay, QueryCarriesTheIdAndTheKind) {
    relay_.setEntries({{address(192, 168, 7, 8), 80, 3}});
    ASSERT_EQ(relay_get_proxy(&record_, 1), 0);
    const auto queries = relay_.queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].type, 10u);
    EXPECT_EQ(queries[0].length, 20u);
    EXPECT_EQ(queries[0].id, record_.id);
    EXPECT_EQ(queries[0].kind, 1);
    EXPECT_EQ(queries[0].last, 2);
    EXPECT_TRUE(DebugLines::has("// relay_get_proxy() proxy recv: 3 192.168.7.8 80\n"));
    EXPECT_EQ(encodeRelayRequest(record_.id, 8),
              std::string("\x0a\0\0\0\x14\0\0\0\x04\x03\x02\x01\x0d\x0c\x0b\x0a\x08\0\x02\0", 20));
}

TEST_F(Relay, FiftyOneEntriesAreRefusedWhole) {
    relay_.setEntries(std::vector<sim::RelayEntry>(51, {address(10, 0, 0, 6), 80, 0}));
    EXPECT_EQ(relay_get_proxy(&record_, 8), -1);
    EXPECT_EQ(record_.relay_addr, 0u);
    EXPECT_TRUE(DebugLines::has("// relay_get_proxy() wrong proxy count value 51\n"));
}

TEST_F(Relay, FailuresLeaveTheProxyUnchosen) {
    // A reply announcing more entries than it carries.
    relay_.setEntries({{address(10, 0, 0, 7), 80, 0}});
    relay_.setAnnouncedCount(2);
    gg_relay_timeout = 300;
    EXPECT_EQ(relay_get_proxy(&record_, 8), -1);
    EXPECT_TRUE(DebugLines::has("// relay_get_proxy() unable to recv proxy data (" +
                                std::string(net::errorText(net::kSockTimedOut)) + ")\n"));
    // A relay server that never answers.
    relay_.setSilent(true);
    EXPECT_EQ(relay_get_proxy(&record_, 8), -1);
    EXPECT_TRUE(DebugLines::has("// relay_get_proxy() unable to recv data (" +
                                std::string(net::errorText(net::kSockTimedOut)) + ")\n"));
    EXPECT_EQ(record_.relay_addr, 0u);
}

// A relay server that sends its reply a byte at a time, each within any per-read limit,
// cannot hold the query beyond its one deadline; a cancel ends it at once.
TEST_F(Relay, TricklingReplyEndsAtTheQuerysDeadlineOrItsCancel) {
    relay_.setEntries({{address(10, 0, 0, 7), 80, 0}, {address(10, 0, 0, 8), 80, 0}});
    relay_.setByteInterval(150);  // 26 bytes: about 4 s
    gg_relay_timeout = 600;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(relay_get_proxy(&record_, 8), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(record_.relay_addr, 0u);

    gg_relay_timeout = 60000;
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        record_.cancel = true;
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(relay_get_proxy(&record_, 8), -1);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// Left to its defaults the relay server is the network's own, named when a query runs (not
// resolved here: tests never reach the live network); the environment overrides it, as the
// tests' environment does with a closed loopback port.
TEST(RelaySettings, DefaultIsTheNetworksRelayUnlessTheEnvironmentNamesOne) {
    gg_dcc8_settings_reset();
    const char* env = std::getenv("PLOVER_RELAY");
    const std::string saved = env ? env : "";
    std::string host;
    uint16_t port = 0;
    platform::unsetEnvironment("PLOVER_RELAY");
    ASSERT_TRUE(gg_relay_server(&host, &port));
    EXPECT_EQ(host, "relay.gadu-gadu.pl");
    EXPECT_EQ(port, 80);
    platform::setEnvironment("PLOVER_RELAY", "127.0.0.1:1");
    ASSERT_TRUE(gg_relay_server(&host, &port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 1);
    gg_relay_host = "10.0.0.1";
    ASSERT_TRUE(gg_relay_server(&host, &port));
    EXPECT_EQ(host, "10.0.0.1");
    EXPECT_EQ(port, 80);
    gg_relay_host = "";
    EXPECT_FALSE(gg_relay_server(&host, &port));
    if (saved.empty()) {
        platform::unsetEnvironment("PLOVER_RELAY");
    } else {
        platform::setEnvironment("PLOVER_RELAY", saved);
    }
    gg_dcc8_settings_reset();
}

TEST_F(Relay, UnknownRelayServerFailsAtOnce) {
    gg_relay_host = "";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(relay_get_proxy(&record_, 8), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_EQ(DebugLines::all().size(), 1u);
    EXPECT_EQ(
        DebugLines::all()[0].rfind("// relay_get_proxy() unable to connect to relay server (", 0),
        0u);
    EXPECT_TRUE(relay_.queries().empty());
    // Refused, it fails the same way.
    gg_relay_host = "127.0.0.1";
    gg_relay_port = freePort();
    EXPECT_EQ(relay_get_proxy(&record_, 8), -1);
    EXPECT_EQ(DebugLines::all().size(), 2u);
}

}  // namespace
}  // namespace plover::test
