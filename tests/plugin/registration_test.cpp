// What the plug-in registers with the host: its slot and columns, icons and actions, and
// the warnings about plug-ins it supersedes.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "host/columns.h"
#include "host/ui_ids.h"
#include "plugin/module.h"
#include "plugin/ui_definition.h"
#include "sim/host/sim_host.h"

using plover::sim::LogEntry;
using plover::sim::SimHost;

namespace {

// The position of the action registered with `number`, or the size when there is none.
size_t indexOf(const std::vector<LogEntry>& actions, int64_t number) {
    // Searches from the front, so for a number shared by several rows, such as 0x11000000, it
    // gives the first one.
    for (size_t i = 0; i < actions.size(); ++i) {
        if (actions[i].number("number") == number) return i;
    }
    return actions.size();
}

// The first action that matches; a test failure and an empty entry when none does.
template <class Match>
const LogEntry& find(const std::vector<LogEntry>& actions, Match match) {
    // Static, so that the reference returned on a failed search stays valid. On success the result
    // refers into the caller's vector, which has to outlive it; the tests keep that vector in a
    // local.
    static const LogEntry none;
    for (const LogEntry& e : actions) {
        if (match(e)) return e;
    }
    // This failure is not fatal: the test goes on with the empty entry, and later checks on it may
    // fail as well.
    ADD_FAILURE() << "no such action";
    return none;
}

// Unlike indexOf, a missing number fails the test here, so callers need no check of their own.
const LogEntry& byNumber(const std::vector<LogEntry>& actions, int64_t number) {
    return find(actions, [&](const LogEntry& e) { return e.number("number") == number; });
}

// Holds the simulated host and the plug-in copies. The host's callbacks keep raw Module pointers:
// unique_ptr keeps those addresses fixed while the vector grows, and host, declared last, is
// destroyed before the modules it calls.
class RegistrationTest : public ::testing::Test {
  protected:
    std::vector<std::unique_ptr<Module>> modules;
    SimHost host;

    // Adds a copy without starting it; host.start() with the returned index does that. The same
    // index picks out the copy's log entries in sent().
    size_t addCopy() {
        modules.push_back(std::make_unique<Module>());
        Module* m = modules.back().get();
        return host.addInstance([m](HostMessage* message) { return m->handle(message); });
    }
    // Copies the messages with this name that the given copy sent to the host, in log order. The
    // result is a snapshot, so call it after the start whose messages are wanted.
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
    // One expected column. def has three cases: an integer default, a text default (which may be
    // empty), and a null pointer for a column registered with no default at all.
    struct Expected {
        uint32_t n;
        const char* name;
        int64_t typeWord;
        std::variant<int64_t, const char*> def;  // text default, or the integer
    };
    // Listed in the order of registration, not by number: 37 comes fourth. The full column number
    // is the slot's base plus n, so startStatus is 1944037 in slot 0 and 1945037 in slot 1.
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
    // The order of starting matters: the checks below use a copy's index as its slot number, both
    // in the column base and in the "GG/slot" names.
    host.start(first);
    host.start(second);
    EXPECT_EQ(modules[0]->host().slot(), 0u);
    EXPECT_EQ(modules[1]->host().slot(), 1u);

    for (size_t copy : {first, second}) {
        auto defined = sent("HM_ADD_COLUMN", copy);
        // The second copy finds "tandem/avatar" defined by the first and leaves it alone.
        ASSERT_EQ(defined.size(), copy == first ? 15u : 14u);
        // The avatar column comes last in the first copy's list, so the leading 14 entries line up
        // with the table for both copies.
        for (size_t i = 0; i < std::size(columns); ++i) {
            const Expected& c = columns[i];
            const LogEntry& e = defined[i];
            const uint32_t base = copy == first ? 1944000 : 1945000;
            EXPECT_EQ(e.number("column"), base + c.n) << c.name;
            EXPECT_EQ(e.text("name"), "GG/slot" + std::to_string(copy) + "/" + c.name);
            EXPECT_EQ(e.number("table"), 0);
            EXPECT_EQ(e.number("typeWord"), c.typeWord) << c.name;
            if (std::holds_alternative<int64_t>(c.def)) {
                // The fallback of -1 keeps a missing default from passing as 0, which many columns
                // expect.
                EXPECT_EQ(e.number("default", -1), std::get<int64_t>(c.def)) << c.name;
            } else if (std::get<const char*>(c.def)) {
                EXPECT_EQ(e.text("default"), std::get<const char*>(c.def)) << c.name;
                // Comparing the text alone might not tell an empty default from an absent one, so
                // the field's presence is checked as well.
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
    // This number is not built from a slot base, because the copies share the one column.
    EXPECT_EQ(avatar.number("column"), 780019);
    EXPECT_EQ(avatar.number("typeWord"), 1);
    EXPECT_EQ(avatar.text("name"), "tandem/avatar");
    // Defaults are the values read until the user changes them.
    EXPECT_EQ(host.config(1944035)->number, 1550);
    // Column 33 of slot 1, conferencesOn: 1945000 + 33.
    EXPECT_EQ(host.config(1945033)->number, 1);
}

TEST_F(RegistrationTest, AvatarColumnIsLeftToTheFirstPluginThatDefinedIt) {
    // Defined before the copy starts, as if another plug-in had got there first.
    host.defineColumn(TABLE_CONTACTS, contactcol::AVATAR, "tandem/avatar", true);
    size_t copy = addCopy();
    host.start(copy);
    // The avatar column is the one registered in table 1, so finding table 0 throughout means that
    // it was not defined again.
    for (const LogEntry& e : sent("HM_ADD_COLUMN", copy)) EXPECT_EQ(e.number("table"), 0);
}

TEST_F(RegistrationTest, IconsComeFirstThenTheActionsInOrder) {
    size_t copy = addCopy();
    host.start(copy);
    // lastIcon is overwritten by each icon and so ends at the last one, while firstAction keeps
    // the first value it gets; SIZE_MAX marks it as not yet seen. If the last icon precedes the
    // first action, all icons precede all actions.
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
    // Compares the whole list, so the order of the icons counts as well as their ids.
    EXPECT_EQ(host.icons(), icons);

    // Actions are looked up by their number (or, for the unnumbered rows of the options
    // page, by what they show), so that a new action changes nothing here.
    const auto actions = sent("HM_ADD_ACTION", copy);
    std::set<int64_t> numbers;
    for (const LogEntry& e : actions) {
        const int64_t number = e.number("number");
        // Rows numbered 0 or 0x11000000 are exempt because several rows share those numbers. Each
        // other number may occur once.
        if (number != 0 && number != 0x11000000) {
            EXPECT_TRUE(numbers.insert(number).second) << number << " registered twice";
        }
    }
    // The status menu, in order.
    const std::vector<std::tuple<uint32_t, uint32_t, uint32_t, std::string>> statusMenu = {
        {1944001, 50, 16, "GG"},
        {1944028, 1944001, 0, "Transfery"},
        {1944015, 1944001, 0, "Opis"},
        {1944009, 1944001, 0, "PoGGadaj ze mną"},
        {1944010, 1944001, 0, "Dostępny"},
        {1944011, 1944001, 0, "Zaraz wracam"},
        {1944012, 1944001, 0, "Nie przeszkadzać"},
        {1944013, 1944001, 0, "Ukryty"},
        {1944014, 1944001, 0, "Niedostępny"},
    };
    size_t previous = 0;
    for (const auto& [number, parent, kind, text] : statusMenu) {
        const size_t at = indexOf(actions, number);
        ASSERT_LT(at, actions.size()) << number;
        // Positions have to rise but need not be adjacent, so other rows, such as the separator,
        // may stand in between.
        EXPECT_GE(at, previous) << number << " out of order";
        previous = at;
        EXPECT_EQ(actions[at].number("parent"), parent) << number;
        EXPECT_EQ(actions[at].number("kind"), kind) << number;
        EXPECT_EQ(actions[at].text("text"), text) << number;
        EXPECT_EQ(actions[at].number("mask"), 863);
        EXPECT_EQ(actions[at].number("size"), int64_t(sizeof(ActionRecord)));
    }
    EXPECT_EQ(byNumber(actions, 1944001).number("icon"), 0x40A00000);
    // The separator stands between "Opis" and the statuses.
    const size_t separator = indexOf(actions, 1944015) + 1;
    // The separator is found by its place, straight after "Opis". This check comes before the
    // indexing because "Opis" could be the last row, or missing.
    ASSERT_LT(separator, actions.size());
    EXPECT_EQ(actions[separator].number("kind"), 0x10000);
    EXPECT_EQ(actions[separator].number("parent"), 1944001);

    // Edit fields: the longer record, the edit number, a tooltip, the column they edit.
    const LogEntry& password =
        find(actions, [](const LogEntry& e) { return e.number("kind") == 0x80D0000; });
    EXPECT_EQ(password.number("number"), 0x11000000);
    EXPECT_EQ(password.number("size"), int64_t(sizeof(ActionEditRecord)));
    // In an edit row the icon field holds the number of the edited column, here 1944000 + 2 for
    // "pass". In the menu row above it held an icon id.
    EXPECT_EQ(password.number("icon"), 1944002);
    EXPECT_EQ(password.number("width"), 110);
    EXPECT_EQ(password.number("parameter"), 21);
    EXPECT_EQ(password.text("text"), "\x1Atip=Hasło do Twojego numeru");
    // Edit rows share one number, so the row is picked by that number together with its column.
    const LogEntry& login = find(actions, [](const LogEntry& e) {
        return e.number("number") == 0x11000000 && e.number("icon") == 1944001;
    });
    EXPECT_EQ(login.number("parameter"), 0);
    EXPECT_EQ(login.number("kind"), 0x80B0020);
    // A check box shows its column; the drop-down list carries the start-status items.
    const LogEntry& friendsOnly = find(actions, [](const LogEntry& e) {
        return e.number("kind") == 0x60000 && e.number("icon") == 1944005;
    });
    EXPECT_EQ(friendsOnly.text("text"), "Mój status widoczny tylko u znajomych z mojej listy");
    const LogEntry& startList =
        find(actions, [](const LogEntry& e) { return e.number("kind") == 0x165000; });
    EXPECT_EQ(startList.number("icon"), 1944037);
    EXPECT_EQ(startList.number("width"), 150);
    // rfind with position 0 tests whether the text starts this way. The literal is split after
    // \x03 because a hex escape takes in all the hex digits that follow it, and would otherwise
    // swallow 116.
    EXPECT_EQ(startList.text("text").rfind("Ostatni\x03"
                                           "116\nPoGGadaj ze mną\x03",
                                           0),
              0u);
    EXPECT_NE(startList.text("text").find("\x04\x1AtipRich=Status ustawiany na starcie"),
              std::string::npos);
    // The files page closes with a frame end under the options page, after its port field.
    size_t port = actions.size();
    // Looks for column 35, dccStartPort, and keeps the last match. Without a match port stays at
    // the size, which the check on port + 1 below turns into a failure, as it does when no row
    // follows.
    for (size_t i = 0; i < actions.size(); ++i) {
        if (actions[i].number("number") == 0x11000000 && actions[i].number("icon") == 1944035) {
            port = i;
        }
    }
    ASSERT_LT(port + 1, actions.size());
    EXPECT_EQ(actions[port + 1].number("kind"), 0x100000);
    EXPECT_EQ(actions[port + 1].number("parent"), 1944002);
    // Main menu, then the message-window and contact-menu entries of slot 0.
    EXPECT_EQ(byNumber(actions, 1944005).number("parent"), 12);
    EXPECT_EQ(byNumber(actions, 1944006).number("parent"), 200);
    EXPECT_EQ(byNumber(actions, 1944027).text("text"), "Ukryj status przed nim");
    EXPECT_EQ(byNumber(actions, 1944027).number("parent"), 30);
    EXPECT_LT(indexOf(actions, 1944005), indexOf(actions, 1944006));
}

TEST_F(RegistrationTest, SecondCopyRegistersItsOwnNumbersAndNoWindowEntries) {
    size_t first = addCopy();
    size_t second = addCopy();
    host.start(first);
    host.start(second);
    auto actions = sent("HM_ADD_ACTION", second);
    ASSERT_FALSE(actions.empty());
    for (const LogEntry& e : actions) {
        int64_t number = e.number("number");
        // The shared numbers are allowed. Anything else has to lie within slot 1's own range,
        // 1945001 to 1945999.
        EXPECT_TRUE(number == 0 || number == 0x11000000 || (number > 1945000 && number < 1946000))
            << number;
        // Parents 200 and 30 are the ones slot 0 uses for its message-window and contact-menu
        // entries; the second copy must add nothing there.
        EXPECT_NE(e.number("parent"), 200);
        EXPECT_NE(e.number("parent"), 30);
    }
    EXPECT_EQ(byNumber(actions, 1945001).text("text"), "GG");
    EXPECT_EQ(byNumber(actions, 1945005).number("parent"), 12);
    // The login field of slot 1 edits slot 1's column.
    EXPECT_EQ(find(actions,
                   [](const LogEntry& e) {
                       return e.number("kind") == 0x80B0020 && e.number("icon") == 1945001;
                   })
                  .number("number"),
              0x11000000);
    // Icon ids are fixed numbers, the same in every slot.
    EXPECT_EQ(host.icons().size(), 36u);
    EXPECT_EQ(host.icons().back().first, 1944002u);
}

TEST_F(RegistrationTest, SupersededPluginsGetWarnings) {
    // Two of the plug-ins that the module looks up are present, at positions 0 and 5 of its table.
    // Their ids, 77 and 78, show which warning belongs to which.
    host.addOtherPlugin("GG", 77);
    host.addOtherPlugin(supersededPlugins()[5].signature, 78);
    size_t copy = addCopy();
    host.start(copy);
    auto lookups = sent("HM_FIND_PLUGIN", copy);
    // A lookup is sent for absent plug-ins too: nine lookups here, but two warnings.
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
    // Position 5 gets the shorter sentence, without "i niepotrzebna", and its first word is 0
    // where the first entry has 2.
    EXPECT_EQ(warnings[1].text("text"),
              std::string("Wtyczka ") + supersededPlugins()[5].displayName + " jest przestarzała.");
    EXPECT_EQ(warnings[1].number("word1"), 0);
    EXPECT_EQ(warnings[1].number("word2"), 3);
    EXPECT_EQ(warnings[0].number("size"), static_cast<int64_t>(sizeof(PluginWarning)));
    // Entries two to five use the longer sentence with their own names.
    EXPECT_EQ(supersededWarning(1), std::string("Wtyczka ") + supersededPlugins()[1].displayName +
                                        " jest przestarzała i niepotrzebna.");
}

// The interface does not say that the host copies an action's text: a host may keep the
// pointer and read it whenever it draws its menus, so every text stays where the
// definition pointed for as long as the copy runs.
TEST_F(RegistrationTest, ActionTextsStayWhereTheirDefinitionsPointed) {
    std::vector<std::pair<const char*, std::string>> texts;
    host.setReceiveHook([&](size_t, const HostMessage& m) {
        if (m.id != HM_ADD_ACTION) return;
        const char* text = reinterpret_cast<const ActionRecord*>(m.p1)->text;
        if (text) texts.emplace_back(text, text);
    });
    size_t copy = addCopy();
    host.start(copy);
    host.setReceiveHook(nullptr);
    ASSERT_GT(texts.size(), 20u);
    // The copy goes on working (allocating and freeing) before the menus are drawn.
    for (int i = 0; i < 50; ++i) host.call(copy, HM_GET_STATUS, 0);
    for (const auto& [pointer, text] : texts) EXPECT_EQ(std::string(pointer), text);
}
