// Three hosts, each with its own plug-in copy, on one simulated network: ordinary messages
// both ways, a conference that reaches both others on one conference row each, and a
// picture that lands in the receiver's image cache byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/columns.h"
#include "host/ui_ids.h"
#include "platform/files.h"
#include "plugin/module.h"
#include "protocol/protocol.h"
#include "session/connection.h"
#include "sim/host/sim_host.h"
#include "sim/network/connected.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"

namespace plover::test {
namespace {

using sim::QueuedMessage;

// Registered with the login server for each account and written to each copy's password cell, so
// both sides hold the same text.
constexpr char kPassword[] = "haslo";

struct Account {
    uint32_t uin;
    const char* name;
};
// The order matters: SetUp builds copies_ in it, so copies_[0] is 1001, and ala(), bob() and
// celina() index by that position.
constexpr Account kAccounts[] = {{1001, "Ala"}, {1002, "Bob"}, {1003, "Celina"}};

// One simulated host with its plug-in module. module is declared before host, so a Copy destroyed
// as a whole drops the host first, while the module its handler points to still exists.
struct Copy {
    std::unique_ptr<Module> module = std::make_unique<Module>();
    std::unique_ptr<sim::SimHost> host = std::make_unique<sim::SimHost>();
    size_t index = 0;
    std::map<uint32_t, int32_t> rows;  // the other accounts' contact rows

    // HM_SEND_MESSAGE as the host hands a composed message over.
    HostResult send(const std::string& to, const std::string& body) {
        // The request points into to and body, which outlive the call; the answer comes back as
        // the call's own result.
        ChatMessage m = sendRequest(ChatMessage::TYPE_CHAT, to.c_str(), body.c_str());
        return host->call(index, HM_SEND_MESSAGE, reinterpret_cast<HostParam>(&m));
    }
    // What the picture action does: a type-15 request queued with the host, which hands it
    // back to the plug-in as HM_SEND_MESSAGE.
    void queueImage(const std::string& to, const std::string& path) {
        ChatMessage m = sendRequest(ChatMessage::TYPE_IMAGE, to.c_str(), path.c_str());
        host->submit(index, m);
    }
    // Messages shown to the user (not send requests).
    std::vector<QueuedMessage> received() const {
        // The host's list also holds queued requests such as queueImage's, so the FLAG_SEND bit
        // sorts them out. The result is a fresh copy, and a later pump does not change it.
        std::vector<QueuedMessage> out;
        for (const QueuedMessage& m : host->messages()) {
            if (!(m.flags & ChatMessage::FLAG_SEND)) out.push_back(m);
        }
        return out;
    }
    int32_t rowOf(const std::string& uid) const {
        // Row 0 is passed over, and -1 means no match, so callers test for a result above 0.
        // Column 0 holds the uid; a row without that cell is skipped rather than read.
        for (int32_t row = 1; row < host->contactCount(); ++row) {
            auto c = host->contact(row);
            if (c && c->cells.count(0) && c->cells.at(0).text == uid) return row;
        }
        return -1;
    }
};

class ThreeHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        ASSERT_TRUE(login_.start());
        ASSERT_TRUE(hub_.start());
        for (const Account& a : kAccounts) login_.addAccount(a.uin, kPassword);
        hub_.setServer("127.0.0.1", login_.port());
        // These are globals, so the three modules share one hub. They are reset before and after
        // the test, which keeps the address from reaching another one.
        gg_hub_host = "127.0.0.1";
        gg_hub_port = hub_.port();
        for (const Account& me : kAccounts) {
            auto copy = std::make_unique<Copy>();
            // The handler keeps the Module's own address, not the Copy's, so moving the unique_ptr
            // into copies_ below leaves it valid.
            Module* module = copy->module.get();
            copy->index =
                copy->host->addInstance([module](HostMessage* m) { return module->handle(m); });
            // Each list holds the two other accounts: 1001 gets rows for 1002 (Bob) and 1003
            // (Celina), none for itself.
            for (const Account& other : kAccounts) {
                if (other.uin != me.uin) {
                    copy->rows[other.uin] =
                        copy->host->addContact(std::to_string(other.uin), NET_GG, other.name);
                }
            }
            // Each host runs a single copy, so its columns are those of slot 0. Login and password
            // are in place before the copy starts.
            copy->host->setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(me.uin));
            copy->host->setConfigText(slotNumber(0, col::PASS), kPassword);
            copy->host->start(copy->index);
            copy->host->setConfigInt(slotNumber(0, col::CONFERENCES_ON), 1);
            copy->host->setConfigInt(slotNumber(0, col::IMAGES_ON), 1);
            copies_.push_back(std::move(copy));
        }
        // Nobody goes online until all three hosts have been built and configured.
        for (size_t i = 0; i < copies_.size(); ++i) {
            copies_[i]->host->call(copies_[i]->index, HM_SET_STATUS, ST_ONLINE);
        }
        // Two views have to agree: the server must list the account as online, and the module must
        // itself report a connection. The second wait also pumps the hosts.
        for (const Account& a : kAccounts) ASSERT_TRUE(state_.waitOnline(a.uin, true, 5000));
        ASSERT_TRUE(eventually([&] {
            for (auto& c : copies_) {
                if (!c->module->connection() || !c->module->connection()->connected()) return false;
            }
            return true;
        }));
    }
    void TearDown() override {
        // The host goes before the module because its destructor may still send messages to the
        // handler. The servers stop after the last copy is gone.
        for (auto& c : copies_) {
            c->host.reset();
            c->module.reset();
        }
        hub_.stop();
        login_.stop();
        gg_settings_reset();
    }

    // Polls `done` in real time, pumping every host (at most timeoutMs).
    bool eventually(const std::function<bool()>& done, int timeoutMs = 5000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Pumping comes before the check, so done() sees what has just been delivered, and the
            // check comes before the deadline, so even a timeout of 0 gets one full round.
            for (auto& c : copies_) c->host->pump();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Copy& ala() { return *copies_[0]; }
    Copy& bob() { return *copies_[1]; }
    Copy& celina() { return *copies_[2]; }

    sim::LoginServer login_;
    // Built from login_, which therefore has to be declared above it.
    sim::ConnectedState state_{login_};
    sim::HubServer hub_;
    std::vector<std::unique_ptr<Copy>> copies_;
};

TEST_F(ThreeHosts, ChatConferenceAndPicture) {
    // Ordinary messages, both ways, with bold text.
    ASSERT_EQ(ala().send("1002", toHost("<b>Cześć</b> Bob")), 2);
    ASSERT_TRUE(eventually([&] { return bob().received().size() == 1; }));
    EXPECT_EQ(bob().received()[0].from, "1001");
    EXPECT_EQ(bob().received()[0].body, toHost("<b>Cześć</b> Bob"));
    ASSERT_EQ(bob().send("1001", "<b>Hej</b>, Ala"), 2);
    ASSERT_TRUE(eventually([&] { return ala().received().size() == 1; }));
    EXPECT_EQ(ala().received()[0].body, "<b>Hej</b>, Ala");

    // Colours, both ways: font tags become colour entries and come back as font tags.
    const std::string red = "<font color=\"#FF0000\">czerwony</font> i <b>gruby</b>";
    ASSERT_EQ(ala().send("1002", red), 2);
    ASSERT_TRUE(eventually([&] { return bob().received().size() == 2; }));
    EXPECT_EQ(bob().received()[1].body, red);
    const std::string blue = "<font color=\"#0000FF\">niebieski</font>";
    ASSERT_EQ(bob().send("1001", blue), 2);
    ASSERT_TRUE(eventually([&] { return ala().received().size() == 2; }));
    EXPECT_EQ(ala().received()[1].body, blue);

    // Ala starts a conference with the two others and writes to it.
    ala().host->setSelection({ala().rows[1003], ala().rows[1002]});
    ala().host->action(ala().index, slotNumber(0, act::START_CONFERENCE), ActionNotice::CODE_USED,
                       ActionNotice::CONTACT_SELECTION, 30);
    ASSERT_GT(ala().rowOf("1002;1003;"), 0);
    ASSERT_EQ(ala().send("1002;1003;", "<b>Narada</b> o 18"), 2);
    for (Copy* c : {&bob(), &celina()}) {
        const std::string members = c == &bob() ? "1001;1003;" : "1001;1002;";
        // The row is made before the message reaches it: wait for what the window shows.
        ASSERT_TRUE(eventually([&] {
            const int32_t row = c->rowOf(members);
            const auto window = row > 0 ? c->host->messageWindow(row) : std::nullopt;
            return window && !window->shown.empty();
        })) << members;
        const int32_t row = c->rowOf(members);
        const auto window = c->host->messageWindow(row);
        ASSERT_TRUE(window) << members;
        ASSERT_EQ(window->shown.size(), 1u) << members;
        EXPECT_EQ(window->shown[0].body, "[Ala] <b>Narada</b> o 18") << "bold shows as bold";
        EXPECT_EQ(c->host->contact(row)->status, 0x2100u);
    }

    // Bob answers in his conference window: the answer reaches both others on their rows.
    ASSERT_EQ(bob().send("1001;1003;", toHost("<i>Będę</i>")), 2);
    for (Copy* c : {&ala(), &celina()}) {
        const std::string members = c == &ala() ? "1002;1003;" : "1001;1002;";
        ASSERT_TRUE(eventually([&] {
            const int32_t row = c->rowOf(members);
            const auto window = row > 0 ? c->host->messageWindow(row) : std::nullopt;
            return window && window->shown.size() == (c == &ala() ? 1u : 2u);
        })) << members;
        EXPECT_EQ(c->host->messageWindow(c->rowOf(members))->shown.back().body,
                  toHost("[Bob] <i>Będę</i>"));
    }

    // A picture from Ala to Bob, queued as the host queues it.
    std::string bytes(6000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 5);
    const std::string path = ala().host->rootFolder() + "/zdjecie.png";
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    ala().queueImage("1002", path);
    // Cached under its name with its CRC-32 and size.
    char name[40];
    std::snprintf(name, sizeof name, "zdjecie_%.8x%.8x.png",
                  gg_crc32(0, bytes.data(), bytes.size()), static_cast<unsigned>(bytes.size()));
    const std::string cached = bob().host->rootFolder() + "/profiles/default/imgcache/" + name;
    ASSERT_TRUE(eventually([&] { return platform::fileExists(cached); }));
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(cached, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {}) == bytes;
    })) << "the cached bytes are the sent file's";
    ASSERT_TRUE(eventually([&] {
        for (const QueuedMessage& m : ala().received()) {
            if (m.body == toHost("Obrazek wysłany poprawnie")) return true;
        }
        return false;
    }));
    std::vector<QueuedMessage> requests;
    for (const QueuedMessage& m : ala().host->messages()) {
        if (m.type == ChatMessage::TYPE_IMAGE) requests.push_back(m);
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].sendResult, 2) << "the queued request was handed back and answered";

    // A picture into the conference, as its window's button queues it: every member gets
    // it. Each shows the picture it stored; its bytes are the sent file's.
    std::string plan(3000, '\0');
    for (size_t i = 0; i < plan.size(); ++i) plan[i] = static_cast<char>(i * 11 + 3);
    const std::string planPath = ala().host->rootFolder() + "/plan.png";
    {
        std::ofstream out(planPath, std::ios::binary);
        out << plan;
    }
    ala().queueImage("1002;1003;", planPath);
    for (Copy* c : {&bob(), &celina()}) {
        std::string shown;
        ASSERT_TRUE(eventually([&] {
            for (const QueuedMessage& m : c->received()) {
                if (m.body.starts_with("<img src=\"") &&
                    m.body.find("plan.png") != std::string::npos) {
                    shown = m.body.substr(10, m.body.find('"', 10) - 10);
                    return true;
                }
            }
            return false;
        })) << c->index;
        std::ifstream in(platform::nativePath(shown), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), plan) << shown;
    }
}

}  // namespace
}  // namespace plover::test
