// Plover meets a peer that follows the protocol's description to the letter, in each of
// the eight ways two sides can meet (who sends, who has an address) and when Plover's
// announced address cannot be reached, with a server that rewrites the control packets'
// first word and one that forwards them as sent: the file arrives byte for byte.
#include "literal_peer.h"

#include <chrono>
#include <memory>
#include <thread>

#include "host/columns.h"
#include "plugin/module.h"
#include "session/connection.h"
#include "sim/host/sim_host.h"
#include "sim/network/hub_server.h"
#include "transfer/transfer_feature.h"
#include "transfer_fixture.h"

namespace plover::test {
namespace {

constexpr char kPassword[] = "haslo";
constexpr uint32_t kPlover = 1001, kPeer = 1002;

// One way for the two sides to meet. ploverUnreachable matters only together with ploverAddress,
// as start() checks for a missing address first. The name becomes part of the test name, so it may
// hold only letters and digits.
struct Meeting {
    const char* name;
    bool ploverSends;
    bool ploverAddress;
    bool peerAddress;
    bool ploverUnreachable;  // Plover announces an address nothing can connect to
};

class LiteralPeerMeetings
    : public ::testing::TestWithParam<std::tuple<Meeting, bool /* rewrite */>> {
  protected:
    // The settings are process-wide, so they are reset before this case writes its own. Each
    // server is started before its port is read, because the ports are passed on to the hub, the
    // relay entries and the settings.
    void SetUp() override {
        gg_settings_reset();
        gg_dcc8_settings_reset();
        gg_dcc8_listen_address = net::kLoopback;
        ASSERT_TRUE(login_.start());
        ASSERT_TRUE(hub_.start());
        for (uint32_t uin : {kPlover, kPeer}) login_.addAccount(uin, kPassword);
        hub_.setServer("127.0.0.1", login_.port());
        gg_hub_host = "127.0.0.1";
        gg_hub_port = hub_.port();
        ASSERT_TRUE(relay_.start());
        ASSERT_TRUE(proxy_.start());
        relay_.setEntries({{net::kLoopback, proxy_.port(), 0}});
        gg_relay_host = "127.0.0.1";
        gg_relay_port = relay_.port();
        gg_relay_proxy_port = proxy_.port();
        // LiteralPeer does not read the first word of an information, acceptance or refusal
        // packet, so its own handling of those is the same with either value.
        control_.setRewriteFirstWord(std::get<1>(GetParam()));
        dir_ = platform::makeTempDirectory("plover-literal");
        platform::setUi(&ui_);
    }
    // The traces are printed while the peer still exists; it can be null if the case failed early.
    // The host goes before the module because its callback calls into the module, and the servers
    // stop after their clients are gone.
    void TearDown() override {
        if (HasFailure() && peer_) {
            for (const auto& l : peer_->trace()) std::fprintf(stderr, "  %s\n", l.c_str());
            for (const auto& l : DebugLines::all()) {
                if (l.find("dcc8") != std::string::npos || l.find("relay") != std::string::npos)
                    std::fprintf(stderr, "  plover: %s", l.c_str());
            }
        }
        host_.reset();
        module_.reset();
        peer_.reset();
        platform::setUi(nullptr);
        relay_.stop();
        proxy_.stop();
        hub_.stop();
        login_.stop();
        gg_dcc8_settings_reset();
        gg_settings_reset();
        platform::removeTree(dir_);
    }

    // Brings both sides online in the roles the meeting asks for. Plover is configured through
    // host settings and the peer through its Options, each with its own free start port.
    void start(const Meeting& m) {
        index_ = host_->addInstance([this](HostMessage* msg) { return module_->handle(msg); });
        const int32_t row = host_->addContact(std::to_string(kPeer), NET_GG, "Pat");
        host_->setContactText(row, contactcol::DISPLAY, "Pat");
        host_->setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(kPlover));
        host_->setConfigText(slotNumber(0, col::PASS), kPassword);
        host_->start(index_);
        host_->setConfigInt(slotNumber(0, col::FILES_ON), 1);
        // An address on loopback other than the one the listener binds: a router without
        // a forwarded port.
        host_->setConfigText(slotNumber(0, col::DCC_IP), !m.ploverAddress      ? ""
                                                         : m.ploverUnreachable ? "127.0.0.2"
                                                                               : "127.0.0.1");
        host_->setConfigInt(slotNumber(0, col::DCC_START_PORT), freePort());
        host_->call(index_, HM_SET_STATUS, ST_ONLINE);
        ASSERT_TRUE(eventually(
            [&] { return module_->connection() && module_->connection()->connected(); }));
        LiteralPeer::Options o;
        o.uin = kPeer;
        o.password = kPassword;
        o.serverPort = login_.port();
        o.address = m.peerAddress;
        o.startPort = freePort();
        o.relayPort = relay_.port();
        // Must equal the port in the relay's entry, since relayQuery() passes over entries with
        // any other port.
        o.proxyPort = proxy_.port();
        peer_ = std::make_unique<LiteralPeer>(o);
        ASSERT_TRUE(peer_->start());
        // Both must be online at the server before the test offers a file, so that the offer finds
        // its receiver.
        for (uint32_t uin : {kPlover, kPeer}) ASSERT_TRUE(state_.waitOnline(uin, true, 5000));
    }
    // Pumps the host on the test thread before each check, so work queued for that thread can move
    // on while waiting. The condition is checked before the deadline, so it gets at least one try
    // even with a timeout of 0.
    bool eventually(const std::function<bool()>& done, int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            host_->pump();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The first column of the first transfer row, or an empty string while there is no row.
    std::string progress() {
        auto rows = module_->feature<transfer::TransferFeature>()->manager()->rows();
        return rows.empty() ? "" : rows[0][0];
    }

    std::unique_ptr<Module> module_ = std::make_unique<Module>();
    std::unique_ptr<sim::SimHost> host_ = std::make_unique<sim::SimHost>();
    size_t index_ = 0;
    // state_ and control_ are built from login_, so it has to be declared ahead of them.
    sim::LoginServer login_;
    sim::ConnectedState state_{login_};
    sim::TransferControl control_{login_};
    sim::HubServer hub_;
    sim::RelayServer relay_;
    sim::RelayProxy proxy_;
    platform::HeadlessUi ui_;
    std::unique_ptr<LiteralPeer> peer_;
    std::string dir_;
    DebugLines debug_;
};

TEST_P(LiteralPeerMeetings, FileArrivesByteForByte) {
    const Meeting& m = std::get<0>(GetParam());
    start(m);
    // 204811 bytes: 200 full pieces of 1024 and a last one of 11, so the short end of a file is
    // covered too.
    const std::string bytes = patternBytes(200 * 1024 + 11);
    if (m.ploverSends) {
        const std::string path = dir_ + "/raport.bin";
        writeFile(path, bytes);
        // Kept as named strings so that the pointers given to sendRequest stay valid until the
        // message is submitted.
        const std::string uid = std::to_string(kPeer);
        const std::string body = toHost(path);
        ChatMessage msg = sendRequest(ChatMessage::TYPE_FILE, uid.c_str(), body.c_str());
        host_->submit(index_, msg);
        // Waits for any end, good or bad, so a failed transfer shows up at once as result 1 and
        // not as a timeout.
        ASSERT_TRUE(eventually([&] { return peer_->result() != -1; }, 20000))
            << "the peer's transfer never ended; Plover: " << progress();
        EXPECT_EQ(peer_->result(), 0);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 200 KB of binary data.
        EXPECT_TRUE(peer_->received() == bytes) << "received bytes differ";
        EXPECT_TRUE(eventually([&] { return progress() == "Zakończono"; })) << progress();
    } else {
        const std::string got = dir_ + "/odebrany.bin";
        // Both answers are queued before the peer offers, because the questions come up while
        // eventually() pumps and nobody else would answer them.
        host_->queueQuestionAnswer(true);
        ui_.queueAnswer(got);
        peer_->sendFile(kPlover, "raport.bin", bytes);
        ASSERT_TRUE(eventually([&] { return progress() == "Zakończono"; }, 20000)) << progress();
        // Plover can be done before the peer's transfer thread has stored its result, so this is
        // waited for separately.
        EXPECT_TRUE(eventually([&] { return peer_->result() != -1; }));
        EXPECT_EQ(peer_->result(), 0);
        EXPECT_TRUE(readFile(got) == bytes) << "received bytes differ";
    }
    // The workers must have ended as well, so a case cannot pass while one is still running.
    EXPECT_TRUE(eventually([&] { return module_->connection()->runningWorkers() == 0; }));
}

// Ten meetings, each with and without rewriting, make 20 cases. The flags are, in order: Plover
// sends, Plover has an address, the peer has one, Plover's cannot be reached. With true, false,
// false, false neither side can listen, which leaves the relay.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiteralPeerMeetings,
    ::testing::Combine(
        ::testing::Values(Meeting{"SendsPloverReachable", true, true, false, false},
                          Meeting{"SendsPeerReachable", true, false, true, false},
                          Meeting{"SendsBothReachable", true, true, true, false},
                          Meeting{"SendsNeitherReachable", true, false, false, false},
                          Meeting{"ReceivesPloverReachable", false, true, false, false},
                          Meeting{"ReceivesPeerReachable", false, false, true, false},
                          Meeting{"ReceivesBothReachable", false, true, true, false},
                          Meeting{"ReceivesNeitherReachable", false, false, false, false},
                          Meeting{"SendsListeningBehindARouter", true, true, false, true},
                          Meeting{"ReceivesListeningBehindARouter", false, true, false, true}),
        ::testing::Bool()),
    [](const auto& info) {
        // Joins both parameters into a unique name, such as SendsPeerReachableAsSent.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "Rewritten" : "AsSent");
    });

}  // namespace
}  // namespace plover::test
