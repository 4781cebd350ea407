// What the plug-in registers with the host: its slot and columns, icons and actions, and
// the warnings about plug-ins it supersedes.
#include <gtest/gtest.h>

#include <memory>

#include "host/columns.h"
#include "plugin/module.h"
#include "plugin/ui_definition.h"
#include "host/ui_ids.h"
#include "sim/host/sim_host.h"

using plover::sim::LogEntry;
using plover::sim::SimHost;

namespace {

class RegistrationTest : public ::testing::Test {
  protected:
    std::vector<std::unique_ptr<Module>> modules;
    SimHost host;

    size_t addCopy() {
        modules.push_back(std::make_unique<Module>());
        Module* m = modules.back().get();
        return host.addInstance([m](HostMessage* message) { return m->handle(message); });
    }
    std::vector<LogEntry> sent(const std::string& name, size_t copy) const {
        std::vector<LogEntry> out;
        for (const LogEntry& e : host.log()) {
            if (e.direction == LogEntry::Direction::ToHost && e.name == name && e.copy == copy) {
                out.push_back(e);
            }
        }
        return out;
    }
};

}  // namespace

TEST_F(RegistrationTest, TwoCopiesTakeSlotsZeroAndOneWithTheirColumns) {
    struct Expected {
        uint32_t n;
        const char* name;
        int64_t typeWord;
        std::variant<int64_t, const char*> def;  // text default, or the integer
    };
    const Expected columns[] = {
        {1, "login", 0, 0},
        {2, "pass", 0x1401, ""},
        {3, "status", 0, 64},
        {37, "startStatus", 0, 0},
        {4, "description", 0x1001, ""},
        {5, "friendsOnly", 0, 0},
        {31, "imagesOn", 0, 1},
        {32, "filesOn", 0, 1},
        {33, "conferencesOn", 0, 1},
        {34, "dccIp", 1, nullptr},
        {35, "dccStartPort", 0, 1550},
        {36, "unknownPeopleOn", 0, 1},
        {38, "server", 0x1001, ""},
        {39, "dontConnectsIfServerDisconnects", 0, 1},
    };
    size_t first = addCopy();
    size_t second = addCopy();
    host.start(first);
    host.start(second);
    EXPECT_EQ(modules[0]->host().slot(), 0u);
    EXPECT_EQ(modules[1]->host().slot(), 1u);

    for (size_t copy : {first, second}) {
        auto defined = sent("HM_ADD_COLUMN", copy);
        // The second copy finds "tandem/avatar" defined by the first and leaves it alone.
        ASSERT_EQ(defined.size(), copy == first ? 15u : 14u);
        for (size_t i = 0; i < std::size(columns); ++i) {
            const Expected& c = columns[i];
            const LogEntry& e = defined[i];
            const uint32_t base = copy == first ? 1944000 : 1945000;
            EXPECT_EQ(e.number("column"), base + c.n) << c.name;
            EXPECT_EQ(e.text("name"), "GG/slot" + std::to_string(copy) + "/" + c.name);
            EXPECT_EQ(e.number("table"), 0);
            EXPECT_EQ(e.number("typeWord"), c.typeWord) << c.name;
            if (std::holds_alternative<int64_t>(c.def)) {
                EXPECT_EQ(e.number("default", -1), std::get<int64_t>(c.def)) << c.name;
            } else if (std::get<const char*>(c.def)) {
                EXPECT_EQ(e.text("default"), std::get<const char*>(c.def)) << c.name;
                EXPECT_TRUE(e.field("default").has_value()) << c.name;
            } else {
                EXPECT_FALSE(e.field("default").has_value()) << c.name;  // no default
            }
        }
        EXPECT_EQ(host.columnByName("GG/slot" + std::to_string(copy) + "/login"),
                  (copy == first ? 1944001u : 1945001u));
    }
    const LogEntry avatar = sent("HM_ADD_COLUMN", first).back();
    EXPECT_EQ(avatar.number("table"), 1);
    EXPECT_EQ(avatar.number("column"), 780019);
    EXPECT_EQ(avatar.number("typeWord"), 1);
    EXPECT_EQ(avatar.text("name"), "tandem/avatar");
    // Defaults are the values read until the user changes them.
    EXPECT_EQ(host.config(1944035)->number, 1550);
    EXPECT_EQ(host.config(1945033)->number, 1);
}

TEST_F(RegistrationTest, AvatarColumnIsLeftToTheFirstPluginThatDefinedIt) {
    host.defineColumn(TABLE_CONTACTS, contactcol::AVATAR, "tandem/avatar", true);
    size_t copy = addCopy();
    host.start(copy);
    for (const LogEntry& e : sent("HM_ADD_COLUMN", copy)) EXPECT_EQ(e.number("table"), 0);
}

TEST_F(RegistrationTest, IconsComeFirstThenTheActionsInOrder) {
    size_t copy = addCopy();
    host.start(copy);
    size_t lastIcon = 0, firstAction = SIZE_MAX;
    for (const LogEntry& e : host.log()) {
        if (e.direction != LogEntry::Direction::ToHost) continue;
        if (e.name == "HM_ADD_ICON") lastIcon = e.sequence;
        if (e.name == "HM_ADD_ACTION" && firstAction == SIZE_MAX) firstAction = e.sequence;
    }
    EXPECT_LT(lastIcon, firstAction);
    const std::vector<std::pair<uint32_t, uint32_t>> icons = {
        {0x20A00000, 110}, {0x40A00400, 110}, {0x40A00000, 109}, {0x40A00410, 108},
        {0x40A00420, 107}, {0x40A00220, 114}, {0x40A00430, 115}, {0x40A00F10, 106},
        {0x40A20000, 120}, {0x40A00010, 112}, {0x50A00070, 117}, {0x50A000F0, 116},
        {0x21400000, 120}, {0x41400400, 120}, {0x41400000, 119}, {0x51400010, 118},
        {1944001, 127},    {1944002, 128},
    };
    EXPECT_EQ(host.icons(), icons);

    auto actions = sent("HM_ADD_ACTION", copy);
    ASSERT_EQ(actions.size(), 10u + 34u + 10u + 9u);
    // The status menu, in order.
    const std::vector<std::tuple<uint32_t, uint32_t, uint32_t, std::string>> statusMenu = {
        {1944001, 50, 16, "GG"},
        {1944028, 1944001, 0, "Transfery"},
        {1944015, 1944001, 0, "Opis"},
        {0, 1944001, 0x10000, ""},
        {1944009, 1944001, 0, "PoGGadaj ze mną"},
        {1944010, 1944001, 0, "Dostępny"},
        {1944011, 1944001, 0, "Zaraz wracam"},
        {1944012, 1944001, 0, "Nie przeszkadzać"},
        {1944013, 1944001, 0, "Ukryty"},
        {1944014, 1944001, 0, "Niedostępny"},
    };
    for (size_t i = 0; i < statusMenu.size(); ++i) {
        auto [number, parent, kind, text] = statusMenu[i];
        EXPECT_EQ(actions[i].number("number"), number) << i;
        EXPECT_EQ(actions[i].number("parent"), parent) << i;
        EXPECT_EQ(actions[i].number("kind"), kind) << i;
        EXPECT_EQ(actions[i].text("text"), text) << i;
        EXPECT_EQ(actions[i].number("mask"), 863);
        EXPECT_EQ(actions[i].number("size"), int64_t(sizeof(ActionRecord)));
    }
    EXPECT_EQ(actions[0].number("icon"), 0x40A00000);

    // Edit fields: the longer record, the edit number, a tooltip, the column they edit.
    const LogEntry& password = actions[10 + 6];
    EXPECT_EQ(password.number("number"), 0x11000000);
    EXPECT_EQ(password.number("size"), int64_t(sizeof(ActionEditRecord)));
    EXPECT_EQ(password.number("kind"), 0x80D0000);
    EXPECT_EQ(password.number("icon"), 1944002);
    EXPECT_EQ(password.number("width"), 110);
    EXPECT_EQ(password.number("parameter"), 21);
    EXPECT_EQ(password.text("text"), "\x1Atip=Hasło do Twojego numeru");
    const LogEntry& login = actions[10 + 4];
    EXPECT_EQ(login.number("parameter"), 0);
    EXPECT_EQ(login.number("icon"), 1944001);
    // A check box shows its column; the drop-down list carries the start-status items.
    const LogEntry& friendsOnly = actions[10 + 9];
    EXPECT_EQ(friendsOnly.number("kind"), 0x60000);
    EXPECT_EQ(friendsOnly.number("icon"), 1944005);
    const LogEntry& startList = actions[10 + 16];
    EXPECT_EQ(startList.number("kind"), 0x165000);
    EXPECT_EQ(startList.number("icon"), 1944037);
    EXPECT_EQ(startList.number("width"), 150);
    EXPECT_EQ(startList.text("text").rfind("Ostatni\x03"
                                           "116\nPoGGadaj ze mną\x03",
                                           0),
              0u);
    EXPECT_NE(startList.text("text").find("\x04\x1AtipRich=Status ustawiany na starcie"),
              std::string::npos);
    // The files page closes with a frame end under the options page.
    EXPECT_EQ(actions[10 + 33].number("kind"), 0x100000);
    EXPECT_EQ(actions[10 + 33].number("parent"), 1944002);
    // Main menu, then the message-window and contact-menu entries of slot 0.
    EXPECT_EQ(actions[44].number("number"), 1944005);
    EXPECT_EQ(actions[44].number("parent"), 12);
    EXPECT_EQ(actions[54].number("number"), 1944006);
    EXPECT_EQ(actions[54].number("parent"), 200);
    EXPECT_EQ(actions[62].text("text"), "Ukryj status przed nim");
    EXPECT_EQ(actions[62].number("parent"), 30);
}

TEST_F(RegistrationTest, SecondCopyRegistersItsOwnNumbersAndNoWindowEntries) {
    size_t first = addCopy();
    size_t second = addCopy();
    host.start(first);
    host.start(second);
    auto actions = sent("HM_ADD_ACTION", second);
    ASSERT_EQ(actions.size(), 10u + 34u + 10u);
    for (const LogEntry& e : actions) {
        int64_t number = e.number("number");
        EXPECT_TRUE(number == 0 || number == 0x11000000 || (number > 1945000 && number < 1946000))
            << number;
        EXPECT_NE(e.number("parent"), 200);
        EXPECT_NE(e.number("parent"), 30);
    }
    EXPECT_EQ(actions[0].number("number"), 1945001);
    EXPECT_EQ(actions[10 + 4].number("icon"), 1945001);  // the login field of slot 1
    // Icon ids are fixed numbers, the same in every slot.
    EXPECT_EQ(host.icons().size(), 36u);
    EXPECT_EQ(host.icons().back().first, 1944002u);
}

TEST_F(RegistrationTest, SupersededPluginsGetWarnings) {
    host.addOtherPlugin("GG", 77);
    host.addOtherPlugin(supersededPlugins()[5].signature, 78);
    size_t copy = addCopy();
    host.start(copy);
    auto lookups = sent("HM_FIND_PLUGIN", copy);
    ASSERT_EQ(lookups.size(), 9u);
    EXPECT_EQ(lookups[0].text("signature"), "GG");
    for (const LogEntry& e : lookups) EXPECT_EQ(e.number("p2"), 16);

    auto warnings = sent("HM_PLUGIN_WARNING", copy);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].number("plugin"), 77);
    EXPECT_EQ(warnings[0].text("text"), "Wtyczka GG jest przestarzała i niepotrzebna.");
    EXPECT_EQ(warnings[0].number("word1"), 2);
    EXPECT_EQ(warnings[0].number("word2"), 3);
    EXPECT_EQ(warnings[1].number("plugin"), 78);
    EXPECT_EQ(warnings[1].text("text"),
              std::string("Wtyczka ") + supersededPlugins()[5].displayName + " jest przestarzała.");
    EXPECT_EQ(warnings[1].number("word1"), 0);
    EXPECT_EQ(warnings[1].number("word2"), 3);
    EXPECT_EQ(warnings[0].number("size"), static_cast<int64_t>(sizeof(PluginWarning)));
    // Entries two to five use the longer sentence with their own names.
    EXPECT_EQ(supersededWarning(1), std::string("Wtyczka ") + supersededPlugins()[1].displayName +
                                        " jest przestarzała i niepotrzebna.");
}
