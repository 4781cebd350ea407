// The contact list and the avatars end to end: plug-in copies in simulated hosts, logged in
// to the simulated network, with the simulated avatar service as the API host. One host
// stores its list on the server, a second host of the same account with no contacts
// fetches it, and both download their contacts' avatars.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "avatars/avatar_manager.h"
#include "contacts/list_codec.h"
#include "host/columns.h"
#include "host/ui_ids.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "plugin/module.h"
#include "protocol/packets.h"
#include "protocol/protocol.h"
#include "session/connection.h"
#include "sim/host/sim_host.h"
#include "sim/network/connected.h"
#include "sim/network/http_service.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"

namespace {

using plover::sim::LogEntry;
using plover::sim::SimHost;

constexpr uint32_t kAccount = 3003;

// Polls `done` for at most timeoutMs of real time, running the host's queued work.
bool eventually(SimHost& host, const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        host.pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
constexpr char kPassword[] = "haslo";

// One copy of the plug-in in a simulated host of its own.
struct Copy {
    std::unique_ptr<SimHost> host = std::make_unique<SimHost>();
    std::unique_ptr<Module> module;
    size_t copy = 0;

    Copy() {
        module = std::make_unique<Module>(composeFeatures);
        Module* m = module.get();
        copy = host->addInstance([m](HostMessage* message) { return m->handle(message); });
        host->setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(kAccount));
        host->setConfigText(slotNumber(0, col::PASS), kPassword);
    }
    ~Copy() {
        host.reset();  // HM_END, HM_DEINIT
        module.reset();
    }
    void action(uint32_t n, uint32_t code = ActionNotice::CODE_USED, uint32_t contact = 0) {
        host->action(copy, slotNumber(0, n), code, contact);
    }
    // Waits for HM_SHOW_INFO with exactly this text, from log position `from` on.
    bool shows(const std::string& text, size_t from, int timeoutMs = 10000) {
        return host
            ->waitFor(
                [&](const LogEntry& e) {
                    return e.name == "HM_SHOW_INFO" && e.text("text") == text;
                },
                timeoutMs, from)
            .has_value();
    }
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& e : host->log()) {
            if (e.name == "HM_SHOW_INFO") out.push_back(e.text("text"));
        }
        return out;
    }
    std::string text(int32_t row, uint32_t column) const {
        const auto c = host->contact(row);
        if (!c) return "<no row>";
        const auto cell = c->cells.find(column);
        return cell == c->cells.end() ? "" : cell->second.text;
    }
    int32_t number(int32_t row, uint32_t column) const {
        const auto c = host->contact(row);
        if (!c) return -1;
        const auto cell = c->cells.find(column);
        return cell == c->cells.end() ? 0 : cell->second.number;
    }
    void goOnline() {
        host->call(copy, HM_SET_STATUS, ST_ONLINE, 0);
        ASSERT_TRUE(eventually(*host, [&] {
            const auto connection = module->connection();
            return connection && connection->connected();
        }));
    }
    void goOffline() { host->call(copy, HM_SET_STATUS, ST_OFFLINE, 0); }
};

std::string readFile(const std::string& path) {
    std::ifstream in(plover::platform::nativePath(path), std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ListsEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        ASSERT_TRUE(login_.start());
        ASSERT_TRUE(hub_.start());
        ASSERT_TRUE(avatars_.start());
        login_.addAccount(kAccount, kPassword);
        hub_.setServer("127.0.0.1", login_.port());
        gg_hub_host = "127.0.0.1";
        gg_hub_port = hub_.port();
        // The copies take the avatar service from the environment when they are composed.
        ASSERT_TRUE(plover::platform::setEnvironment("PLOVER_AVATAR_API", avatars_.apiHost()));
        avatars_.setImage("/img/100.png", "picture of 100");
        avatars_.setImage("/img/101.jpg", "picture of 101");
        avatars_.setAvatar(100, avatars_.url("/img/100.png"));
        avatars_.setAvatar(101, avatars_.url("/redirect?to=/img/101.jpg"));
        avatars_.setAvatar(102, avatars_.url("/avatar-empty.gif"));
    }
    void TearDown() override {
        plover::platform::setEnvironment("PLOVER_AVATAR_API", "");
        avatars_.stop();
        hub_.stop();
        login_.stop();
        gg_settings_reset();
    }

    plover::sim::LoginServer login_;
    plover::sim::ConnectedState net_{login_};
    plover::sim::HubServer hub_;
    plover::sim::AvatarService avatars_;
};

TEST_F(ListsEndToEnd, ListTravelsToAnotherHostAndBothFetchAvatars) {
    // Columns the list carries, compared row by row on the other side.
    const std::vector<uint32_t> texts = {0, 6, 7, 8, 9, 10, 11, 13, 21, 36, 38};
    const std::vector<uint32_t> numbers = {19, 20};
    Copy a;
    a.host->setConfigText(17, "\nZnajomi\n");
    struct Row {
        const char* uid;
        const char* display;
        const char* first;
        const char* group;
    } rows[] = {
        {"100", "Ala", "Alicja", "Znajomi"}, {"101", "Bartek", "", ""}, {"102", "Celina", "", ""}};
    for (const auto& r : rows) {
        const int32_t row = a.host->addContact(r.uid, 10);
        // A real host's text columns start empty (the simulated one reads 0 otherwise).
        for (uint32_t column : texts) {
            if (column != 0) a.host->setContactText(row, column, "");
        }
        a.host->setContactText(row, 26, "");
        a.host->setContactText(row, 8, r.display);
        a.host->setContactText(row, 6, r.first);
        a.host->setContactText(row, 11, std::string(r.uid) + "@poczta.example");
        a.host->setContactText(row, 13, toHost("Łódź"));
        a.host->setContactText(row, 21, r.group);
        a.host->setContactInt(row, 19, 0x7BC0C1F);
        a.host->setContactInt(row, 20, 2);
    }
    a.host->addContact("555", 3, "Inna sieć");  // another network's contact stays home
    a.host->start(a.copy);
    a.goOnline();

    size_t from = a.host->logSize();
    a.action(act::EXPORT_SERVER);
    ASSERT_TRUE(a.shows("Kontakty wyeksportowano", from));
    ASSERT_TRUE(eventually(*a.host, [&] { return !net_.userlistOf(kAccount).empty(); }));

    // A notice that the menu is about to be shown (code 10) runs no list action: nothing
    // is sent for it, so the one fetch that follows is the only request the server sees.
    const std::string stored = net_.userlistOf(kAccount);
    const auto listRequests = [&] {
        size_t n = 0;
        for (const auto& f : login_.frames()) n += f.type == GG_USERLIST_REQUEST80;
        return n;
    };
    const size_t requestsBefore = listRequests();
    from = a.host->logSize();
    for (uint32_t n : {act::EXPORT_SERVER, act::IMPORT_SERVER, act::DELETE_SERVER_LIST}) {
        a.action(n, ActionNotice::CODE_SHOWING);
    }
    a.action(act::IMPORT_SERVER);
    ASSERT_TRUE(a.shows("Kontakty zaimportowano", from));
    std::vector<std::string> shownSince;
    for (const auto& e : a.host->logFrom(from)) {
        if (e.name == "HM_SHOW_INFO") shownSince.push_back(e.text("text"));
    }
    EXPECT_EQ(shownSince, std::vector<std::string>{"Kontakty zaimportowano"});
    EXPECT_EQ(listRequests(), requestsBefore + 1);
    EXPECT_EQ(net_.userlistOf(kAccount), stored);

    from = a.host->logSize();
    a.action(act::AVATARS);
    ASSERT_TRUE(a.shows("Avatary zostały pobrane do katalogu Tessera/avatars/.", from));
    a.goOffline();

    Copy b;
    b.host->start(b.copy);
    b.goOnline();
    from = b.host->logSize();
    b.action(act::IMPORT_SERVER);
    ASSERT_TRUE(b.shows("Kontakty zaimportowano", from));
    ASSERT_EQ(b.host->contactCount(), 4);  // the user's own row and the three contacts
    // The imported contacts are watched by the running session at once, without a new
    // login: the server has them on the account's notify list.
    EXPECT_TRUE(eventually(*b.host, [&] {
        const auto watched = net_.notifyListOf(kAccount);
        return watched.count(100) && watched.count(101) && watched.count(102);
    }));
    for (int32_t row = 1; row <= 3; ++row) {
        for (uint32_t column : texts) {
            EXPECT_EQ(b.text(row, column), a.text(row, column))
                << "row " << row << " column " << column;
        }
        for (uint32_t column : numbers) {
            EXPECT_EQ(b.number(row, column), a.number(row, column))
                << "row " << row << " column " << column;
        }
    }

    // The contact menu shows "Aktualizuj avatar" for this network's contacts only.
    b.host->addContact("777", 3);
    from = b.host->logSize();
    b.action(act::AVATAR_UPDATE, ActionNotice::CODE_SHOWING, 1);
    b.action(act::AVATAR_UPDATE, ActionNotice::CODE_SHOWING, 4);
    std::vector<int64_t> kinds;
    for (const auto& e : b.host->logFrom(from)) {
        if (e.name == "HM_SET_ACTION") kinds.push_back(e.number("kind", -1));
    }
    EXPECT_EQ(kinds, (std::vector<int64_t>{0, 1}));

    from = b.host->logSize();
    b.action(act::AVATARS);
    ASSERT_TRUE(b.shows("Avatary zostały pobrane do katalogu Tessera/avatars/.", from));
    for (Copy* c : {&a, &b}) {
        const std::string first = c->text(1, contactcol::AVATAR);
        EXPECT_EQ(first.substr(first.size() - 23), "/avatars/gg_100_big.png");
        EXPECT_EQ(first.find('\\'), std::string::npos);
        EXPECT_EQ(readFile(first), "picture of 100");
        EXPECT_EQ(readFile(c->text(2, contactcol::AVATAR)), "picture of 101");
        EXPECT_EQ(c->text(3, contactcol::AVATAR), "");  // the placeholder is no avatar
    }
    EXPECT_NE(a.text(1, contactcol::AVATAR), b.text(1, contactcol::AVATAR));  // each host's folder

    // One contact's avatar, and the list deleted.
    from = b.host->logSize();
    b.action(act::AVATAR_UPDATE, ActionNotice::CODE_USED, 2);
    ASSERT_TRUE(b.shows(
        "Avatar (jeśli kontakt go posiada) został pobrany do katalogu Tessera/avatars/.", from));
    b.action(act::DELETE_SERVER_LIST);
    ASSERT_TRUE(b.shows("Listę usunięto", from));
    ASSERT_TRUE(eventually(*b.host, [&] { return net_.userlistOf(kAccount).size() == 9; }));
}

// A stored list longer than the protocol joins (16 MiB) is dropped, and the user who chose
// "Z serwera" is told so; the session goes on and the next fetch imports.
TEST_F(ListsEndToEnd, AListPastTheJoinCapIsToldToWhoFetchedIt) {
    std::string huge(GG_USERLIST_REPLY_MAX + 1000, '\0');
    uint32_t x = 1;
    for (char& ch : huge) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 24);
    }
    net_.setUserlist(kAccount, huge);
    net_.setUserlistPartSize(60000);
    Copy c;
    c.host->start(c.copy);
    c.goOnline();
    size_t from = c.host->logSize();
    c.action(act::IMPORT_SERVER);
    ASSERT_TRUE(c.shows(
        "Lista kontaktów na serwerze jest większa niż 16 MB: nie zaimportowano jej.", from, 30000));
    EXPECT_EQ(c.host->contactCount(), 1);

    const std::string list =
        "<ContactBook><Groups></Groups><Contacts><Contact><Guid>"
        "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9</Guid><GGNumber>42"
        "</GGNumber><ShowName>Ola</ShowName><Groups></Groups></Contact>"
        "</Contacts></ContactBook>";
    net_.setUserlist(kAccount, compressList(list.data(), list.size()));
    from = c.host->logSize();
    c.action(act::IMPORT_SERVER);
    ASSERT_TRUE(c.shows("Kontakty zaimportowano", from));
    EXPECT_EQ(c.text(1, 0), "42");
}

TEST_F(ListsEndToEnd, EndingTheCopyStopsADownloadOfAllAvatars) {
    avatars_.setAvatar(200, avatars_.url("/stall-body"));  // ends only after 20 s of silence
    Copy c;
    c.host->addContact("200");
    c.host->addContact("100");
    c.host->start(c.copy);
    c.action(act::AVATARS);  // no login needed
    ASSERT_TRUE(eventually(*c.host, [&] { return avatars_.requestsFor("/stall-body") == 1; }));
    const auto start = std::chrono::steady_clock::now();
    c.host->stop(c.copy);  // HM_END, then HM_DEINIT
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // Nothing more is asked after the end.
    const size_t asked = avatars_.requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(avatars_.requests().size(), asked);
    for (const auto& text : c.shown()) EXPECT_EQ(text.find("Avatar"), std::string::npos) << text;
}

}  // namespace
