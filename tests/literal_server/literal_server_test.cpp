// The real module, in simulated hosts, against the literal server: login through the hub and
// the verdicts, presence (friends only too), chat between copies, a conference, a picture,
// the contact list stored on the server, pings, a server that goes quiet, contacts hidden
// from and blocked, messages from strangers and blocked contacts, and what a server may send
// unasked.
#include "literal_server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "messaging/messaging.h"
#include "platform/clock.h"
#include "plugin/module.h"
#include "protocol/settings.h"
#include "session/connection.h"
#include "sim/host/sim_host.h"
#include "support/net_support.h"

namespace plover::test {
namespace {

using sim::LogEntry;
using sim::QueuedMessage;

constexpr uint32_t kAla = 4001, kBartek = 4002, kCelina = 4003, kDarek = 4004;
constexpr char kPassword[] = "tajne has\xB3o";  // CP1250 bytes

bool eventually(sim::SimHost& host, const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        host.pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// One copy of the plug-in for one account, in a simulated host of its own.
struct Copy {
    std::unique_ptr<sim::SimHost> host = std::make_unique<sim::SimHost>();
    std::unique_ptr<Module> module = std::make_unique<Module>(composeFeatures);
    size_t copy = 0;

    explicit Copy(uint32_t uin) {
        Module* m = module.get();
        copy = host->addInstance([m](HostMessage* message) { return m->handle(message); });
        host->setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(uin));
        host->setConfigText(slotNumber(0, col::PASS), kPassword);
        host->setReconnectDelayMs(50);  // a reconnection request would be acted on at once
    }
    ~Copy() {
        host.reset();  // HM_END, HM_DEINIT
        module.reset();
    }
    void start() { host->start(copy); }
    // HM_SET_STATUS with a description (UTF-8 here, CP1250 for the host) or none.
    void setStatus(uint32_t code, const char* description = nullptr) {
        const std::string text = description ? toHost(description) : "";
        host->call(copy, HM_SET_STATUS, code,
                   reinterpret_cast<HostParam>(description ? text.c_str() : nullptr));
    }
    bool connected() {
        Connection* c = module->connection();
        return c && c->connected();
    }
    bool waitConnected(bool up = true, int timeoutMs = 5000) {
        return eventually(
            *host, [&] { return connected() == up; }, timeoutMs);
    }
    void action(uint32_t n) { host->action(copy, slotNumber(0, n)); }
    std::vector<std::string> texts(const std::string& name, size_t from = 0) const {
        std::vector<std::string> out;
        for (const LogEntry& e : host->logFrom(from)) {
            if (e.direction == LogEntry::Direction::ToHost && e.name == name)
                out.push_back(e.text("text"));
        }
        return out;
    }
    bool shows(const std::string& text, size_t from, int timeoutMs = 5000) {
        return host
            ->waitFor(
                [&](const LogEntry& e) {
                    return e.name == "HM_SHOW_INFO" && e.text("text") == text;
                },
                timeoutMs, from)
            .has_value();
    }
    std::vector<int64_t> reconnectRequests() const {
        std::vector<int64_t> out;
        for (const LogEntry& e : host->log()) {
            if (e.direction == LogEntry::Direction::ToHost && e.name == "HM_RECONNECT_REQUEST")
                out.push_back(e.number("p1"));
        }
        return out;
    }
    // HM_SEND_MESSAGE of a CP1250 text; the plug-in's answer (2: sent).
    // `to` is a number, or a conference's members ("4002;4003;").
    HostResult send(const std::string& to, const std::string& cp1250) {
        ChatMessage m = sendRequest(ChatMessage::TYPE_CHAT, to.c_str(), cp1250.c_str());
        return host->call(copy, HM_SEND_MESSAGE, reinterpret_cast<HostParam>(&m));
    }
    HostResult send(uint32_t to, const std::string& cp1250) {
        return send(std::to_string(to), cp1250);
    }
    std::vector<QueuedMessage> received() const {
        std::vector<QueuedMessage> out;
        for (const QueuedMessage& m : host->messages()) {
            if (!(m.flags & ChatMessage::FLAG_SEND)) out.push_back(m);
        }
        return out;
    }
    int32_t rowOf(const std::string& uid) const {
        for (int32_t row = 1; row < host->contactCount(); ++row) {
            const auto c = host->contact(row);
            if (c && c->cells.count(0) && c->cells.at(0).text == uid) return row;
        }
        return -1;
    }
    // What the message window of the row with this identifier shows.
    std::vector<std::string> window(const std::string& uid) const {
        std::vector<std::string> out;
        const int32_t row = rowOf(uid);
        const auto w = row > 0 ? host->messageWindow(row) : std::nullopt;
        if (w) {
            for (const QueuedMessage& m : w->shown) out.push_back(m.body);
        }
        return out;
    }
    size_t unacknowledged() {
        return module->feature<messaging::MessagingManager>()->sentMessages().size();
    }
};

class LiteralServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        ASSERT_TRUE(server_.start());
        server_.addAccount(kAla, kPassword);
        server_.addAccount(kBartek, kPassword);
        server_.addAccount(kCelina, kPassword);
        server_.addAccount(kDarek, kPassword);
        gg_hub_host = "127.0.0.1";
        gg_hub_port = server_.hubPort();
        gg_https_port = closedPort();
    }
    void TearDown() override {
        server_.stop();
        gg_settings_reset();
    }
    // A copy logged in with this status (and description), online on the server too.
    std::unique_ptr<Copy> online(uint32_t uin, uint32_t status = ST_ONLINE,
                                 const char* description = nullptr,
                                 std::function<void(Copy&)> arrange = {}) {
        auto c = std::make_unique<Copy>(uin);
        if (arrange) arrange(*c);
        c->start();
        c->setStatus(status, description);
        EXPECT_TRUE(c->waitConnected()) << uin;
        EXPECT_TRUE(server_.waitUntil([&] { return server_.online(uin); })) << uin;
        return c;
    }

    LiteralServer server_;
};

// --- The server's own hash, checked against published values -------------------------

TEST(LiteralHashes, Sha1OfKnownTexts) {
    const auto hex = [](const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
        return out;
    };
    EXPECT_EQ(hex(literalSha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex(literalSha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(literalSha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

// --- Login through the hub -----------------------------------------------------------

TEST_F(LiteralServerTest, LogsInThroughTheHubWithStatusAndDescription) {
    auto ala = online(kAla, ST_DND, "Pracuję");
    const auto queries = server_.hubQueries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].substr(0, queries[0].find("\r\n")),
              "GET /appsvc/appmsg4.asp?fmnumber=4001&version=8.0.0.8713&fmt=2&lastmsg=0 HTTP/1.0");
    // The hub's name, with its port where it is not the standard one.
    const std::string hub = "\r\nHost: 127.0.0.1:" + std::to_string(server_.hubPort()) + "\r\n";
    EXPECT_TRUE(queries[0].find("\r\nHost: 127.0.0.1\r\n") != std::string::npos ||
                queries[0].find(hub) != std::string::npos)
        << queries[0];
    const auto logins = server_.logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].uin, kAla);
    EXPECT_EQ(logins[0].hashType, 2);  // SHA-1, checked by the server against the seed
    EXPECT_EQ(logins[0].verdict, lit::kLoginOk);
    EXPECT_EQ(logins[0].version, "Gadu-Gadu Client build 8.0.0.8713");
    EXPECT_EQ(logins[0].imageSize, 255);
    EXPECT_EQ(logins[0].flags, 0u);
    EXPECT_EQ(logins[0].features, 0x17u);
    EXPECT_EQ(logins[0].addresses, std::string(12, '\0'));
    EXPECT_EQ(logins[0].fixedByte, 0x64);
    EXPECT_EQ(logins[0].status, 0x4022u);
    EXPECT_EQ(logins[0].description, "Pracuję");  // UTF-8 on the wire
    EXPECT_EQ(server_.statusOf(kAla), 0x4022u);
    EXPECT_TRUE(ala->texts("HM_NOTIFY").empty());
    EXPECT_EQ(ala->host->ownStatus(), ST_DND);
}

// The hub's other answers: a system message before the server's address is read past; a
// service that is down is told in Polish, and no server is tried. And the server's other
// verdict of success.
TEST_F(LiteralServerTest, OtherAnswersOfTheHubAndTheServer) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool logsIn;
        std::vector<std::string> notices;
    };
    const Case cases[] = {
        {"system message",
         [&] { server_.setHubMessage(7, "Witamy w sieci!\r\nDruga linia\r\n"); },
         true,
         {}},
        {"not operating",
         [&] { server_.setHubNotOperating(true); },
         false,
         {"Logowanie nieudane: usługa jest chwilowo niedostępna"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const size_t before = server_.logins().size();
        Copy ala(kAla);
        ala.start();
        ala.setStatus(ST_ONLINE);
        ASSERT_TRUE(eventually(*ala.host,
                               [&] { return ala.connected() || !ala.texts("HM_NOTIFY").empty(); }));
        EXPECT_EQ(ala.connected(), c.logsIn);
        EXPECT_EQ(ala.texts("HM_NOTIFY"), c.notices);
        EXPECT_EQ(server_.logins().size(), before + (c.logsIn ? 1 : 0));
        server_.setHubMessage(0, "");
        server_.setHubNotOperating(false);
        server_.acceptWith(lit::kLoginOk);
    }
}

// A refused login is told once, in Polish, and not tried again although the host's automatic
// reconnection is on: a wrong password, a server that refuses every login, one that counts
// too many wrong attempts. The host connects the copy itself, on the request the copy
// makes when it starts.
TEST_F(LiteralServerTest, ARefusedLoginIsToldOnceAndNotRepeated) {
    const char kWrong[] =
        "Logowanie nieudane: serwer odrzucił numer lub hasło, popraw je w ustawieniach";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        uint32_t verdict;
        const char* notice;
    };
    const Case cases[] = {
        {"wrong password", [&] { server_.addAccount(kAla, "inne"); }, lit::kLoginFailed, kWrong},
        {"logins refused", [&] { server_.refuseLogins(lit::kLoginFailed); }, lit::kLoginFailed,
         kWrong},
        {"too many attempts", [&] { server_.refuseLogins(lit::kTooManyAttempts); },
         lit::kTooManyAttempts,
         "Logowanie nieudane: zbyt wiele prób z błędnym hasłem, popraw hasło i spróbuj później"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.addAccount(kAla, kPassword);
        server_.refuseLogins(0);
        c.arrange();
        const size_t before = server_.logins().size();
        Copy ala(kAla);
        ala.host->setConfigInt(hostcol::RECONNECT, 1);
        ala.start();
        ASSERT_TRUE(eventually(*ala.host, [&] { return !ala.texts("HM_NOTIFY").empty(); }));
        // Time for a reconnection loop to show (the host acts on a request after 50 ms).
        eventually(
            *ala.host, [] { return false; }, 600);
        EXPECT_EQ(ala.texts("HM_NOTIFY"), std::vector<std::string>{c.notice});
        const auto logins = server_.logins();
        ASSERT_EQ(logins.size(), before + 1);
        EXPECT_EQ(logins.back().verdict, c.verdict);
        EXPECT_EQ(ala.reconnectRequests(), std::vector<int64_t>{1}) << "the start's own only";
        EXPECT_FALSE(ala.connected());
        EXPECT_EQ(ala.host->ownStatus(), ST_OFFLINE);
    }
}

// A second login of the account ends the first: the server warns the first copy and closes
// its connection; that copy says so and, as its settings ask, does not connect again.
TEST_F(LiteralServerTest, ASecondLoginOfTheAccountEndsTheFirst) {
    auto first = online(kAla, ST_ONLINE, nullptr, [](Copy& c) {
        c.host->setConfigInt(hostcol::RECONNECT, 1);
        c.host->setConfigInt(slotNumber(0, col::DONT_CONNECT_IF_SERVER_DISCONNECTS), 1);
    });
    const size_t from = first->host->logSize();
    auto second = online(kAla);
    ASSERT_TRUE(first->waitConnected(false));
    EXPECT_TRUE(eventually(*first->host, [&] { return !first->texts("HM_NOTIFY", from).empty(); }));
    EXPECT_EQ(first->texts("HM_NOTIFY", from),
              std::vector<std::string>{"Zostałeś rozłączony przez serwer"});
    eventually(
        *first->host, [] { return false; }, 300);  // a reconnection would start now
    EXPECT_FALSE(first->connected());
    EXPECT_EQ(first->reconnectRequests(), std::vector<int64_t>({1, 0})) << "start, login";
    EXPECT_TRUE(second->connected());
    EXPECT_EQ(server_.sentTo(kAla, lit::kDisconnecting).size(), 1u);
}

// --- Presence ------------------------------------------------------------------------

TEST_F(LiteralServerTest, PresenceOfAWatchedContactAndOfTheUser) {
    auto bartek = online(kBartek, ST_AWAY, "Zaraz wracam, idę po kawę");
    int32_t row = -1;
    auto ala = online(kAla, ST_ONLINE, nullptr, [&](Copy& c) {
        row = c.host->addContact(std::to_string(kBartek), NET_GG, "Bartek");
        c.host->addContact("4099", NET_GG, "Nieznany");  // never online
    });
    const auto status = [&] { return ala->host->contact(row)->status & 0xFF; };
    const auto text = [&] { return ala->host->contact(row)->statusText; };

    // Online before the login: the notify reply names him, with status and description.
    EXPECT_TRUE(eventually(*ala->host, [&] { return status() == ST_AWAY; })) << status();
    EXPECT_EQ(text(), toHost("Zaraz wracam, idę po kawę"));
    const auto watched = server_.watchedBy(kAla);
    EXPECT_EQ(watched.size(), 2u);
    EXPECT_TRUE(watched.count(kBartek) && watched.count(4099));

    // His changes arrive as they happen.
    bartek->setStatus(ST_DND, "Spotkanie");
    EXPECT_TRUE(eventually(*ala->host, [&] { return status() == ST_DND; })) << status();
    EXPECT_EQ(text(), toHost("Spotkanie"));
    bartek->setStatus(ST_CHAT, "");
    EXPECT_TRUE(eventually(*ala->host, [&] { return status() == ST_CHAT && text().empty(); }))
        << status() << " " << text();
    bartek->setStatus(ST_OFFLINE, "Do jutra");
    EXPECT_TRUE(eventually(*ala->host, [&] { return status() == ST_OFFLINE; })) << status();
    EXPECT_TRUE(eventually(*ala->host, [&] { return text() == "Do jutra"; })) << text();

    // The user's own change and description reach the server as a status packet.
    ala->setStatus(ST_AWAY, "Za chwilę");
    ASSERT_TRUE(server_.waitUntil([&] { return server_.statusOf(kAla) == 0x4005; }))
        << std::hex << server_.statusOf(kAla);
    EXPECT_EQ(server_.descriptionOf(kAla), "Za chwilę");
    const auto frames = server_.framesOf(lit::kNewStatus80);
    ASSERT_FALSE(frames.empty());
    const std::string& body = frames.back().body;
    ASSERT_EQ(body.size(), 12 + std::string("Za chwilę").size());
    EXPECT_EQ(body.substr(4, 4), std::string("\x01\0\0\0", 4));  // flags: always 1
    ala->setStatus(ST_HIDDEN, "");
    EXPECT_TRUE(server_.waitUntil([&] { return server_.statusOf(kAla) == 0x14; }))
        << std::hex << server_.statusOf(kAla);
    EXPECT_EQ(server_.framesOf(lit::kNewStatus80).back().body.size(), 12u);
}

// --- Chat between two copies ---------------------------------------------------------

TEST_F(LiteralServerTest, TwoCopiesChatThroughTheServer) {
    auto ala = online(kAla, ST_ONLINE, nullptr, [](Copy& c) {
        c.host->addContact(std::to_string(kBartek), NET_GG, "Bartek");
    });
    auto bartek = online(kBartek, ST_ONLINE, nullptr,
                         [](Copy& c) { c.host->addContact(std::to_string(kAla), NET_GG, "Ala"); });
    struct Leg {
        Copy* from;
        Copy* to;
        uint32_t sender;
        std::string text;  // UTF-8 here
    };
    const Leg legs[] = {
        {ala.get(), bartek.get(), kAla, "Cześć, Bartek! Zażółć gęślą jaźń."},
        {ala.get(), bartek.get(), kAla, "<b>Gruby</b> i <i>pochyły</i>, zwykły"},
        {bartek.get(), ala.get(), kBartek, "Witaj, Ala. ŁÓDŹ, źdźbło, ćma"},
    };
    for (const Leg& leg : legs) {
        SCOPED_TRACE(leg.text);
        const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
        const size_t had = leg.to->received().size();
        ASSERT_EQ(leg.from->send(leg.to == ala.get() ? kAla : kBartek, toHost(leg.text)), 2);
        ASSERT_TRUE(eventually(*leg.to->host, [&] { return leg.to->received().size() > had; }));
        const QueuedMessage m = leg.to->received().back();
        EXPECT_EQ(m.from, std::to_string(leg.sender));
        EXPECT_EQ(m.body, toHost(leg.text));
        EXPECT_GE(m.time, before);  // the server's time
        EXPECT_LE(m.time, static_cast<uint64_t>(std::time(nullptr)));
        // The acknowledgement clears the message long before the 5 to 10 s warning.
        EXPECT_TRUE(eventually(
            *leg.from->host, [&] { return leg.from->unacknowledged() == 0; }, 3000));
        for (Copy* c : {ala.get(), bartek.get()}) {
            for (const QueuedMessage& q : c->received()) EXPECT_NE(q.type, 2u) << "a warning";
        }
    }
    EXPECT_EQ(ala->received().size(), 1u);
    EXPECT_EQ(bartek->received().size(), 2u);
    // Ala's two messages: the first number in the block 0x0174xxxx, the next 768 to 1535 on.
    std::vector<uint32_t> seqs;
    for (const auto& f : server_.framesOf(lit::kSendMsg80)) {
        if (f.uin == kAla && f.body.size() >= 8) {
            uint32_t v = 0;
            for (int i = 7; i >= 4; --i) v = v << 8 | static_cast<unsigned char>(f.body[i]);
            seqs.push_back(v);
        }
    }
    ASSERT_EQ(seqs.size(), 2u);
    EXPECT_EQ(seqs[0] >> 16, 0x0174u) << std::hex << seqs[0];
    EXPECT_GE(seqs[1] - seqs[0], 768u);
    EXPECT_LE(seqs[1] - seqs[0], 1535u);
}

// Ala shows her status to friends only, and hides it from Celina: of those who watch her,
// Bartek (a normal contact of hers) sees her, Celina (hidden from) and Darek (not on her
// list) see her not available. The types travel with her notify list.
TEST_F(LiteralServerTest, FriendsOnlyStatusReachesOnlyFriends) {
    std::map<uint32_t, std::unique_ptr<Copy>> watchers;
    std::map<uint32_t, int32_t> rows;  // each watcher's row of Ala
    for (uint32_t uin : {kBartek, kCelina, kDarek}) {
        watchers[uin] = online(uin, ST_ONLINE, nullptr, [&](Copy& c) {
            rows[uin] = c.host->addContact(std::to_string(kAla), NET_GG, "Ala");
        });
    }
    auto ala = online(kAla, ST_ONLINE, "Tylko dla znajomych", [](Copy& c) {
        c.host->setConfigInt(slotNumber(0, col::FRIENDS_ONLY), 1);
        c.host->addContact(std::to_string(kBartek), NET_GG, "Bartek");
        c.host->addContact(std::to_string(kCelina), NET_GG, "Celina", 0x1000);
    });
    EXPECT_EQ(server_.statusOf(kAla), 0xC004u);
    // The list follows the login: it may still be on its way when the status is there.
    const std::map<uint32_t, uint8_t> types{{kBartek, lit::kUserNormal},
                                            {kCelina, lit::kUserOffline}};
    EXPECT_TRUE(eventually(*ala->host, [&] { return server_.watchedBy(kAla) == types; }));
    EXPECT_EQ(server_.watchedBy(kAla), types);
    Copy& bartek = *watchers[kBartek];
    EXPECT_TRUE(eventually(
        *bartek.host, [&] { return bartek.host->contact(rows[kBartek])->status == ST_ONLINE; }));
    EXPECT_EQ(bartek.host->contact(rows[kBartek])->statusText, "Tylko dla znajomych");
    // A status change reaches the same ones.
    ala->setStatus(ST_AWAY, "");
    EXPECT_TRUE(eventually(*bartek.host,
                           [&] { return bartek.host->contact(rows[kBartek])->status == ST_AWAY; }));
    for (uint32_t uin : {kCelina, kDarek}) {
        Copy& w = *watchers[uin];
        w.host->pump();
        EXPECT_EQ(w.host->contact(rows[uin])->status, ST_OFFLINE) << uin;
        EXPECT_EQ(w.host->contact(rows[uin])->statusText, "") << uin;
    }
}

// A watched list longer than one notify packet: the contact in its second part shows too.
TEST_F(LiteralServerTest, AWatchedListInTwoPartsIsWatchedWhole) {
    auto bartek = online(kBartek, ST_CHAT);
    int32_t row = -1;
    auto ala = online(kAla, ST_ONLINE, nullptr, [&](Copy& c) {
        for (uint32_t i = 0; i < 420; ++i) c.host->addContact(std::to_string(200000 + i), NET_GG);
        row = c.host->addContact(std::to_string(kBartek), NET_GG, "Bartek");
    });
    EXPECT_TRUE(eventually(*ala->host, [&] { return ala->host->contact(row)->status == ST_CHAT; }))
        << ala->host->contact(row)->status;
    EXPECT_EQ(server_.watchedBy(kAla).size(), 421u);
    EXPECT_EQ(server_.framesOf(lit::kNotifyFirst).size(), 1u);
    EXPECT_EQ(server_.framesOf(lit::kNotifyFirst)[0].body.size(), 400u * 5);
    EXPECT_EQ(server_.framesOf(lit::kNotifyLast).size(), 1u);
}

// --- Conferences ---------------------------------------------------------------------

// Ala starts a conference with the two others and writes to it; Bartek answers. Each message
// travels as one packet per member with the other members in its conference block.
TEST_F(LiteralServerTest, AConferenceReachesEveryMember) {
    const auto knowing = [](std::vector<std::pair<uint32_t, const char*>> people) {
        return [people](Copy& c) {
            c.host->setConfigInt(slotNumber(0, col::CONFERENCES_ON), 1);
            for (const auto& [uin, name] : people)
                c.host->addContact(std::to_string(uin), NET_GG, name);
        };
    };
    auto ala =
        online(kAla, ST_ONLINE, nullptr, knowing({{kBartek, "Bartek"}, {kCelina, "Celina"}}));
    auto bartek =
        online(kBartek, ST_ONLINE, nullptr, knowing({{kAla, "Ala"}, {kCelina, "Celina"}}));
    auto celina = online(kCelina, ST_ONLINE, nullptr, knowing({{kAla, "Ala"}}));

    ala->host->setSelection({ala->rowOf("4003"), ala->rowOf("4002")});
    ala->host->action(ala->copy, slotNumber(0, act::START_CONFERENCE), ActionNotice::CODE_USED,
                      ActionNotice::CONTACT_SELECTION, 30);
    ASSERT_GT(ala->rowOf("4002;4003;"), 0);
    ASSERT_EQ(ala->send("4002;4003;", toHost("Narada o 18, będą wszyscy?")), 2);
    const std::string shown = toHost("[Ala] Narada o 18, będą wszyscy?");
    ASSERT_TRUE(eventually(*bartek->host, [&] { return !bartek->window("4001;4003;").empty(); }));
    EXPECT_EQ(bartek->window("4001;4003;"), std::vector<std::string>{shown});
    ASSERT_TRUE(eventually(*celina->host, [&] { return !celina->window("4001;4002;").empty(); }));
    EXPECT_EQ(celina->window("4001;4002;"), std::vector<std::string>{shown});

    // On the wire: one sequence number, each packet naming the one other member in its
    // conference block (the first option block, in the old form or the version-8 one).
    std::vector<LiteralServer::Frame> packets;
    for (const auto& f : server_.frames()) {
        if (f.uin == kAla && (f.type == lit::kSendMsg || f.type == lit::kSendMsg80))
            packets.push_back(f);
    }
    ASSERT_EQ(packets.size(), 2u);
    const auto word = [](const std::string& s, size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
        return v;
    };
    std::set<uint32_t> recipients;
    for (const auto& p : packets) {
        EXPECT_EQ(word(p.body, 4), word(packets[0].body, 4)) << "one sequence number";
        const size_t options =
            p.type == lit::kSendMsg80 ? word(p.body, 16) : p.body.find('\0', 12) + 1;
        ASSERT_LE(options + 9, p.body.size());
        const uint32_t to = word(p.body, 0);
        recipients.insert(to);
        EXPECT_EQ(p.body[options], 0x01) << "a conference block";
        EXPECT_EQ(word(p.body, options + 1), 1u);
        EXPECT_EQ(word(p.body, options + 5), to == kBartek ? kCelina : kBartek);
    }
    EXPECT_EQ(recipients, (std::set<uint32_t>{kBartek, kCelina}));

    ASSERT_EQ(bartek->send("4001;4003;", toHost("Będę.")), 2);
    ASSERT_TRUE(eventually(*ala->host, [&] { return !ala->window("4002;4003;").empty(); }));
    EXPECT_EQ(ala->window("4002;4003;"), std::vector<std::string>{toHost("[Bartek] Będę.")});
    ASSERT_TRUE(
        eventually(*celina->host, [&] { return celina->window("4001;4002;").size() == 2; }));
    // Celina does not know Bartek: his number stands for his name.
    EXPECT_EQ(celina->window("4001;4002;").back(), toHost("[4002] Będę."));
}

// --- Pictures -----------------------------------------------------------------------

// Ala sends Bartek a picture: her message names it, his copy asks for it, her chunks travel
// in the old form and his cache ends up with the file's bytes; she is told it went out.
TEST_F(LiteralServerTest, APictureTravelsInChunks) {
    const auto pictures = [](uint32_t other) {
        return [other](Copy& c) {
            c.host->setConfigInt(slotNumber(0, col::IMAGES_ON), 1);
            c.host->addContact(std::to_string(other), NET_GG, "Znajomy");
        };
    };
    auto ala = online(kAla, ST_ONLINE, nullptr, pictures(kBartek));
    auto bartek = online(kBartek, ST_ONLINE, nullptr, pictures(kAla));
    std::string bytes(6000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 5);
    const std::string path = ala->host->rootFolder() + "/zdjecie.png";
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    ChatMessage m = sendRequest(ChatMessage::TYPE_IMAGE, "4002", path.c_str());
    ala->host->submit(ala->copy, m);

    char name[40];
    std::snprintf(name, sizeof name, "zdjecie_%.8lx%.8x.png",
                  crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()),
                  static_cast<unsigned>(bytes.size()));
    const std::string cached = bartek->host->rootFolder() + "/profiles/default/imgcache/" + name;
    EXPECT_TRUE(eventually(*bartek->host, [&] {
        ala->host->pump();  // the host hands the queued request back to the copy
        std::ifstream in(cached, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {}) == bytes;
    })) << cached;

    EXPECT_TRUE(eventually(*ala->host, [&] {
        for (const QueuedMessage& q : ala->received()) {
            if (q.body == toHost("Obrazek wysłany poprawnie")) return true;
        }
        return false;
    }));
    // The request and the chunks, old-form messages of class 0x04 (4 chunks of 6000 bytes).
    size_t requests = 0, chunks = 0;
    for (const auto& f : server_.framesOf(lit::kSendMsg)) {
        if (f.body.size() < 13 || f.body.substr(8, 4) != std::string("\x04\0\0\0", 4)) continue;
        requests += f.uin == kBartek && f.body[13] == 0x04;
        chunks += f.uin == kAla && (f.body[13] == 0x05 || f.body[13] == 0x06);
    }
    EXPECT_EQ(requests, 1u);
    EXPECT_EQ(chunks, 4u);
}

// --- The contact list on the server --------------------------------------------------

std::string inflated(const std::string& compressed) {
    std::string out(compressed.size() * 20 + 64, '\0');
    uLongf length = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                   reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK)
        return "<corrupt>";
    out.resize(length);
    return out;
}

// Ala stores 60 contacts; a new copy of her account with no contacts fetches them in three
// parts, watches them at once (one of them is online) and, after the delete, is told that
// what the server holds is no list.
TEST_F(LiteralServerTest, TheListGoesToTheServerAndComesBackInSeveralParts) {
    constexpr int kContacts = 60;
    constexpr uint32_t kFirst = 100000;
    server_.addAccount(kFirst, kPassword);
    auto first = online(kFirst, ST_AWAY);
    auto ala = online(kAla, ST_ONLINE, nullptr, [](Copy& c) {
        for (int i = 0; i < kContacts; ++i) {
            const int32_t row = c.host->addContact(std::to_string(kFirst + i * 7919), NET_GG,
                                                   toHost("Kontakt ") + std::to_string(i));
            c.host->setContactText(row, 6, toHost("Łucja"));
        }
    });
    size_t from = ala->host->logSize();
    ala->action(act::EXPORT_SERVER);
    ASSERT_TRUE(ala->shows("Kontakty wyeksportowano", from));
    ASSERT_TRUE(server_.waitUntil([&] { return !server_.storedList(kAla).empty(); }));
    const std::string stored = server_.storedList(kAla);
    const std::string text = inflated(stored);
    EXPECT_NE(text.find("Kontakt 59"), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find("Łucja"), std::string::npos) << "UTF-8 in the stored list";
    const auto puts = server_.framesOf(lit::kUserlistRequest80);
    ASSERT_EQ(puts.size(), 1u) << "the whole list in one request";
    EXPECT_EQ(puts[0].body, std::string(1, '\0') + stored);

    // Three parts: two of type 0x04 and the final 0x06.
    server_.setListPartSize(stored.size() / 3 + 1);
    ala->setStatus(ST_OFFLINE);
    ASSERT_TRUE(ala->waitConnected(false));
    ala.reset();
    auto again = online(kAla);
    from = again->host->logSize();
    again->action(act::IMPORT_SERVER);
    ASSERT_TRUE(again->shows("Kontakty zaimportowano", from));
    std::string types, joined;
    for (const auto& f : server_.sentTo(kAla, lit::kUserlistReply80)) {
        types += std::to_string(f.body[0]);
        joined += f.body.substr(1);
    }
    EXPECT_EQ(types, "0446") << "the put reply, then the list in three parts";
    EXPECT_EQ(joined, stored);
    EXPECT_EQ(again->texts("HM_SHOW_INFO", from),
              std::vector<std::string>{"Kontakty zaimportowano"});
    ASSERT_EQ(again->host->contactCount(), kContacts + 1);  // the own row and the contacts
    bool found = false;
    for (int32_t row = 1; row <= kContacts; ++row) {
        const auto c = again->host->contact(row);
        if (c && c->cells.count(0) && c->cells.at(0).text == std::to_string(kFirst + 59 * 7919)) {
            found = true;
            EXPECT_EQ(c->cells.at(8).text, "Kontakt 59");
            EXPECT_EQ(c->cells.at(6).text, toHost("Łucja"));
        }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(server_.waitUntil([&] { return server_.watchedBy(kAla).size() == kContacts; }));
    const int32_t row = again->rowOf(std::to_string(kFirst));
    EXPECT_TRUE(eventually(*again->host, [&] {
        return again->host->contact(row)->status == ST_AWAY;
    })) << "an imported contact that is online shows so";

    from = again->host->logSize();
    again->action(act::DELETE_SERVER_LIST);
    ASSERT_TRUE(again->shows("Listę usunięto", from));
    const std::string empty("\x78\xDA\x53\x00\x00\x00\x21\x00\x21", 9);
    EXPECT_TRUE(server_.waitUntil([&] { return server_.storedList(kAla) == empty; }));
    again->action(act::IMPORT_SERVER);
    ASSERT_TRUE(again->shows("Błąd: Niepoprawny format danych", from));
    EXPECT_EQ(again->host->contactCount(), kContacts + 1) << "nothing imported";
}

// --- Keep-alive ---------------------------------------------------------------------

// A clock that moves only when the test moves it, and tells which deadlines threads wait
// for (each wait looks again every millisecond of real time). Once freed, every wait jumps
// to its deadline.
class StepClock : public platform::Clock {
  public:
    int64_t nowSeconds() override { return 1700000000 + monotonicMs() / 1000; }
    int64_t monotonicMs() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   int64_t deadlineMs) override {
        {
            std::lock_guard guard(mutex_);
            if (free_) {
                now_ = std::max(now_, deadlineMs);
                return;
            }
            waiting_.insert(deadlineMs);
        }
        changed_.notify_all();
        cv.wait_for(lock, std::chrono::milliseconds(1));
        std::lock_guard guard(mutex_);
        waiting_.erase(waiting_.find(deadlineMs));
    }
    // The earliest deadline after now that a thread waits for (nothing after timeoutMs).
    std::optional<int64_t> nextDeadline(int timeoutMs = 5000) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return waiting_.upper_bound(now_) != waiting_.end(); }))
            return std::nullopt;
        return *waiting_.upper_bound(now_);
    }
    void advanceTo(int64_t ms) {
        std::lock_guard lock(mutex_);
        now_ = ms;
    }
    void free() {
        std::lock_guard lock(mutex_);
        free_ = true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t now_ = 0;
    std::multiset<int64_t> waiting_;
    bool free_ = false;
};

// Over 200 s of the copy's clock, longer than its 150 s silence limit, the keep-alive pings
// every 65 s and the server's answers keep the connection.
TEST_F(LiteralServerTest, PingsAreAnsweredAndKeepTheConnection) {
    StepClock clock;
    const platform::ScopedClock scoped(clock);
    auto ala = online(kAla);
    struct Free {
        StepClock& clock;
        ~Free() { clock.free(); }  // the copy's end waits on this clock
    } freeAtEnd{clock};
    int64_t now = 0;
    while (now < 200000) {
        const auto next = clock.nextDeadline();
        ASSERT_TRUE(next) << "at " << now << " ms";
        ASSERT_TRUE(ala->connected()) << "lost at " << now << " ms";
        now = *next;
        clock.advanceTo(now);
        // Each ping answered before the clock moves on.
        ASSERT_TRUE(server_.waitUntil([&] {
            return server_.sentTo(kAla, lit::kPong).size() == server_.framesOf(lit::kPing).size();
        }));
    }
    eventually(
        *ala->host, [] { return false; }, 50);
    EXPECT_TRUE(ala->connected());
    EXPECT_EQ(server_.framesOf(lit::kPing).size(), 3u) << "at 65, 130 and 195 s";
    EXPECT_TRUE(ala->texts("HM_NOTIFY").empty());
}

// --- A server that goes quiet --------------------------------------------------------

// Bartek talks to Ala every 200 ms. While the server relays it, Ala stays connected well past
// her silence limit; once the server goes quiet (it still reads), she gives up at the limit.
TEST_F(LiteralServerTest, AQuietServerIsGivenUpAtTheSilenceLimit) {
    gg_silence_limit_ms = 1500;
    auto ala = online(kAla);
    auto bartek = online(kBartek);
    const auto talkFor = [&](int ms, const std::function<bool()>& stop) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && !stop()) {
            bartek->send(kAla, "halo");
            eventually(*ala->host, stop, 200);
            bartek->host->pump();
        }
    };
    talkFor(3500, [&] { return !ala->connected(); });
    ASSERT_TRUE(ala->connected()) << "the server's relayed messages keep her connection";
    EXPECT_GE(ala->received().size(), 10u);  // a message about every 200 ms

    const size_t from = ala->host->logSize();
    server_.setQuiet(true);
    const auto quietSince = std::chrono::steady_clock::now();
    talkFor(5000, [&] { return !ala->connected(); });
    const auto took = std::chrono::steady_clock::now() - quietSince;
    ASSERT_FALSE(ala->connected());
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_TRUE(eventually(*ala->host, [&] { return !ala->texts("HM_NOTIFY", from).empty(); }));
    EXPECT_EQ(ala->texts("HM_NOTIFY", from),
              std::vector<std::string>{"Serwer nie odpowiada, połączenie zerwane"});
    EXPECT_TRUE(server_.waitUntil([&] { return !server_.online(kAla); }))
        << "the module closed the connection";
}

// --- Hidden from and blocked -----------------------------------------------------------

// Ala normal to Bartek, hides her status from Celina and blocks Darek; each of them watches
// her. Without friends only, hiding changes nothing on the network; the blocked one sees her
// not available. Changes while she is logged in reach the server as the module sends them:
// the hiding toggle and the host's ignore flag send nothing until the next login, a removed
// contact is withdrawn with its type, an added one joins as a normal contact.
TEST_F(LiteralServerTest, HiddenAndBlockedContactsOnTheNetwork) {
    std::map<uint32_t, std::unique_ptr<Copy>> watchers;
    std::map<uint32_t, int32_t> rows;  // each watcher's row of Ala
    for (uint32_t uin : {kBartek, kCelina, kDarek}) {
        watchers[uin] = online(uin, ST_ONLINE, nullptr, [&](Copy& c) {
            rows[uin] = c.host->addContact(std::to_string(kAla), NET_GG, "Ala");
        });
    }
    const auto seen = [&](uint32_t uin) { return watchers[uin]->host->contact(rows[uin])->status; };
    std::map<uint32_t, int32_t> own;  // Ala's rows
    auto ala = online(kAla, ST_ONLINE, "Jestem", [&](Copy& c) {
        own[kBartek] = c.host->addContact(std::to_string(kBartek), NET_GG, "Bartek");
        own[kCelina] = c.host->addContact(std::to_string(kCelina), NET_GG, "Celina", 0x1000);
        own[kDarek] = c.host->addContact(std::to_string(kDarek), NET_GG, "Darek", 0x400 | 0x1000);
    });
    using Types = std::map<uint32_t, uint8_t>;
    const Types types{
        {kBartek, lit::kUserNormal}, {kCelina, lit::kUserOffline}, {kDarek, lit::kUserBlocked}};
    // The list follows the login: it may still be on its way when the status is there.
    EXPECT_TRUE(server_.waitUntil([&] { return server_.watchedBy(kAla) == types; }));
    EXPECT_EQ(server_.watchedBy(kAla), types);
    for (uint32_t uin : {kBartek, kCelina}) {
        EXPECT_TRUE(eventually(*watchers[uin]->host, [&] { return seen(uin) == ST_ONLINE; }))
            << uin;
        EXPECT_EQ(watchers[uin]->host->contact(rows[uin])->statusText, "Jestem") << uin;
    }
    // She still sees the blocked one: the list tells her about everyone on it.
    EXPECT_TRUE(eventually(*ala->host,
                           [&] { return ala->host->contact(own[kDarek])->status == ST_ONLINE; }));
    ala->setStatus(ST_AWAY, "Zaraz");
    EXPECT_TRUE(eventually(*watchers[kBartek]->host, [&] { return seen(kBartek) == ST_AWAY; }));
    EXPECT_TRUE(eventually(*watchers[kCelina]->host, [&] { return seen(kCelina) == ST_AWAY; }));
    watchers[kDarek]->host->pump();
    EXPECT_EQ(seen(kDarek), ST_OFFLINE);
    EXPECT_EQ(watchers[kDarek]->host->contact(rows[kDarek])->statusText, "");
    for (const auto& f : server_.sentTo(kDarek, lit::kStatus80)) {
        if (f.body.substr(0, 4) == std::string("\xA1\x0F\0\0", 4)) {
            EXPECT_EQ(f.body.substr(4, 4), std::string("\x01\0\0\0", 4)) << "not available";
        }
    }

    // While logged in: the hiding toggle (with its warning) and the ignore flag send nothing.
    const size_t changes =
        server_.framesOf(lit::kAddNotify).size() + server_.framesOf(lit::kRemoveNotify).size();
    size_t from = ala->host->logSize();
    ala->host->action(ala->copy, slotNumber(0, act::HIDE_STATUS), ActionNotice::CODE_USED,
                      static_cast<uint32_t>(own[kBartek]));
    EXPECT_TRUE(
        ala->shows("Ta opcja działa tylko po włączeniu pokazywania statusu tylko znajomym", from));
    EXPECT_EQ(ala->host->contact(own[kBartek])->cells.at(2).number, 0x1000);
    ala->host->setContactInt(own[kCelina], 2, 0x400 | 0x1000);  // the host's ignore
    // Removing and adding a contact does reach the server: Darek's withdrawal carries his
    // type, Celina comes back as a normal contact although her row is ignored.
    ala->host->call(ala->copy, HM_CONTACT_REMOVED, static_cast<HostParam>(own[kDarek]));
    ala->host->call(ala->copy, HM_CONTACT_ADDED, static_cast<HostParam>(own[kCelina]));
    ASSERT_TRUE(server_.waitUntil([&] {
        return server_.framesOf(lit::kAddNotify).size() +
                   server_.framesOf(lit::kRemoveNotify).size() ==
               changes + 2;
    }));
    EXPECT_EQ(server_.framesOf(lit::kRemoveNotify).back().body, std::string("\xA4\x0F\0\0\x04", 5));
    EXPECT_EQ(server_.framesOf(lit::kAddNotify).back().body, std::string("\xA3\x0F\0\0\x03", 5));
    EXPECT_EQ(server_.watchedBy(kAla),
              (Types{{kBartek, lit::kUserNormal}, {kCelina, lit::kUserNormal}}));
    // No longer blocked, Darek sees her.
    EXPECT_TRUE(eventually(*watchers[kDarek]->host, [&] { return seen(kDarek) == ST_AWAY; }));

    // The next login carries what the rows say now.
    ala->setStatus(ST_OFFLINE);
    ASSERT_TRUE(ala->waitConnected(false));
    ASSERT_TRUE(server_.waitUntil([&] { return !server_.online(kAla); }));
    std::map<uint32_t, size_t> toldBefore;
    for (uint32_t uin : {kCelina, kDarek})
        toldBefore[uin] = server_.sentTo(uin, lit::kStatus80).size();
    ala->setStatus(ST_ONLINE);
    ASSERT_TRUE(ala->waitConnected());
    ASSERT_TRUE(server_.waitUntil([&] { return server_.watchedBy(kAla).size() == 3; }));
    EXPECT_EQ(server_.watchedBy(kAla), (Types{{kBartek, lit::kUserOffline},
                                              {kCelina, lit::kUserBlocked},
                                              {kDarek, lit::kUserBlocked}}));
    EXPECT_TRUE(eventually(*watchers[kBartek]->host, [&] { return seen(kBartek) == ST_ONLINE; }));
    // What the server told each of them about her since: not available only.
    for (uint32_t uin : {kCelina, kDarek}) {
        const auto told = server_.sentTo(uin, lit::kStatus80);
        for (size_t i = toldBefore[uin]; i < told.size(); ++i) {
            if (told[i].body.substr(0, 4) == std::string("\xA1\x0F\0\0", 4)) {
                EXPECT_EQ(told[i].body.substr(4, 4), std::string("\x01\0\0\0", 4)) << uin;
            }
        }
        watchers[uin]->host->pump();
        EXPECT_EQ(seen(uin), ST_OFFLINE) << uin;
    }
}

// Messages from a stranger (not on the list) are shown; those of a blocked contact go to
// the host's store of ignored messages and ask for nothing (no picture, no conference row).
TEST_F(LiteralServerTest, MessagesFromAStrangerAndFromABlockedContact) {
    const auto with = [](std::vector<std::pair<uint32_t, int32_t>> people) {
        return [people](Copy& c) {
            c.host->setConfigInt(slotNumber(0, col::IMAGES_ON), 1);
            c.host->setConfigInt(slotNumber(0, col::CONFERENCES_ON), 1);
            for (const auto& [uin, flags] : people)
                c.host->addContact(std::to_string(uin), NET_GG, uin == kDarek ? "Darek" : "",
                                   flags);
        };
    };
    auto ala = online(kAla, ST_ONLINE, nullptr, with({{kBartek, 0}, {kDarek, 0x400}}));
    auto bartek = online(kBartek, ST_ONLINE, nullptr, with({{kAla, 0}}));
    auto celina = online(kCelina, ST_ONLINE, nullptr, with({}));
    auto darek = online(kDarek, ST_ONLINE, nullptr, with({{kAla, 0}, {kCelina, 0}}));
    const int32_t bartekRow = ala->rowOf("4002"), darekRow = ala->rowOf("4004");
    // Their logins have reached her (each is an activity of its own) before the messages.
    ASSERT_TRUE(eventually(*ala->host, [&] {
        return ala->host->contact(bartekRow)->status == ST_ONLINE &&
               ala->host->contact(darekRow)->status == ST_ONLINE;
    }));
    const size_t from = ala->host->logSize();

    ASSERT_EQ(celina->send(kAla, toHost("Dzień dobry, nie znamy się")), 2);
    ASSERT_EQ(darek->send(kAla, toHost("Odblokuj mnie")), 2);
    std::string bytes(300, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 1);
    const std::string path = darek->host->rootFolder() + "/fotka.png";
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    darek->host->submit(darek->copy, sendRequest(ChatMessage::TYPE_IMAGE, "4001", path.c_str()));
    darek->host->pump();
    darek->host->setSelection({darek->rowOf("4001"), darek->rowOf("4003")});
    darek->host->action(darek->copy, slotNumber(0, act::START_CONFERENCE), ActionNotice::CODE_USED,
                        ActionNotice::CONTACT_SELECTION, 30);
    ASSERT_EQ(darek->send("4001;4003;", toHost("Narada")), 2);
    ASSERT_EQ(bartek->send(kAla, toHost("Ostatnia")), 2);

    ASSERT_TRUE(eventually(*ala->host, [&] {
        const auto r = ala->received();
        return !r.empty() && r.back().body == toHost("Ostatnia");
    }));
    // Her own message after all that: a picture request made meanwhile came before it.
    ASSERT_EQ(ala->send(kBartek, "ok"), 2);
    ASSERT_TRUE(server_.waitUntil([&] {
        for (const auto& f : server_.framesOf(lit::kSendMsg80)) {
            if (f.uin == kAla) return true;
        }
        return false;
    }));
    std::vector<std::pair<std::string, std::string>> shown;  // sender, text
    for (const QueuedMessage& m : ala->received()) shown.emplace_back(m.from, m.body);
    EXPECT_EQ(shown,
              (std::vector<std::pair<std::string, std::string>>{
                  {"4003", toHost("Dzień dobry, nie znamy się")}, {"4002", toHost("Ostatnia")}}));
    std::vector<std::string> putAway;
    for (const sim::HistoryEntry& h : ala->host->history()) {
        EXPECT_EQ(h.folder, "deleted");
        EXPECT_EQ(h.name, "ignorowani");
        putAway.push_back(h.message.from + " " + h.message.body);
    }
    ASSERT_EQ(putAway.size(), 3u) << testing::PrintToString(putAway);
    EXPECT_EQ(putAway[0], "4004 " + toHost("Odblokuj mnie"));
    EXPECT_EQ(putAway[1].substr(0, 5), "4004 ") << "the picture's message";
    EXPECT_EQ(putAway[2], "4003;4004; " + toHost("[Darek] Narada"));
    EXPECT_EQ(ala->rowOf("4003;4004;"), -1) << "no conference row for a blocked sender";
    for (const auto& f : server_.framesOf(lit::kSendMsg)) EXPECT_NE(f.uin, kAla) << "a request";
    std::vector<int64_t> active;
    for (const LogEntry& e : ala->host->logFrom(from)) {
        if (e.direction == LogEntry::Direction::ToHost && e.name == "HM_CONTACT_ACTIVITY")
            active.push_back(e.number("row"));
    }
    EXPECT_EQ(active, std::vector<int64_t>{bartekRow});
    EXPECT_NE(darekRow, bartekRow);
    // Celina took part in Darek's conference and is shown it as usual.
    EXPECT_TRUE(eventually(*celina->host, [&] { return !celina->window("4001;4004;").empty(); }));
}

// --- What a server may send unasked ------------------------------------------------------

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}
// GG_STATUS80: uin, status, 4 unused, address, port, image size, 9 unused, then the
// description, its zero and the time.
std::string status80(uint32_t uin, uint32_t status, const std::string& description = "") {
    std::string s = le32(uin) + le32(status) + std::string(20, '\0');
    if (!description.empty()) s += description + std::string(1, '\0') + le32(1700000000);
    return s;
}
// One GG_NOTIFY_REPLY80 entry: as the status, with the description's length at 24.
std::string notifyEntry80(uint32_t uin, uint32_t status, const std::string& description = "") {
    return le32(uin) + le32(status) + std::string(16, '\0') +
           le32(static_cast<uint32_t>(description.size())) + description;
}
// GG_RECV_MSG80 with a plain text and the option blocks given (class 0x08 without, 0x04
// with them).
std::string recvMsg80(uint32_t sender, uint32_t seq, const std::string& cp1250,
                      const std::string& blocks = "") {
    const std::string html = "<span>x</span>" + std::string(1, '\0');
    const uint32_t plain = 24 + static_cast<uint32_t>(html.size());
    const uint32_t options = plain + static_cast<uint32_t>(cp1250.size()) + 1;
    return le32(sender) + le32(seq) + le32(1700000000) + le32(blocks.empty() ? 8 : 4) +
           le32(plain) + le32(options) + html + cp1250 + std::string(1, '\0') + blocks;
}

// Ala watches Bartek (away, "Kawa"). Each case sends her what a server may send unasked;
// then she must still be logged in, every row as it should be, and a message relayed after
// it shown; or, where the packet is fatal to a session, be offline with her contacts shown
// offline, and log in again when asked.
TEST_F(LiteralServerTest, WhatAServerMaySendUnasked) {
    auto bartek = online(kBartek, ST_AWAY, "Kawa");
    struct Case {
        const char* name;
        std::function<void(Copy& ala)> send;
        uint32_t bartekStatus = ST_AWAY;  // his row afterwards
        std::string bartekText = "Kawa";
        bool ends = false;
    };
    const auto unasked = [&](uint32_t type, const std::string& body, size_t piece = 0) {
        ASSERT_TRUE(server_.inject(kAla, type, body, piece, piece ? 1 : 0));
    };
    const auto stranger = [](Copy& ala, const char* uid) {
        return eventually(*ala.host, [&] { return ala.rowOf(uid) > 0; });
    };
    const Case cases[] = {
        {"the status of a number not on the list",
         [&](Copy& ala) {
             const int32_t rows = ala.host->contactCount();
             unasked(lit::kStatus80, status80(4099, 0x02));
             ASSERT_TRUE(stranger(ala, "4099"));
             const int32_t row = ala.rowOf("4099");
             // The row is made first, its status set right after.
             EXPECT_TRUE(eventually(
                 *ala.host, [&] { return ala.host->contact(row)->status == ST_NOT_IN_LIST; }));
             EXPECT_EQ(ala.host->contact(row)->cells.at(8).text, "");
             unasked(lit::kStatus80, status80(4099, 0x05, "Kim jestem?"));
             EXPECT_TRUE(
                 eventually(*ala.host, [&] { return ala.host->contact(row)->status == ST_AWAY; }));
             EXPECT_EQ(ala.host->contact(row)->statusText, "Kim jestem?");
             EXPECT_EQ(ala.host->contactCount(), rows + 1) << "one row, made once";
         }},
        {"a second notify reply, with a number never asked for",
         [&](Copy& ala) {
             unasked(lit::kNotifyReply80,
                     notifyEntry80(kBartek, 0x04, "Nowy opis") + notifyEntry80(4098, 0x02));
             ASSERT_TRUE(stranger(ala, "4098"));
             const int32_t row = ala.rowOf("4098");
             EXPECT_TRUE(eventually(
                 *ala.host, [&] { return ala.host->contact(row)->status == ST_NOT_IN_LIST; }));
         },
         ST_ONLINE, "Nowy opis"},
        {"a notify reply announcing more description than it holds",
         [&](Copy& ala) {
             std::string reply = notifyEntry80(kBartek, 0x05, "abcd");
             reply.replace(24, 4, le32(0xFFFFFFF0));  // past the end, on any word size
             reply += notifyEntry80(4097, 0x02);      // not read: the list stops there
             const size_t from = ala.host->logSize();
             unasked(lit::kNotifyReply80, reply);
             EXPECT_TRUE(ala.host->waitFor("HM_CONTACTS_REFRESH", "", 5000, from).has_value());
             EXPECT_EQ(ala.rowOf("4097"), -1);
         },
         ST_AWAY, ""},
        {"an acknowledgement of a sequence number never used",
         [&](Copy& ala) {
             server_.setAcks(false);
             const size_t had = server_.framesOf(lit::kSendMsg80).size();
             ASSERT_EQ(ala.send(kBartek, "raz"), 2);
             ASSERT_TRUE(
                 server_.waitUntil([&] { return server_.framesOf(lit::kSendMsg80).size() > had; }));
             const std::string seq = server_.framesOf(lit::kSendMsg80).back().body.substr(4, 4);
             server_.setAcks(true);
             ASSERT_EQ(ala.unacknowledged(), 1u);
             uint32_t other = 0;
             for (int i = 3; i >= 0; --i) other = other << 8 | static_cast<unsigned char>(seq[i]);
             unasked(lit::kMsgAck, le32(2) + le32(kBartek) + le32(other + 1));
             unasked(lit::kMsgAck, le32(2) + le32(kCelina) + le32(0));
             unasked(lit::kRecvMsg80, recvMsg80(kBartek, 7, "po potwierdzeniach"));
             ASSERT_TRUE(eventually(*ala.host, [&] { return !ala.received().empty(); }));
             EXPECT_EQ(ala.unacknowledged(), 1u) << "still waits for its own";
             unasked(lit::kMsgAck, le32(2) + le32(kBartek) + seq);
             EXPECT_TRUE(eventually(*ala.host, [&] { return ala.unacknowledged() == 0; }));
         }},
        {"acknowledgements while a picture waits to be asked for",
         [&](Copy& ala) {
             const std::string path = ala.host->rootFolder() + "/czeka.png";
             {
                 std::ofstream out(path, std::ios::binary);
                 out << std::string(100, 'q');
             }
             const size_t had = server_.framesOf(lit::kSendMsg80).size();
             // To a number nobody uses: no one asks for it.
             ala.host->submit(ala.copy, sendRequest(ChatMessage::TYPE_IMAGE, "4099", path.c_str()));
             ASSERT_TRUE(eventually(*ala.host, [&] {
                 return server_.framesOf(lit::kSendMsg80).size() > had;
             })) << "the picture's message";
             // Image requests travel with sequence number 0; nothing was replied yet.
             for (uint32_t seq : {0u, 1u, 0x01740000u})
                 unasked(lit::kMsgAck, le32(2) + le32(4099) + le32(seq));
         }},
        {"a disconnect warning without a second login",
         [&](Copy& ala) {
             const size_t from = ala.host->logSize();
             unasked(lit::kDisconnecting, "");
             EXPECT_TRUE(
                 eventually(*ala.host, [&] { return !ala.texts("HM_NOTIFY", from).empty(); }));
             EXPECT_EQ(ala.texts("HM_NOTIFY", from),
                       std::vector<std::string>{"Zostałeś rozłączony przez serwer"});
         }},
        {"packets of types it does not know or does not use",
         [&](Copy&) {
             unasked(0x99, std::string(100, 'x'));
             unasked(0x00, "");
             unasked(0x40, std::string(65535, '\x37'));  // the largest body there may be
             unasked(0x27, "<event/>");
             // The older presence forms, about Bartek: released without effect.
             unasked(0x02, le32(kBartek) + le32(0x02));
             unasked(0x0c, le32(kBartek) + le32(0x02) + std::string(12, '\0'));
             unasked(0x0f, le32(kBartek) + std::string(1, '\x02') + std::string(9, '\0'));
             unasked(0x24, std::string(20, '\0'));
             unasked(0x99, "");
         }},
        {"a status outside the mapping",
         [&](Copy& ala) {
             const size_t from = ala.host->logSize();
             unasked(lit::kStatus80, status80(kBartek, 0x99));
             EXPECT_TRUE(eventually(*ala.host, [&] {
                 return !ala.texts("HM_LOG", from).empty() &&
                        ala.texts("HM_LOG", from).back() == "Invalid status code: 0x99";
             }));
         },
         ST_OFFLINE, ""},
        {"a message with sequence number and class 0",
         [&](Copy& ala) {
             std::string bait = recvMsg80(kBartek, 0, "przyneta");
             bait.replace(12, 4, le32(0));
             unasked(lit::kRecvMsg80, bait);
             unasked(lit::kRecvMsg80, recvMsg80(kBartek, 5, "po przynecie"));
             ASSERT_TRUE(eventually(*ala.host, [&] { return !ala.received().empty(); }));
             EXPECT_EQ(ala.received().front().body, "po przynecie");
         }},
        {"a contact list nobody asked for",
         [&](Copy& ala) {
             const size_t from = ala.host->logSize();
             const int32_t rows = ala.host->contactCount();
             unasked(lit::kUserlistReply80, std::string(1, '\x06') + "\x78\x9c nie lista");
             unasked(lit::kRecvMsg80, recvMsg80(kBartek, 5, "po liscie"));
             ASSERT_TRUE(eventually(*ala.host, [&] { return !ala.received().empty(); }));
             EXPECT_TRUE(ala.texts("HM_SHOW_INFO", from).empty());
             EXPECT_EQ(ala.host->contactCount(), rows);
         }},
        {"picture chunks nobody asked for",
         [&](Copy& ala) {
             const size_t from = ala.host->logSize();
             // A first chunk with its name and all 40 bytes, and the answer that the
             // sender does not have a picture.
             unasked(lit::kRecvMsg80, recvMsg80(kBartek, 0x1000, "",
                                                "\x05" + le32(40) + le32(0x1234ABCD) + "obcy.png" +
                                                    std::string(1, '\0') + std::string(40, 'p')));
             unasked(lit::kRecvMsg80, recvMsg80(kBartek, 0x1001, "", "\x06" + le32(40) + le32(7)));
             unasked(lit::kRecvMsg80, recvMsg80(kBartek, 5, "po obrazkach"));
             ASSERT_TRUE(eventually(*ala.host, [&] { return !ala.received().empty(); }));
             EXPECT_EQ(ala.received().front().body, "po obrazkach");
             EXPECT_TRUE(ala.texts("HM_SHOW_INFO", from).empty());
             const std::string cache = ala.host->profileFolder() + "/imgcache";
             std::error_code error;
             EXPECT_TRUE(!std::filesystem::exists(cache, error) ||
                         std::filesystem::is_empty(cache, error))
                 << "nothing cached";
         }},
        {"transfer packets about no transfer",
         [&](Copy& ala) {
             const size_t from = ala.host->logSize();
             const std::string id = le32(0x55) + le32(0x66);
             unasked(0x21, le32(kBartek) + id + le32(0) + le32(0));                // accepted
             unasked(0x23, le32(4) + id);                                          // an id
             unasked(0x1f, le32(kBartek) + le32(1) + id + std::string(64, '\0'));  // where
             unasked(0x22, le32(kBartek) + id + le32(2));                          // refused
             unasked(0x24, std::string(20, '\0'));                                 // sync
             unasked(lit::kRecvMsg80, recvMsg80(kBartek, 5, "po przesylkach"));
             ASSERT_TRUE(eventually(*ala.host, [&] { return !ala.received().empty(); }));
             EXPECT_TRUE(ala.texts("HM_NOTIFY", from).empty());
         }},
        {"frames in pieces of one and three bytes",
         [&](Copy& ala) {
             unasked(lit::kStatus80, status80(kBartek, 0x18, "Pogadajmy"), 1);
             unasked(lit::kRecvMsg80, recvMsg80(kBartek, 9, toHost("w kawałkach, ąę")), 3);
             ASSERT_TRUE(eventually(*ala.host, [&] { return !ala.received().empty(); }));
             EXPECT_EQ(ala.received().back().body, toHost("w kawałkach, ąę"));
         },
         ST_CHAT, "Pogadajmy"},
        {"an old-form notify reply shorter than one entry",
         [&](Copy&) { unasked(0x0c, std::string(10, '\0')); }, ST_OFFLINE, "", true},
        {"a header announcing more than 65535 bytes",
         [&](Copy&) { ASSERT_TRUE(server_.inject(kAla, lit::kRecvMsg80, "", 0, 0, 65536)); },
         ST_OFFLINE, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t row = -1;
        auto ala = online(kAla, ST_ONLINE, nullptr, [&](Copy& a) {
            a.host->setConfigInt(slotNumber(0, col::IMAGES_ON), 1);
            row = a.host->addContact(std::to_string(kBartek), NET_GG, "Bartek");
        });
        ASSERT_TRUE(
            eventually(*ala->host, [&] { return ala->host->contact(row)->status == ST_AWAY; }));
        c.send(*ala);
        const auto bartekShown = [&] {
            const auto b = ala->host->contact(row);
            return b->status == c.bartekStatus && b->statusText == toHost(c.bartekText);
        };
        if (c.ends) {
            EXPECT_TRUE(ala->waitConnected(false));
            EXPECT_TRUE(server_.waitUntil([&] { return !server_.online(kAla); }));
            EXPECT_EQ(ala->host->ownStatus(), ST_OFFLINE);
            EXPECT_TRUE(eventually(*ala->host, bartekShown));
            ala->setStatus(ST_ONLINE);
            EXPECT_TRUE(ala->waitConnected());
            EXPECT_TRUE(
                eventually(*ala->host, [&] { return ala->host->contact(row)->status == ST_AWAY; }));
        } else {
            const std::string marker = toHost("Nadal tu jestem");
            ASSERT_TRUE(server_.inject(kAla, lit::kRecvMsg80, recvMsg80(kBartek, 11, marker)));
            EXPECT_TRUE(eventually(*ala->host, [&] {
                const auto r = ala->received();
                return !r.empty() && r.back().body == marker;
            }));
            EXPECT_TRUE(ala->connected());
            EXPECT_TRUE(server_.online(kAla));
            EXPECT_TRUE(bartekShown())
                << ala->host->contact(row)->status << " " << ala->host->contact(row)->statusText;
            for (const QueuedMessage& q : ala->received())
                EXPECT_NE(q.type, 2u) << "a warning: " << q.body;
        }
        ala->setStatus(ST_OFFLINE);
        ASSERT_TRUE(ala->waitConnected(false));
        ASSERT_TRUE(server_.waitUntil([&] { return !server_.online(kAla); }));
    }
}

}  // namespace
}  // namespace plover::test
