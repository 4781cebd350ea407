// Two hosts, each with its own plug-in copy, on one simulated network with its relay
// service: a file offered through the host's queue, asked about, saved where the user
// chose and received byte for byte, with the rows of both windows and both history
// entries; and the ways a transfer ends early.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "host/columns.h"
#include "host/ui_ids.h"
#include "platform/environment.h"
#include "plugin/module.h"
#include "session/connection.h"
#include "sim/host/sim_host.h"
#include "sim/network/hub_server.h"
#include "transfer/transfer_feature.h"
#include "transfer_fixture.h"

namespace plover::test {
namespace {

constexpr char kPassword[] = "haslo";
constexpr uint32_t kAla = 1001, kBob = 1002, kCyd = 1003;  // Cyd never logs in

// Save dialogs that stay open while the test holds them (a user who takes time to decide).
class HeldUi : public platform::HeadlessUi {
  public:
    std::atomic<bool> held{false};
    std::atomic<bool> open{false};
    std::optional<std::string> fileDialog(const platform::FileDialogRequest& request) override {
        open = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        open = false;
        return HeadlessUi::fileDialog(request);
    }
};

struct Copy {
    std::unique_ptr<Module> module = std::make_unique<Module>();
    std::unique_ptr<sim::SimHost> host = std::make_unique<sim::SimHost>();
    size_t index = 0;
    bool running = false;

    transfer::TransferManager& transfers() {
        return *module->feature<transfer::TransferFeature>()->manager();
    }
    std::vector<std::vector<std::string>> rows() { return transfers().rows(); }
    std::string progress() {
        auto r = rows();
        return r.empty() ? "" : r[0][0];
    }
    // What "Wyślij plik" does once a file is chosen: a type-7 request queued with the host,
    // which hands it back to the plug-in.
    void queueFile(uint32_t to, const std::string& path) {
        const std::string uid = std::to_string(to);
        const std::string body = toHost(path);
        ChatMessage m = sendRequest(ChatMessage::TYPE_FILE, uid.c_str(), body.c_str());
        host->submit(index, m);
    }
};

class TwoHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        gg_dcc8_settings_reset();
        gg_relay_host = "";
        gg_dcc8_listen_address = net::kLoopback;
        ASSERT_TRUE(login_.start());
        ASSERT_TRUE(hub_.start());
        for (uint32_t uin : {kAla, kBob}) login_.addAccount(uin, kPassword);
        hub_.setServer("127.0.0.1", login_.port());
        gg_hub_host = "127.0.0.1";
        gg_hub_port = hub_.port();
        dir_ = platform::makeTempDirectory("plover-e2e");
        platform::setUi(&ui_);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& l : DebugLines::all()) {
                if (l.find("dcc8") != std::string::npos || l.find("relay") != std::string::npos) {
                    std::fprintf(stderr, "  debug: %s", l.c_str());
                }
            }
        }
        for (auto& c : copies_) {
            c->host.reset();
            c->module.reset();
        }
        platform::setUi(nullptr);
        relay_.stop();
        proxy_.stop();
        hub_.stop();
        login_.stop();
        gg_dcc8_settings_reset();
        gg_settings_reset();
        platform::removeTree(dir_);
    }

    // Both copies online; `address` gives a copy its DCC address (else it has none).
    void start(bool alaAddress, bool bobAddress) {
        for (uint32_t me : {kAla, kBob}) {
            auto copy = std::make_unique<Copy>();
            Module* module = copy->module.get();
            copy->index =
                copy->host->addInstance([module](HostMessage* m) { return module->handle(m); });
            const uint32_t other = me == kAla ? kBob : kAla;
            const int32_t row = copy->host->addContact(std::to_string(other), NET_GG,
                                                       other == kAla ? "Ala" : "Bob");
            copy->host->setContactText(row, contactcol::DISPLAY, other == kAla ? "Ala" : "Bob");
            copy->host->setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(me));
            copy->host->setConfigText(slotNumber(0, col::PASS), kPassword);
            copy->host->start(copy->index);
            copy->running = true;
            copy->host->setConfigInt(slotNumber(0, col::FILES_ON), 1);
            const bool address = me == kAla ? alaAddress : bobAddress;
            copy->host->setConfigText(slotNumber(0, col::DCC_IP), address ? "127.0.0.1" : "");
            copy->host->setConfigInt(slotNumber(0, col::DCC_START_PORT), freePort());
            copies_.push_back(std::move(copy));
        }
        // One login at a time: logins read the library-wide proxy settings the session
        // thread writes (a race of two copies in one process this test does not look at).
        for (auto& c : copies_) {
            c->host->call(c->index, HM_SET_STATUS, ST_ONLINE);
            ASSERT_TRUE(eventually(
                [&] { return c->module->connection() && c->module->connection()->connected(); }));
        }
        for (uint32_t uin : {kAla, kBob}) ASSERT_TRUE(state_.waitOnline(uin, true, 5000));
    }
    void startRelay() {
        ASSERT_TRUE(relay_.start());
        ASSERT_TRUE(proxy_.start());
        relay_.setEntries({{net::kLoopback, proxy_.port(), 0}});
        gg_relay_host = "127.0.0.1";
        gg_relay_port = relay_.port();
        gg_relay_proxy_port = proxy_.port();
    }
    bool eventually(const std::function<bool()>& done, int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (auto& c : copies_) {
                if (c->running) c->host->pump();
            }
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Ala offers `bytes`; Bob says yes and saves into dir_/odebrany.bin.
    void offer(const std::string& bytes) {
        sent_ = dir_ + "/raport.bin";
        got_ = dir_ + "/odebrany.bin";
        writeFile(sent_, bytes);
        bob().host->queueQuestionAnswer(true);
        ui_.queueAnswer(got_);
        ala().queueFile(kBob, sent_);
    }
    size_t runningWorkers(Copy& c) {
        Connection* connection = c.module->connection();
        return connection ? connection->runningWorkers() : 0;
    }

    Copy& ala() { return *copies_[0]; }
    Copy& bob() { return *copies_[1]; }

    sim::LoginServer login_;
    sim::ConnectedState state_{login_};
    sim::TransferControl control_{login_};
    sim::HubServer hub_;
    sim::RelayServer relay_;
    sim::RelayProxy proxy_;
    HeldUi ui_;
    std::vector<std::unique_ptr<Copy>> copies_;
    std::string dir_, sent_, got_;
    DebugLines debug_;
};

struct Addresses {
    const char* name;
    bool ala, bob;
};

// With a server that rewrites the control packets' first word and one that forwards them
// as sent.
class Combinations : public TwoHosts,
                     public ::testing::WithParamInterface<std::tuple<Addresses, bool>> {};

TEST_P(Combinations, FileArrivesWithRowsAndHistoryOnBothSides) {
    const Addresses& a = std::get<0>(GetParam());
    control_.setRewriteFirstWord(std::get<1>(GetParam()));
    startRelay();
    start(a.ala, a.bob);
    const std::string bytes = patternBytes(512 * 1024 + 3);
    offer(bytes);
    ASSERT_TRUE(eventually([&] {
        return ala().progress() == "Zakończono" && bob().progress() == "Zakończono";
    })) << "Ala: "
        << ala().progress() << ", Bob: " << bob().progress();
    EXPECT_TRUE(readFile(got_) == bytes);
    EXPECT_TRUE(
        bob().host->waitFor("HM_NOTIFY", "Kontakt Ala próbuje Ci wysłać plik raport.bin", 100));
    EXPECT_TRUE(bob().host->waitFor("HM_ASK_QUESTION", ", czy zgadzasz się go przyjąć?", 100));
    const auto bobRow = bob().rows()[0];
    EXPECT_EQ(bobRow[1], "raport.bin");
    EXPECT_EQ(bobRow[2], "Ala");
    EXPECT_EQ(bobRow[3], "512.00 KB");
    EXPECT_EQ(ala().rows()[0][2], "Bob");
    ASSERT_TRUE(eventually(
        [&] { return ala().host->history().size() == 1 && bob().host->history().size() == 1; }));
    EXPECT_EQ(bob().host->history()[0].message.from, "1001");
    EXPECT_EQ(bob().host->history()[0].folder, "Transfery\\GG");
    EXPECT_EQ(
        bob().host->history()[0].message.body.rfind(toHost("Plik (przychodzący): raport.bin"), 0),
        0u);
    EXPECT_EQ(ala().host->history()[0].message.to, "1002");
    EXPECT_EQ(ala().host->history()[0].message.body.rfind(toHost("Plik (wysłany): raport.bin"), 0),
              0u);
    ASSERT_TRUE(eventually([&] { return runningWorkers(ala()) + runningWorkers(bob()) == 0; }));
    // The proxy counts a pair once both of its directions have ended, which may be a little
    // after both sides have let go.
    const int relayed = !a.ala && !a.bob ? 1 : 0;
    EXPECT_TRUE(eventually([&] { return proxy_.pairsCompleted() == relayed; }));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, Combinations,
    ::testing::Combine(::testing::Values(Addresses{"SenderReachable", true, false},
                                         Addresses{"ReceiverReachable", false, true},
                                         Addresses{"BothReachable", true, true},
                                         Addresses{"NeitherThroughRelay", false, false}),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "Rewritten" : "AsSent");
    });

// A file whose name holds Polish letters is read, offered under that name and saved under
// the name the user chose (on Windows the runtime's narrow calls would read them in the
// system's code page).
TEST_F(TwoHosts, NamesWithPolishLettersAreSentAndSaved) {
    start(true, false);
    sent_ = dir_ + "/zażółć gęślą.bin";
    got_ = dir_ + "/odebrany łabędź.bin";
    const std::string bytes = patternBytes(3000);
    writeFile(sent_, bytes);
    bob().host->queueQuestionAnswer(true);
    ui_.queueAnswer(got_);
    ala().queueFile(kBob, sent_);
    ASSERT_TRUE(eventually([&] {
        return ala().progress() == "Zakończono" && bob().progress() == "Zakończono";
    })) << "Ala: "
        << ala().progress() << ", Bob: " << bob().progress();
    EXPECT_TRUE(readFile(got_) == bytes);
    EXPECT_EQ(bob().rows()[0][1], "zażółć gęślą.bin");
    ASSERT_TRUE(eventually([&] { return runningWorkers(ala()) + runningWorkers(bob()) == 0; }));
}

TEST_F(TwoHosts, RefusalIsShownToTheSender) {
    start(true, false);
    writeFile(dir_ + "/a.txt", "abc");
    bob().host->queueQuestionAnswer(false);
    ala().queueFile(kBob, dir_ + "/a.txt");
    ASSERT_TRUE(ala().host->waitFor("HM_NOTIFY", "Kontakt odrzucił Twój plik", 5000));
    EXPECT_TRUE(ala().rows().empty());
    EXPECT_TRUE(bob().rows().empty());
    EXPECT_TRUE(ui_.dialogs().empty());
}

TEST_F(TwoHosts, CancelHalfWayShowsItInBothRows) {
    startRelay();
    proxy_.setBytesPerSecond(256 * 1024);
    start(false, false);
    // More than the sockets on the way can hold, so the sender cannot be done early.
    const std::string bytes = patternBytes(64 << 20);
    offer(bytes);
    ASSERT_TRUE(eventually([&] {
        const std::string p = bob().progress();
        return !p.empty() && p.back() == '%' && p != "0.00%";
    })) << bob().progress();
    bob().transfers().command(1);  // "Anuluj"
    ASSERT_TRUE(eventually([&] {
        return bob().progress() == "Anulowano" && ala().progress() == "Przerwano";
    })) << "Ala: "
        << ala().progress() << ", Bob: " << bob().progress();
    EXPECT_LT(readFile(got_).size(), bytes.size());
    // A row that stopped keeps no speed and no time left.
    for (Copy* c : {&ala(), &bob()}) {
        EXPECT_EQ(c->rows()[0][4], "");
        EXPECT_EQ(c->rows()[0][6], "");
    }
    EXPECT_TRUE(ala().host->history().empty());
    EXPECT_TRUE(bob().host->history().empty());
    ASSERT_TRUE(eventually([&] { return runningWorkers(ala()) + runningWorkers(bob()) == 0; }));
    // The next transfer can start: no record was left behind.
    proxy_.setBytesPerSecond(0);
    ala().transfers().command(0);
    bob().transfers().command(0);
    offer("again");
    ASSERT_TRUE(eventually([&] { return bob().progress() == "Zakończono"; }));
    EXPECT_EQ(readFile(got_), "again");
}

TEST_F(TwoHosts, NegotiationThatNeverConnectsEndsOnBothSidesWithANotice) {
    gg_dcc8_negotiation_timeout = 500;
    start(true, false);
    control_.setDropInfoFrom(kAla);  // Bob never learns where to connect
    offer("never arrives");
    ASSERT_TRUE(eventually(
        [&] { return ala().progress() == "Przerwano" && bob().progress() == "Przerwano"; }, 5000))
        << ala().progress() << " / " << bob().progress();
    // Each side hears why (Bob's limit ran out; Ala's runs out, or Bob's end reaches her first).
    EXPECT_TRUE(bob().host->waitFor(
        "HM_NOTIFY", "nie udało się nawiązać połączenia, przerwano przesyłanie pliku raport.bin",
        1000));
    EXPECT_TRUE(ala().host->waitFor("HM_NOTIFY", "przesyłanie pliku raport.bin", 1000));
    // The stopped row shows no speed and no time left.
    EXPECT_EQ(ala().rows()[0][4], "");
    EXPECT_EQ(ala().rows()[0][6], "");
    ASSERT_TRUE(eventually([&] { return runningWorkers(ala()) + runningWorkers(bob()) == 0; }));
    // Nothing is left behind: the next file goes through.
    control_.setDropInfoFrom(0);
    ala().transfers().command(0);
    bob().transfers().command(0);
    offer("again");
    ASSERT_TRUE(eventually([&] { return bob().progress() == "Zakończono"; }));
    EXPECT_EQ(readFile(got_), "again");
}

// An offer nobody answers (the contact is offline) ends at the time limit with a notice,
// and the next file goes through; "Anuluj" ends a pending offer at once.
TEST_F(TwoHosts, UnansweredOfferEndsAtTheLimitOrOnCancelAndTheNextFileGoesThrough) {
    gg_dcc8_negotiation_timeout = 600;
    start(true, false);
    writeFile(dir_ + "/a.txt", "abc");
    ala().queueFile(kCyd, dir_ + "/a.txt");
    ASSERT_TRUE(ala().host->waitFor("HM_NOTIFY",
                                    "nie odpowiedział na propozycję przesłania pliku a.txt", 5000));
    EXPECT_TRUE(ala().rows().empty());  // an offer nobody accepted has no row
    offer("po kolei");
    ASSERT_TRUE(eventually([&] { return bob().progress() == "Zakończono"; })) << bob().progress();
    EXPECT_EQ(readFile(got_), "po kolei");

    gg_dcc8_negotiation_timeout = 60000;
    ala().queueFile(kCyd, dir_ + "/a.txt");
    ASSERT_TRUE(eventually([&] { return runningWorkers(ala()) == 1; }));
    ala().transfers().command(1);  // "Anuluj"
    ASSERT_TRUE(eventually([&] { return runningWorkers(ala()) == 0; }, 2000));
    ala().transfers().command(0);
    bob().transfers().command(0);
    offer("znowu");
    ASSERT_TRUE(eventually([&] { return bob().progress() == "Zakończono"; })) << bob().progress();
    EXPECT_EQ(readFile(got_), "znowu");
}

// The receiver's "Anuluj" on a negotiation that has not connected refuses it to the sender,
// whose row ends too.
TEST_F(TwoHosts, CancelOfAPendingNegotiationEndsBothRows) {
    start(true, false);
    control_.setDropInfoFrom(kAla);  // Bob never learns where to connect
    offer("never arrives");
    ASSERT_TRUE(eventually([&] {
        return bob().progress() == "Zaakceptowano" && ala().progress() == "Zaakceptowano";
    }));
    bob().transfers().command(1);  // "Anuluj"
    ASSERT_TRUE(eventually(
        [&] { return bob().progress() == "Anulowano" && ala().progress() == "Przerwano"; }, 3000))
        << ala().progress() << " / " << bob().progress();
    EXPECT_TRUE(ala().host->waitFor("HM_NOTIFY", "Kontakt Bob przerwał przesyłanie pliku", 1000));
    ASSERT_TRUE(eventually([&] { return runningWorkers(ala()) + runningWorkers(bob()) == 0; }));
}

// While the user decides about an offer, the session goes on: a message that arrives then
// reaches the host at once; the question names the size.
TEST_F(TwoHosts, MessageArrivesWhileTheSaveDialogIsOpen) {
    start(true, false);
    ui_.held = true;
    offer(patternBytes(2 * 1024 * 1024));
    ASSERT_TRUE(eventually([&] { return ui_.open.load(); }));
    EXPECT_TRUE(bob().host->waitFor(
        "HM_ASK_QUESTION", "Kontakt Ala próbuje Ci wysłać plik raport.bin (2.00 MB), czy", 100));
    const std::string to = std::to_string(kBob);
    ChatMessage m = sendRequest(ChatMessage::TYPE_CHAT, to.c_str(), "<b>hej</b>");
    ASSERT_EQ(ala().host->call(ala().index, HM_SEND_MESSAGE, reinterpret_cast<HostParam>(&m)), 2);
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& q : bob().host->messages()) {
                if (!(q.flags & ChatMessage::FLAG_SEND) && q.body.find("hej") != std::string::npos)
                    return true;
            }
            return false;
        },
        1000));
    EXPECT_TRUE(ui_.open);
    ui_.held = false;
    ASSERT_TRUE(eventually([&] { return bob().progress() == "Zakończono"; })) << bob().progress();
}

// A file the plug-in cannot send is answered as not sent, and the user is told why.
TEST_F(TwoHosts, FileThatCannotGoOutIsAnsweredNotSentWithTheReason) {
    start(true, false);
    auto request = [&](const std::string& path, uint32_t to = kBob) {
        const std::string uid = std::to_string(to);
        const std::string body = toHost(path);
        ChatMessage m = sendRequest(ChatMessage::TYPE_FILE, uid.c_str(), body.c_str());
        return ala().host->call(ala().index, HM_SEND_MESSAGE, reinterpret_cast<HostParam>(&m));
    };
    EXPECT_EQ(request(dir_ + "/brak.txt"), 0);
    EXPECT_TRUE(ala().host->waitFor(
        "HM_NOTIFY", "Nie można wysłać pliku brak.txt: nie można otworzyć pliku", 1000));
    EXPECT_EQ(request(dir_), 0);  // a folder
#ifndef _WIN32
    // Not a regular file: refused at once, without waiting on the FIFO or reading a device.
    const std::string fifo = dir_ + "/kolejka";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(request(fifo), 0);
    EXPECT_EQ(request("/dev/zero"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // 4 GiB: the size does not fit the offer's 32 bits (a sparse file, nothing written).
    const std::string huge = dir_ + "/duzy.iso";
    writeFile(huge, "");
    std::filesystem::resize_file(utf8Path(huge), 0x100000000ull);
    EXPECT_EQ(request(huge), 0);
    EXPECT_TRUE(ala().host->waitFor("HM_NOTIFY", "plik ma 4 GB lub więcej", 1000));
#endif
    // Another transfer pending (Cyd never answers): the second waits its turn.
    writeFile(dir_ + "/a.txt", "abc");
    EXPECT_EQ(request(dir_ + "/a.txt", kCyd), 2);
    EXPECT_EQ(request(dir_ + "/a.txt"), 0);
    EXPECT_TRUE(ala().host->waitFor("HM_NOTIFY", "trwa inny transfer", 1000));
    ala().host->call(ala().index, HM_SET_STATUS, ST_OFFLINE);
    ASSERT_TRUE(state_.waitOnline(kAla, false, 5000));
    EXPECT_EQ(request(dir_ + "/a.txt"), 0);
    EXPECT_TRUE(ala().host->waitFor("HM_NOTIFY", "brak połączenia z siecią", 1000));
}

// A relay server that answers a byte every second: its query runs on the transfer's own
// worker, so messages keep flowing meanwhile, and going offline ends it at once.
TEST_F(TwoHosts, SlowRelayQueryHoldsNothingUpAndEndsWhenGoingOffline) {
    startRelay();
    relay_.setByteInterval(1000);
    start(true, false);
    offer("x");
    // Bob, without an address, asks the relay server before he announces himself.
    ASSERT_TRUE(eventually([&] { return !relay_.queries().empty(); }));
    const std::string to = std::to_string(kBob);
    ChatMessage m = sendRequest(ChatMessage::TYPE_CHAT, to.c_str(), "<b>hej</b>");
    ASSERT_EQ(ala().host->call(ala().index, HM_SEND_MESSAGE, reinterpret_cast<HostParam>(&m)), 2);
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& q : bob().host->messages()) {
                if (!(q.flags & ChatMessage::FLAG_SEND) && q.body.find("hej") != std::string::npos)
                    return true;
            }
            return false;
        },
        1000));
    ASSERT_EQ(runningWorkers(bob()), 1u);
    const auto begin = std::chrono::steady_clock::now();
    bob().host->call(bob().index, HM_SET_STATUS, ST_OFFLINE);
    ASSERT_TRUE(eventually([&] { return runningWorkers(bob()) == 0; }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

// A copy's relay server is the one the environment named when the copy was built: a later
// change of the environment reaches no copy already built.
TEST_F(TwoHosts, CopiesUseTheRelayTheyWereBuiltWith) {
    startRelay();
    gg_relay_host = nullptr;  // the copies' own endpoints decide
    gg_relay_proxy_port = 80;
    const std::string savedRelay = platform::environmentValue("PLOVER_RELAY");
    const std::string savedProxyPort = platform::environmentValue("PLOVER_RELAY_PROXY_PORT");
    auto restore = [&] {
        if (savedRelay.empty()) {
            platform::unsetEnvironment("PLOVER_RELAY");
        } else {
            platform::setEnvironment("PLOVER_RELAY", savedRelay);
        }
        if (savedProxyPort.empty()) {
            platform::unsetEnvironment("PLOVER_RELAY_PROXY_PORT");
        } else {
            platform::setEnvironment("PLOVER_RELAY_PROXY_PORT", savedProxyPort);
        }
    };
    platform::setEnvironment("PLOVER_RELAY", "127.0.0.1:" + std::to_string(relay_.port()));
    platform::setEnvironment("PLOVER_RELAY_PROXY_PORT", std::to_string(proxy_.port()));
    start(false, false);
    // A closed port, as the tests' environment names it.
    platform::setEnvironment("PLOVER_RELAY", "127.0.0.1:1");
    platform::unsetEnvironment("PLOVER_RELAY_PROXY_PORT");
    const std::string bytes = patternBytes(64 * 1024 + 1);
    offer(bytes);
    const bool done = eventually(
        [&] { return ala().progress() == "Zakończono" && bob().progress() == "Zakończono"; });
    restore();
    ASSERT_TRUE(done) << "Ala: " << ala().progress() << ", Bob: " << bob().progress();
    EXPECT_TRUE(readFile(got_) == bytes);
    EXPECT_FALSE(relay_.queries().empty());
    EXPECT_TRUE(eventually([&] { return proxy_.pairsCompleted() == 1; }));
}

TEST_F(TwoHosts, EndDuringARunningTransferStopsItPromptly) {
    startRelay();
    proxy_.setBytesPerSecond(128 * 1024);
    start(false, false);
    offer(patternBytes(64 << 20));
    ASSERT_TRUE(eventually([&] {
        const std::string p = bob().progress();
        return !p.empty() && p.back() == '%';
    }));
    ASSERT_EQ(runningWorkers(bob()), 1u);
    const auto start = std::chrono::steady_clock::now();
    bob().host->stop(bob().index);  // HM_END with the transfer thread running
    bob().running = false;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_TRUE(eventually([&] { return ala().progress() == "Przerwano"; })) << ala().progress();
    ASSERT_TRUE(eventually([&] { return runningWorkers(ala()) == 0; }));
}

}  // namespace
}  // namespace plover::test
