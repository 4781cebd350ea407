// relay_get_proxy against the simulated relay server: the query's bytes, the choice of the
// proxy, the limits of the reply, and a relay server that is unknown or silent.
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/environment.h"
#include "transfer/packets.h"
#include "transfer_fixture.h"

namespace plover::test {
namespace {

// The octets are copied in reading order, so the first one lies at the lowest address on any host,
// which is network order. On a little-endian machine address(10, 0, 0, 1) is therefore the number
// 0x0100000A.
uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint32_t v;
    const uint8_t bytes[4] = {a, b, c, d};
    std::memcpy(&v, bytes, 4);
    return v;
}

class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset runs before the host and port are set, so that the simulated server's values
        // are the ones in force during the test.
        gg_dcc8_settings_reset();
        ASSERT_TRUE(relay_.start());
        gg_relay_host = "127.0.0.1";
        gg_relay_port = relay_.port();
        session_ = gg_session_new();
        record_.sess = session_;
        // Eight different bytes, so that a swapped half or a reversed byte order would show in the
        // encoded query.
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
    // Marker values that occur in none of the entry lists, so an untouched record can be told from
    // one that was written.
    record_.relay_addr = 0x01010101;
    record_.relay_port = 9;
    // The result is 0 even when no entry qualifies: it says that the reply was read, not that a
    // proxy was found.
    EXPECT_EQ(relay_get_proxy(&record_, 8), 0);
    if (c.chosen < 0) {
        EXPECT_EQ(record_.relay_addr, 0x01010101u);
        EXPECT_EQ(record_.relay_port, 9);
    } else {
        // With two entries on port 80 the expected index is 1, so a later match replaces an
        // earlier one.
        EXPECT_EQ(record_.relay_addr, c.entries[c.chosen].address);
        EXPECT_EQ(record_.relay_port, 80);
    }
    // Each entry received is logged once, whatever its port. rfind with position 0 tests only
    // whether the line starts with the prefix.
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
        // An entry that names no address is no proxy: the one before it stays chosen.
        Choice{"LastOnPort80HasNoAddress", {{address(10, 0, 0, 3), 80, 0}, {0, 80, 0}}, 0},
        Choice{"FiftyEntries", std::vector<sim::RelayEntry>(50, {address(10, 0, 0, 5), 80, 1}),
               49}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Relay, QueryCarriesTheIdAndTheKind) {
    relay_.setEntries({{address(192, 168, 7, 8), 80, 3}});
    ASSERT_EQ(relay_get_proxy(&record_, 1), 0);
    const auto queries = relay_.queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].type, 10u);
    // The length counts the whole packet: 4 bytes of type, 4 of length, 8 of id, 2 of kind and 2
    // of last make 20.
    EXPECT_EQ(queries[0].length, 20u);
    EXPECT_EQ(queries[0].id, record_.id);
    EXPECT_EQ(queries[0].kind, 1);
    EXPECT_EQ(queries[0].last, 2);
    EXPECT_TRUE(DebugLines::has("// relay_get_proxy() proxy recv: 3 192.168.7.8 80\n"));
    // The explicit size 20 is needed because the literal holds zero bytes, at the first of which
    // the string would otherwise end. All fields are little-endian, so the id begins with 04 and
    // ends with 0a.
    EXPECT_EQ(encodeRelayRequest(record_.id, 8),
              std::string("\x0a\0\0\0\x14\0\0\0\x04\x03\x02\x01\x0d\x0c\x0b\x0a\x08\0\x02\0", 20));
}

TEST_F(Relay, FiftyOneEntriesAreRefusedWhole) {
    relay_.setEntries(std::vector<sim::RelayEntry>(51, {address(10, 0, 0, 6), 80, 0}));
    EXPECT_EQ(relay_get_proxy(&record_, 8), -1);
    // Every entry is on port 80, so a zero address shows that the count was refused before any
    // entry was used.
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

// A resolver of the tests' own: answers loopback for "relay.test", nothing for other names,
// and blocks (bounded) while `hold` is set, as a system resolver does with a dead name server.
struct TestResolver {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool hold = false;
    static inline int calls = 0;
    static inline int running = 0;

    static bool resolve(const char* name, uint32_t* out) {
        std::unique_lock lock(mutex);
        ++calls;
        ++running;
        changed.wait_for(lock, std::chrono::seconds(10), [] { return !hold; });
        --running;
        changed.notify_all();
        if (std::string(name) != "relay.test") return false;
        *out = address(127, 0, 0, 1);
        return true;
    }
    static void set(bool holding) {
        std::lock_guard lock(mutex);
        hold = holding;
        calls = 0;
        changed.notify_all();
    }
    // Lets every blocked resolution go and waits until none runs (bounded).
    static void release() {
        std::unique_lock lock(mutex);
        hold = false;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [] { return running == 0; });
    }
    static int callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class RelayByName : public Relay {
  protected:
    void SetUp() override {
        Relay::SetUp();
        gg_relay_resolver = &TestResolver::resolve;
        TestResolver::set(false);
    }
    void TearDown() override {
        TestResolver::release();
        Relay::TearDown();
    }
};

TEST_F(RelayByName, NameIsResolvedAndANameThatDoesNotResolveIsNotAskedAgain) {
    relay_.setEntries({{address(10, 0, 0, 9), 80, 0}});
    gg_relay_host = "relay.test";
    ASSERT_EQ(relay_get_proxy(&record_, 8), 0);
    EXPECT_EQ(record_.relay_addr, address(10, 0, 0, 9));
    EXPECT_EQ(relay_.queries().size(), 1u);

    gg_relay_host = "nowhere.test";
    EXPECT_EQ(relay_get_proxy(&record_, 8), -1);
    EXPECT_EQ(relay_get_proxy(&record_, 1), -1);
    EXPECT_EQ(TestResolver::callCount(), 2);  // relay.test once, nowhere.test once
    const std::string notFound = "// relay_get_proxy() unable to connect to relay server (" +
                                 std::string(net::errorText(net::kSockHostNotFound)) + ")\n";
    const auto lines = DebugLines::all();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), notFound), 2);
}

// A resolution that never answers holds the query no longer than its deadline, and a cancel
// ends it at once.
TEST_F(RelayByName, BlockedResolutionEndsAtTheQuerysDeadlineOrItsCancel) {
    TestResolver::set(true);
    gg_relay_host = "relay.test";
    gg_relay_timeout = 300;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(relay_get_proxy(&record_, 8), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(DebugLines::has("// relay_get_proxy() unable to connect to relay server (" +
                                std::string(net::errorText(net::kSockTimedOut)) + ")\n"));

    gg_dcc8 other;
    other.sess = session_;
    gg_relay_timeout = 60000;
    std::thread canceller([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.cancel = true;
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(relay_get_proxy(&other, 8), -1);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(DebugLines::has("// relay_get_proxy() unable to connect to relay server (" +
                                std::string(net::errorText(net::kSockInterrupted)) + ")\n"));
    EXPECT_TRUE(relay_.queries().empty());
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
    gg_relay_host = "127.0.0.9";
    ASSERT_TRUE(gg_relay_server(&host, &port));
    EXPECT_EQ(host, "127.0.0.9");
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
    // The bound separates an immediate failure from one that sat out a network wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_EQ(DebugLines::all().size(), 1u);
    // Only the start is compared, as the error text in the parentheses depends on the cause.
    EXPECT_EQ(
        DebugLines::all()[0].rfind("// relay_get_proxy() unable to connect to relay server (", 0),
        0u);
    EXPECT_TRUE(relay_.queries().empty());
    // Refused, it fails the same way.
    gg_relay_host = "127.0.0.1";
    // The port was bound and released again without anyone listening on it, so the connection is
    // refused.
    gg_relay_port = freePort();
    EXPECT_EQ(relay_get_proxy(&record_, 8), -1);
    // The log is not cleared between the calls, so two lines mean one for each failed attempt.
    EXPECT_EQ(DebugLines::all().size(), 2u);
}

}  // namespace
}  // namespace plover::test
