// The ContactBook built from a simulated host and written back into one, and the two file
// actions with their dialogs.
#include "contacts/contactbook_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "contactbook_documents.h"
#include "host/columns.h"
#include "host/host.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ui.h"
#include "sim/host/sim_host.h"

using plover::sim::SimHost;

namespace {

// A simulated host with an inert plug-in copy whose HostControl the test uses directly.
struct TestHost {
    // Declared before host, because members are destroyed in reverse order and host works through
    // a HostControl that comes from sim.
    SimHost sim;
    Host host;

    TestHost() {
        host.setControl(sim.startInertCopy());
        // Whatever starting the plug-in copy logged is dropped, so the counts and lists a test
        // takes from the log hold only what it caused itself.
        sim.clearLog();
    }

    // A contact row with text and integer cells (CP1250 texts).
    int32_t add(const std::string& uid, std::map<uint32_t, std::string> texts = {},
                std::map<uint32_t, int32_t> ints = {}, uint32_t net = 10) {
        // Row 0 is the user's own row, so the first contact added to a new host gets row 1, the
        // next row 2, and so on. Several tests rely on these numbers.
        const int32_t row = sim.addContact(uid, net);
        // The simulated host reads a cell never written as the number 0, also as text;
        // a real host's text columns start empty.
        for (uint32_t column : {6, 7, 8, 9, 10, 11, 13, 21, 26, 36, 38}) {
            sim.setContactText(row, column, "");
        }
        // Written after the blanking loop, so a text given by the test replaces the empty one.
        for (const auto& [column, text] : texts) sim.setContactText(row, column, text);
        for (const auto& [column, value] : ints) sim.setContactInt(row, column, value);
        return row;
    }
    // A row that does not exist reads as "<no row>" and a cell that was not written as an empty
    // text, so a check for "" cannot pass by accident on a contact that was not created.
    std::string text(int32_t row, uint32_t column) const {
        const auto c = sim.contact(row);
        if (!c) return "<no row>";
        const auto cell = c->cells.find(column);
        return cell == c->cells.end() ? "" : cell->second.text;
    }
    // Here too a nonexistent row, -1, is kept apart from a cell without a value, 0.
    int32_t number(int32_t row, uint32_t column) const {
        const auto c = sim.contact(row);
        if (!c) return -1;
        const auto cell = c->cells.find(column);
        return cell == c->cells.end() ? 0 : cell->second.number;
    }
    // Names of the host messages the plug-in sent, in order, with their first text field.
    std::vector<std::string> sent(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : sim.log()) {
            if (e.name != name) continue;
            // Takes the first that applies: the text field, then the uid field, then p1 as a
            // decimal number. HM_SHOW_INFO therefore yields its message and HM_ADD_CONTACT the
            // identifier of the contact.
            out.push_back(e.field("text")  ? e.text("text")
                          : e.field("uid") ? e.text("uid")
                                           : std::to_string(e.number("p1")));
        }
        return out;
    }
    size_t writes() const {
        size_t n = 0;
        for (const auto& e : sim.log()) n += e.name == "SetValue";
        return n;
    }
};

// Source literals are UTF-8 while host cells hold CP1250, so a text with Polish letters has to
// pass through here before it is stored in a cell or compared with one. Plain ASCII is the same in
// both and is written directly.
std::string cp(const char* utf8) {
    return toHost(utf8);
}

// A stand-in clock, so that the random identifiers are reproducible.
struct FixedSecond {
    // Must come before scoped, which is constructed from it and has to be gone before the clock
    // is.
    plover::platform::FakeClock clock{1700000000};
    plover::platform::ScopedClock scoped{clock};
};

// --- Building the book from the host -------------------------------------------------------

TEST(ContactBookBuild, GroupsAndContactMapping) {
    TestHost t;
    // Config text 17 is the host's group list, one name per line. Empty lines give no group, and
    // the last name is not taken because no line end closes it. What remains is Praca and R&D,
    // which with the default group makes the three groups expected below.
    t.sim.setConfigText(17, "\nPraca\nR&D\n\nNiedokończona");
    t.sim.setContactInt(0, contactcol::NET, 10);  // the user's own row is never exported
    // Column 19 packs the birth date as year, month and day: 0x7BC is 1980, 0x0C is 12 and 0x1F is
    // 31, hence "31 grudzień 1980" below. In column 2 the bit 0x1000 becomes FlagBuddy and 0x400
    // becomes FlagIgnored.
    t.add("100",
          {{6, "Ala"},
           {7, "Kot"},
           {8, cp("Ala <kotka>")},
           {9, "600"},
           {10, "22"},
           {11, "a@b.pl"},
           {13, cp("Łódź")},
           {21, "R&D"},
           {26, "ul. Nowa 1"},
           {36, "http://a.pl"},
           {38, cp("łódzkie")}},
          {{19, 0x7BC0C1F}, {20, 2}, {2, 0x1000 | 0x400}});
    t.add("200", {{21, "Nieznana"}, {8, "Zenek"}}, {{2, 0x100}});  // no flag of the book
    // Belongs to network 7, so a book built for network 10 must not contain it.
    t.add("300", {{8, "Inna sieć"}}, {}, 7);

    const ContactBook book = buildContactBook(t.host, 10);
    ASSERT_EQ(book.Groups.items.size(), 3u);
    // The default group is put in front of the host's own groups. Its all-zero identifier is what
    // contacts and the import recognise it by, and it is the one that cannot be removed.
    const Group& other = book.Groups.items[0];
    EXPECT_TRUE(other.Id.value.isZero());
    EXPECT_EQ(other.Name.value, defaultGroupName());
    EXPECT_TRUE(other.IsExpanded.value);
    EXPECT_FALSE(other.IsRemovable.value);
    EXPECT_EQ(book.Groups.items[1].Name.value, "Praca");
    // Texts are escaped as soon as they enter the book, not when it is turned into XML, so code
    // reading these fields sees the entity and not the bare character.
    EXPECT_EQ(book.Groups.items[2].Name.value, "R&amp;D");
    EXPECT_TRUE(book.Groups.items[2].IsRemovable.value);
    EXPECT_FALSE(book.Groups.items[1].Id.value.isZero());
    EXPECT_NE(book.Groups.items[1].Id.value, book.Groups.items[2].Id.value);

    ASSERT_EQ(book.Contacts.items.size(), 2u);
    const Contact& a = book.Contacts.items[0];
    EXPECT_EQ(a.GGNumber.value, "100");
    EXPECT_EQ(a.ShowName.value, "Ala &lt;kotka&gt;");
    EXPECT_EQ(a.FirstName.value, "Ala");
    EXPECT_EQ(a.LastName.value, "Kot");
    EXPECT_EQ(a.MobilePhone.value, "600");
    EXPECT_EQ(a.HomePhone.value, "22");
    EXPECT_EQ(a.Email.value, "a@b.pl");
    EXPECT_EQ(a.WwwAddress.value, "http://a.pl");
    // City is column 26, a blank and column 13 joined together. The value is still CP1250 here;
    // the change to UTF-8 shows only in the result of contactBookText.
    EXPECT_EQ(a.City.value, cp("ul. Nowa 1 Łódź"));
    EXPECT_EQ(a.Province.value, cp("łódzkie"));
    EXPECT_EQ(a.Gender.value, 2);
    EXPECT_EQ(a.Birth.value, cp("31 grudzień 1980"));
    // Each contact lists the default group first. The named group follows as an identifier, found
    // by matching the text of column 21 with the host's group list.
    ASSERT_EQ(a.Groups.items.size(), 2u);
    EXPECT_TRUE(a.Groups.items[0].value.isZero());
    EXPECT_EQ(a.Groups.items[1].value, book.Groups.items[2].Id.value);
    ASSERT_EQ(a.Avatars.items.size(), 1u);
    EXPECT_EQ(a.Avatars.items[0].text, "avatar-empty.gif");
    EXPECT_EQ(a.CurrentAvatar.value, 0);
    EXPECT_TRUE(a.FlagBuddy.value);
    EXPECT_FALSE(a.FlagNormal.value);
    EXPECT_TRUE(a.FlagIgnored.value);
    EXPECT_FALSE(a.FlagFriend.value);
    EXPECT_FALSE(a.UserActivatedInMG.value);

    const Contact& z = book.Contacts.items[1];
    EXPECT_EQ(z.GGNumber.value, "200");
    ASSERT_EQ(z.Groups.items.size(), 1u);  // its group is not in the host's list
    EXPECT_FALSE(z.FlagBuddy.value);
    // FlagNormal is the opposite of FlagBuddy in both contacts: set here, where bit 0x1000 is
    // absent, and clear for the first contact, which has it.
    EXPECT_TRUE(z.FlagNormal.value);
    EXPECT_FALSE(z.FlagIgnored.value);
    // A birth number of 0 stands for no date and gives an empty text.
    EXPECT_EQ(z.Birth.value, "");
    EXPECT_NE(a.Guid.value, z.Guid.value);
    // One contact count query, sent as the host expects it.
    ASSERT_EQ(t.sent("HM_CONTACT_COUNT").size(), 1u);
}

TEST(ContactBookBuild, ShowNameFallbacks) {
    // The display name wins. Without one, first and last name are joined by a blank and the ends
    // trimmed, so " Ala " and " Kot " keep three blanks between them. If only blanks remain, the
    // contact's number is used. The chosen text is escaped last.
    struct Case {
        const char* display;
        const char* first;
        const char* last;
        const char* showName;
    } cases[] = {
        {"Nick", "Ala", "Kot", "Nick"},      {"", "Ala", "", "Ala"}, {"", "", "Kot", "Kot"},
        {"", " Ala ", " Kot ", "Ala   Kot"}, {"", "", "", "4242"},   {"", "  ", "", "4242"},
        {"", "A&B", "", "A&amp;B"},
    };
    for (const auto& c : cases) {
        // A new host for each case keeps its contact the only one in the book.
        TestHost t;
        t.add("4242", {{8, c.display}, {6, c.first}, {7, c.last}});
        const ContactBook book = buildContactBook(t.host, 10);
        ASSERT_EQ(book.Contacts.items.size(), 1u);
        EXPECT_EQ(book.Contacts.items[0].ShowName.value, c.showName)
            << '"' << c.display << "\" \"" << c.first << "\" \"" << c.last << '"';
    }
}

TEST(ContactBookBuild, NoContactsOfTheNetworkGiveAnEmptyText) {
    TestHost t;
    t.sim.setConfigText(17, "\nPraca\n");
    t.sim.setContactInt(0, contactcol::NET, 10);
    // Groups in the list, the user's own row in network 10 and a contact of another network are
    // together still not enough to produce a book. One contact of network 10, added below, is.
    t.add("5", {}, {}, 3);
    EXPECT_EQ(contactBookText(t.host, 10), "");
    t.add("6");
    EXPECT_NE(contactBookText(t.host, 10), "");
}

// A conference row is no contact: written out, its cut identifier came back as one.
TEST(ContactBookBuild, ConferenceRowsAreLeftOut) {
    TestHost t;
    // Recognised by the mark 0x2000 in the flags column.
    t.add("2345678;7654321;", {{8, "Narada"}}, {{contactcol::FLAGS, 0x2000}});
    t.add("6", {{8, "Szósty"}});
    // With no mark set, the semicolons in the identifier are the only thing that tells this row
    // from a contact.
    t.add("11;22;", {{8, "Stara narada"}});  // made without the mark
    const ContactBook book = buildContactBook(t.host, 10);
    ASSERT_EQ(book.Contacts.items.size(), 1u);
    EXPECT_EQ(book.Contacts.items[0].GGNumber.value, "6");
    EXPECT_EQ(contactBookText(t.host, 10).find("2345678"), std::string::npos);
}

TEST(ContactBookBuild, IdentifiersRepeatWithinOneSecond) {
    // Has to be in place before the first export, since the group and contact identifiers depend
    // on the clock.
    FixedSecond second;
    TestHost t;
    t.sim.setConfigText(17, "\nPraca\n");
    t.add("1");
    const std::string first = contactBookText(t.host, 10);
    // Both exports generate their identifiers anew. The texts are equal only because the generator
    // gives the same series again while the clock stands still.
    EXPECT_EQ(contactBookText(t.host, 10), first);
    // One second is enough to change the series, and with it the identifiers in the text.
    second.clock.advanceMs(1000);
    EXPECT_NE(contactBookText(t.host, 10), first);
}

TEST(ContactBookBuild, TextIsUtf8) {
    TestHost t;
    t.add("1", {{8, cp("Żaneta")}});
    const std::string text = contactBookText(t.host, 10);
    EXPECT_NE(text.find("<Name>Pozostałe</Name>"), std::string::npos);
    EXPECT_NE(text.find("<ShowName>Żaneta</ShowName>"), std::string::npos);
}

// --- Writing a book into the host ------------------------------------------------------------

// A UTF-8 book with the default group and two more.
std::string bookWith(const std::string& contacts) {
    using namespace docs;
    return book(group(kZero, "Pozostałe") + group(kIdA, "R&amp;D") + group(kIdB, "Dom"), contacts);
}

TEST(ContactBookApply, OverwritesAnExistingContactAndCreatesNewOnes) {
    using namespace docs;
    TestHost t;
    // Each column gets a value first, so one the import fails to overwrite shows up as an old text
    // instead of passing as empty.
    const int32_t existing = t.add("100",
                                   {{6, "Stare"},
                                    {7, "Nazwisko"},
                                    {8, "Stary"},
                                    {9, "1"},
                                    {10, "2"},
                                    {11, "x@y"},
                                    {13, "Miasto"},
                                    {21, "Stara grupa"},
                                    {26, "ulica"},
                                    {36, "www"},
                                    {38, "woj"}},
                                   {{19, 0x7BC0C1F}, {20, 1}, {2, 0x1000}});
    const std::string text =
        bookWith(contact("100", "Nowy &amp; lepszy") +
                 contact("200", "Ala", "<City>&lt;Kraków&gt;</City><FlagBuddy>true</FlagBuddy>",
                         "<Groups><GroupId>" + kZero + "</GroupId><GroupId>" + kIdA +
                             "</GroupId></Groups>"));
    // The length is that of the UTF-8 text in bytes. The last argument is the network in which
    // contacts are looked up and created.
    ASSERT_TRUE(importContactBookText(t.host, text.data(), static_cast<uint32_t>(text.size()), 10));

    // Every mapped column of the existing row is overwritten, with empty texts and zero
    // numbers for what the book leaves out; the group stays (the contact lists only the
    // default group), and a false FlagBuddy leaves bit 0x1000 alone.
    EXPECT_EQ(t.text(existing, 8), "Nowy & lepszy");
    for (uint32_t column : {6u, 7u, 9u, 10u, 11u, 13u, 36u, 38u}) {
        EXPECT_EQ(t.text(existing, column), "") << column;
    }
    EXPECT_EQ(t.number(existing, 19), 0);
    EXPECT_EQ(t.number(existing, 20), 0);
    EXPECT_EQ(t.text(existing, 21), "Stara grupa");
    // Column 26 has no field of its own in the book, since the export merges it into City, so the
    // import leaves the old value in place.
    EXPECT_EQ(t.text(existing, 26), "ulica");
    EXPECT_EQ(t.number(existing, 2), 0x1000);

    // The user's own row, the contact that was there and the one created from the book.
    ASSERT_EQ(t.sim.contactCount(), 3);
    const int32_t created = 2;
    EXPECT_EQ(t.text(created, 0), "200");
    EXPECT_EQ(t.number(created, 1), 10);
    EXPECT_EQ(t.text(created, 8), "Ala");
    // The contact carries only identifiers. kIdA is looked up among the book's groups, and its
    // name "R&amp;D" is unescaped before it goes into the cell.
    EXPECT_EQ(t.text(created, 21), "R&D");
    EXPECT_EQ(t.text(created, 13), cp("<Kraków>"));
    EXPECT_EQ(t.number(created, 2), 0x1000);

    // Groups but the default one, unescaped; each row updated and then refreshed.
    EXPECT_EQ(t.sent("HM_ADD_GROUP"), (std::vector<std::string>{"R&D", "Dom"}));
    EXPECT_EQ(t.sent("HM_ADD_CONTACT"), (std::vector<std::string>{"200"}));
    // Collected in log order across both message names, which two separate calls of sent() could
    // not show.
    std::vector<std::string> notices;
    for (const auto& e : t.sim.log()) {
        if (e.name == "HM_CONTACT_UPDATED" || e.name == "HM_CONTACT_REFRESH") {
            notices.push_back(e.name + " " + std::to_string(e.number("row")));
        }
    }
    EXPECT_EQ(notices, (std::vector<std::string>{"HM_CONTACT_UPDATED 1", "HM_CONTACT_REFRESH 1",
                                                 "HM_CONTACT_UPDATED 2", "HM_CONTACT_REFRESH 2"}));
}

TEST(ContactBookApply, IgnoreAndUnignore) {
    using namespace docs;
    TestHost t;
    t.add("1");
    t.add("2");
    // The message takes the network as its first parameter and a pointer to the identifier, cast
    // to the parameter type, as its second.
    t.host.send(HM_IGNORE, 10, reinterpret_cast<HostParam>("2"));
    ASSERT_EQ(t.number(2, 2), 0x400);
    const std::string text = bookWith(contact("1", "A", "<FlagIgnored>true</FlagIgnored>") +
                                      contact("2", "B", "<FlagIgnored>false</FlagIgnored>"));
    // Otherwise the HM_IGNORE sent during the preparation would be counted as one from the import.
    t.sim.clearLog();
    ASSERT_TRUE(importContactBookText(t.host, text.data(), static_cast<uint32_t>(text.size()), 10));
    // A true FlagIgnored is sent on at once. A false one first asks whether the contact is
    // ignored, and HM_UNIGNORE follows because the host says yes. That is why the query is logged
    // for contact 2 alone.
    EXPECT_EQ(t.sent("HM_IGNORE"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(t.sent("HM_IS_IGNORED"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(t.sent("HM_UNIGNORE"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(t.number(1, 2), 0x400);
    EXPECT_EQ(t.number(2, 2), 0);
}

TEST(ContactBookApply, GroupOfSeveralIdentifiersAndDuplicateIds) {
    using namespace docs;
    TestHost t;
    // Two groups share kIdB: the first one counts. The contact's last group wins.
    const std::string text =
        docs::book(group(kIdB, "Pierwsza") + group(kIdB, "Druga") + group(kIdA, "Trzecia"),
                   contact("1", "A", "",
                           "<Groups><GroupId>" + kIdA + "</GroupId><GroupId>" + kIdB +
                               "</GroupId><GroupId>" + kZero + "</GroupId></Groups>"));
    ASSERT_TRUE(importContactBookText(t.host, text.data(), static_cast<uint32_t>(text.size()), 10));
    // kIdA leads to Trzecia, kIdB then replaces it with the first group of that identifier,
    // Pierwsza, and the zero identifier at the end does not undo this.
    EXPECT_EQ(t.text(1, 21), "Pierwsza");
    // The host is given each named group of the book, also the second one with a repeated
    // identifier, whose name no contact can reach.
    EXPECT_EQ(t.sent("HM_ADD_GROUP"), (std::vector<std::string>{"Pierwsza", "Druga", "Trzecia"}));
}

// The simulated host, except that it cannot create contact rows.
class NoNewRows final : public HostControl {
  public:
    // Does not take ownership; the wrapped control must outlive this object.
    explicit NoNewRows(HostControl* inner) : inner_(inner) {}
    uint32_t PLOVER_STDCALL GetPluginId() override { return inner_->GetPluginId(); }
    void PLOVER_STDCALL SetError(int32_t code) override { inner_->SetError(code); }
    HostResult PLOVER_STDCALL Send(HostMessage* m) override {
        // The request is answered with -1 and not forwarded, so the simulated host neither creates
        // a row nor logs the message. Everything else goes through unchanged.
        return m->id == HM_ADD_CONTACT ? -1 : inner_->Send(m);
    }
    HostResult PLOVER_STDCALL SendDirect(uint32_t id, HostMessage* m) override {
        return inner_->SendDirect(id, m);
    }
    void PLOVER_STDCALL PumpMessages() override { inner_->PumpMessages(); }
    void* PLOVER_STDCALL AllocTemp(uint32_t bytes) override { return inner_->AllocTemp(bytes); }
    int32_t PLOVER_STDCALL GetValue(int32_t t, int32_t r, int32_t c, HostValue* v) override {
        return inner_->GetValue(t, r, c, v);
    }
    int32_t PLOVER_STDCALL SetValue(int32_t t, int32_t r, int32_t c, HostValue* v) override {
        return inner_->SetValue(t, r, c, v);
    }
    void* PLOVER_STDCALL BeginThread(void* s, uint32_t k, HostThreadProc p, void* a, uint32_t f,
                                     uint32_t* id) override {
        return inner_->BeginThread(s, k, p, a, f, id);
    }
    int32_t PLOVER_STDCALL IsMainThread() override { return inner_->IsMainThread(); }
    int32_t PLOVER_STDCALL HasColumn(int32_t t, int32_t c) override {
        return inner_->HasColumn(t, c);
    }

  private:
    HostControl* inner_;
};

TEST(ContactBookApply, ARowTheHostCouldNotCreateIsSkipped) {
    using namespace docs;
    TestHost t;
    const int32_t existing = t.add("2", {{8, "Bolek"}});
    // Wraps the control of t, so whatever the import does write ends up in t.sim and can be
    // checked there.
    NoNewRows failing(t.host.control());
    Host host(&failing);
    // The contact that cannot be created comes first, so the update of the second shows that the
    // import carried on after the failure.
    const std::string text = bookWith(contact("1", "Ala") + contact("2", "Lolek"));
    ASSERT_TRUE(importContactBookText(host, text.data(), static_cast<uint32_t>(text.size()), 10));
    // No cell of a row "-1" is written; the known contact is still updated.
    for (const auto& e : t.sim.log()) {
        if (e.name == "SetValue") {
            EXPECT_EQ(e.number("row"), existing) << e.describe();
        }
    }
    EXPECT_EQ(t.text(existing, 8), "Lolek");
    EXPECT_EQ(t.sim.contactCount(), 2);
}

TEST(ContactBookImport, RejectedTextsLeaveTheHostUntouched) {
    using namespace docs;
    TestHost t;
    t.add("1", {{8, "Ala"}});
    t.sim.clearLog();
    // The first contact is valid and the second has a group identifier one character short. If
    // contacts were written while the text is still being read, "Ala" would already be "Nowa" when
    // the error appears.
    const std::string malformed =
        bookWith(contact("1", "Nowa") + contact("2", "B", "", groupIds(kIdA.substr(1))));
    const std::string notAList = "<Groups></Groups><Contacts></Contacts>";
    EXPECT_FALSE(importContactBookText(t.host, notAList.data(), notAList.size(), 10));
    EXPECT_FALSE(importContactBookText(t.host, "", 0, 10));
    EXPECT_FALSE(importContactBookText(t.host, nullptr, 5, 10));
    // Caught by hand to compare the message as well, since the file import shows this same text to
    // the user.
    try {
        importContactBookText(t.host, malformed.data(), malformed.size(), 10);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to extract valid uuid from stream.");
    }
    // Not even a query may have been sent. The streamed part is evaluated only when the check
    // fails, so front() is not called on an empty log.
    EXPECT_TRUE(t.sim.log().empty()) << t.sim.log().front().describe();
    EXPECT_EQ(t.text(1, 8), "Ala");
}

// A character CP1250 cannot hold, or a broken sequence, costs one "?" and nothing else.
TEST(ContactBookImport, AnEmojiOrABrokenSequenceBecomesAQuestionMark) {
    using namespace docs;
    TestHost t;
    const int32_t kasia = t.add("1"), ola = t.add("2");
    // The blossom takes four bytes in UTF-8 but gives a single "?". The byte C4 announces a
    // two-byte character, yet "(" cannot continue one, so only C4 is replaced and "(" stays.
    const std::string text =
        bookWith(contact("1", "Kasia \xF0\x9F\x8C\xB8") + contact("2", "\xC4(ola"));
    ASSERT_TRUE(importContactBookText(t.host, text.data(), static_cast<uint32_t>(text.size()), 10));
    EXPECT_EQ(t.text(kasia, 8), "Kasia ?");
    EXPECT_EQ(t.text(ola, 8), "?(ola");
}

TEST(ContactBookImport, LengthsAndTheZeroByte) {
    using namespace docs;
    const std::string text = bookWith(contact("7", "Ola"));
    {
        TestHost t;
        const std::string withTail = text + std::string(1, '\0') + "junk";
        // The length claims far more than the buffer holds. Reading has to end at the zero byte,
        // which also keeps "junk" from being seen.
        EXPECT_TRUE(importContactBookText(t.host, withTail.c_str(), 0xFFFFFFFF, 10));
        EXPECT_EQ(t.text(1, 0), "7");
    }
    {
        TestHost t;  // the given length cuts the root's end tag off
        EXPECT_FALSE(importContactBookText(t.host, text.data(), text.size() - 1, 10));
        // Only the user's own row: the contact was complete in the text, but an unfinished book
        // imports nothing.
        EXPECT_EQ(t.sim.contactCount(), 1);
    }
}

// What is kept of each contact until the whole text has been read comes back unchanged,
// whatever the lengths of its texts (one byte of length up to 127, more from 128; a contact
// larger than the room kept for many gets room of its own) and however many contacts.
TEST(ContactBookImport, EveryTextOfManyContactsArrivesWhole) {
    using namespace docs;
    // 127 and 128 lie on both sides of the point where the length needs a second byte, 16383 and
    // 16384 on both sides of 2 to the power of 14. 0 covers an empty text and 70000 a very large
    // contact.
    const size_t lengths[] = {0, 1, 127, 128, 300, 16383, 16384, 70000};
    // Every 97th character is replaced by a letter that depends on its position: a at 0, t at 97,
    // m at 194. A piece that is shifted or taken from elsewhere then differs, which a run of one
    // letter would hide.
    const auto textOf = [](size_t length, char c) {
        std::string text(length, c);
        for (size_t i = 0; i < length; i += 97) text[i] = static_cast<char>('a' + i % 26);
        return text;
    };
    std::string contacts;
    constexpr int kContacts = 600;  // more than fill one block of what is kept
    for (int i = 0; i < kContacts; ++i) {
        const size_t a = lengths[i % std::size(lengths)];
        // Offset by three so that the two texts of a contact differ in length: contact 0 has 0 and
        // 128 bytes, contact 7 has 70000 and 127. All 600 together come to about 15.5 million
        // bytes.
        const size_t b = lengths[(i + 3) % std::size(lengths)];
        contacts += contact(std::to_string(1000 + i), "N" + std::to_string(i),
                            "<Email>" + textOf(a, 'e') + "</Email><City>" + textOf(b, 'c') +
                                "</City><Province>p" + std::to_string(i) + "</Province>");
    }
    const std::string text = bookWith(contacts);
    TestHost t;
    ASSERT_TRUE(importContactBookText(t.host, text.data(), static_cast<uint32_t>(text.size()), 10));
    ASSERT_EQ(t.sim.contactCount(), kContacts + 1);
    for (int i = 0; i < kContacts; ++i) {
        // Rows are created in book order, after the user's own row 0.
        const int32_t row = i + 1;
        ASSERT_EQ(t.text(row, 0), std::to_string(1000 + i));
        EXPECT_EQ(t.text(row, 8), "N" + std::to_string(i));
        EXPECT_EQ(t.text(row, 11), textOf(lengths[i % std::size(lengths)], 'e')) << i;
        EXPECT_EQ(t.text(row, 13), textOf(lengths[(i + 3) % std::size(lengths)], 'c')) << i;
        EXPECT_EQ(t.text(row, 38), "p" + std::to_string(i));
    }
}

// --- The file actions --------------------------------------------------------------------------

struct FileActions : testing::Test {
    plover::platform::HeadlessUi ui;
    std::string dir = plover::platform::makeTempDirectory("contactbook");
    // A fatal failure here keeps the test body from running without a directory to write in.
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        plover::platform::setUi(&ui);
    }
    void TearDown() override {
        // The platform layer was given a plain pointer to ui, so it is taken back before the
        // fixture and its ui are destroyed.
        plover::platform::setUi(nullptr);
        plover::platform::removeTree(dir);
    }
    std::string path(const char* name) const {
        return (std::filesystem::path(dir) / name).string();
    }
    static std::string read(const std::string& file) {
        // Binary mode keeps CR LF pairs as they are in the file; text mode could turn them into LF
        // and hide what the export wrote.
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const std::string& file, const std::string& bytes) {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the import opens it.
        std::ofstream(file, std::ios::binary) << bytes;
    }
};

TEST_F(FileActions, ExportWritesTheTextWithCrLfAndAsksAsExpected) {
    // The expected text comes from a second build of the book, and its identifiers match those in
    // the file only while the clock stands still.
    FixedSecond second;
    TestHost t;
    t.add("1", {{8, "dwie\nlinie"}});
    const std::string file = path("lista.xml");
    write(file, std::string(5000, 'x'));  // an older, longer file is truncated
    ui.queueAnswer(file);
    exportContactBookToFile(t.host);

    std::string expected = contactBookText(t.host, 10);
    ASSERT_NE(expected.find("dwie\nlinie"), std::string::npos);
    // The text itself has a bare LF, and CR is added when the file is written. The 10 is the
    // length of "dwie\nlinie", with the line break counted as one character.
    expected.replace(expected.find("dwie\nlinie"), 10, "dwie\r\nlinie");
    EXPECT_EQ(read(file), expected);
    EXPECT_TRUE(t.sent("HM_SHOW_INFO").empty());
    EXPECT_EQ(t.sent("HM_GET_OWNER_WINDOW").size(), 1u);

    const auto dialogs = ui.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    const auto& d = dialogs[0];
    EXPECT_TRUE(d.save);
    EXPECT_EQ(d.title, "Wybierz plik z listą");
    EXPECT_EQ(d.filterName, "Pliki XML");
    EXPECT_EQ(d.filterPattern, "*.xml");
    EXPECT_EQ(d.initialName, "");
    EXPECT_TRUE(d.multiSelect);
    EXPECT_EQ(d.owner, reinterpret_cast<void*>(0x10000));  // the simulated owner window
}

TEST_F(FileActions, CancelledDialogsDoNothing) {
    TestHost t;
    t.add("1");
    // An empty answer stands for a dialog the user closed without choosing a file.
    ui.queueAnswer(std::nullopt);
    exportContactBookToFile(t.host);
    ui.queueAnswer(std::nullopt);
    importContactBookFromFile(t.host);
    for (const auto& e : t.sim.log()) {
        // Asking for the owner window is needed to open the dialog. Any other message would mean
        // that contacts were read or written despite the cancel.
        EXPECT_EQ(e.name, "HM_GET_OWNER_WINDOW") << e.describe();
    }
    ASSERT_EQ(ui.dialogs().size(), 2u);
    EXPECT_FALSE(ui.dialogs()[1].save);
}

TEST_F(FileActions, ImportShowsWhatHappened) {
    using namespace docs;
    // An empty shown list means the import ends without a message, as it does for a file that is
    // not a list. In the case cut by a zero byte the length 14 is spelled out, 13 characters and
    // the zero, because a string built from the literal alone would stop before it.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> shown;
        int32_t rows;  // contact rows afterwards, row 0 included
    } cases[] = {
        {"a list", bookWith(contact("7", "Ola")), {"Kontakty zaimportowano"}, 2},
        {"the text ends at a zero byte",
         bookWith(contact("7", "Ola")) + std::string(1, '\0') + "<ContactBook>",
         {"Kontakty zaimportowano"},
         2},
        {"not a list", "<lista/>", {}, 1},
        {"cut by a zero byte", std::string("<ContactBook>\0", 14) + bookWith(contact("7")), {}, 1},
        {"malformed identifier",
         bookWith(contact("7", "Ola", "", groupIds("x"))),
         {"failed to extract valid uuid from stream."},
         1},
    };
    for (const auto& c : cases) {
        TestHost t;
        const std::string file = path("in.xml");
        write(file, c.bytes);
        ui.queueAnswer(file);
        // The exception for a malformed identifier does not get out of this call; its text arrives
        // as the HM_SHOW_INFO message instead.
        importContactBookFromFile(t.host);
        EXPECT_EQ(t.sent("HM_SHOW_INFO"), c.shown) << c.what;
        EXPECT_EQ(t.sim.contactCount(), c.rows) << c.what;
    }
    TestHost t;
    // A file that cannot be opened is passed over silently, like one without a list.
    ui.queueAnswer(path("missing.xml"));
    importContactBookFromFile(t.host);
    EXPECT_TRUE(t.sent("HM_SHOW_INFO").empty());
}

// Export from one host, import into an empty one, and compare the contacts column by column.
TEST_F(FileActions, RoundTripBetweenTwoHosts) {
    TestHost a;
    a.sim.setConfigText(17, cp("\nPraca\nR&D <lab>\nRodzina\n"));
    a.add("1001",
          {{6, cp("Żaneta")},
           {7, cp("Łęcka")},
           {8, cp("Żanetka & spółka")},
           {9, "600 100 200"},
           {10, "22 123"},
           {11, "z@example.pl"},
           {13, cp("Łódź")},
           {21, cp("R&D <lab>")},
           {36, "http://example.pl/?a=1&b=2"},
           {38, cp("łódzkie")}},
          {{19, 0x7BC0C1F}, {20, 2}, {2, 0x1000}});
    // The month byte is 0x0D, 13, which is no month. There is no display name either, and column
    // 26 is filled, so this contact also covers the name fallback and the joined City.
    a.add("1002", {{6, "Jan"}, {21, "Praca"}, {26, "ul. Polna 3"}, {13, "Kutno"}},
          {{19, 0x7C60D05}, {20, 1}, {2, 0x400}});
    a.add("1003", {{8, "&lt; sic"}, {21, "Brak takiej"}}, {{2, 0x100 | 0x1000 | 0x400}});
    a.add("1004");
    a.add("9999", {{8, "Inna sieć"}}, {}, 6);
    // The bit 0x400 above was written straight into the cells. These messages make the host itself
    // ignore the two contacts as well.
    a.host.send(HM_IGNORE, 10, reinterpret_cast<HostParam>("1002"));
    a.host.send(HM_IGNORE, 10, reinterpret_cast<HostParam>("1003"));

    const std::string file = path("round.xml");
    ui.queueAnswer(file);
    exportContactBookToFile(a.host);
    TestHost b;
    ui.queueAnswer(file);
    importContactBookFromFile(b.host);
    ASSERT_EQ(b.sent("HM_SHOW_INFO"), (std::vector<std::string>{"Kontakty zaimportowano"}));
    // Rodzina has no members and still arrives, because the groups come from the group list and
    // not from the contacts.
    EXPECT_EQ(b.sent("HM_ADD_GROUP"), (std::vector<std::string>{"Praca", "R&D <lab>", "Rodzina"}));

    ASSERT_EQ(b.sim.contactCount(), 5);  // row 0 and the four contacts of network 10
    for (int32_t rowA = 1; rowA <= 4; ++rowA) {
        const std::string uid = a.text(rowA, 0);
        const int32_t rowB = rowA;  // created in book order
        ASSERT_EQ(b.text(rowB, 0), uid);
        SCOPED_TRACE(uid);
        EXPECT_EQ(b.number(rowB, 1), 10);
        // Texts that travel as they are.
        for (uint32_t column : {6u, 7u, 9u, 10u, 11u, 36u, 38u}) {
            EXPECT_EQ(b.text(rowB, column), a.text(rowA, column)) << "column " << column;
        }
        // A month byte of 13 is written as January and comes back so.
        const int32_t birth = a.number(rowA, 19);
        // 0x7C60D05 is 1990, month 13, day 5. It returns as 0x7C60105, month 1, while a valid
        // date, or 0 for none, is unchanged.
        EXPECT_EQ(b.number(rowB, 19), birth == 0x7C60D05 ? 0x7C60105 : birth);
        EXPECT_EQ(b.number(rowB, 20), a.number(rowA, 20));
        // The ignore bit travels through the ignore list, the 0x1000 bit as FlagBuddy; the
        // conference bit does not travel.
        EXPECT_EQ(b.number(rowB, 2), a.number(rowA, 2) & 0x1400) << "column 2";
        // Column 26 is joined into City on export and not written on import.
        EXPECT_EQ(b.text(rowB, 26), "");
    }
    // Display names: as they were, or the fallback the export chose; "&lt;" comes back as "<".
    EXPECT_EQ(b.text(1, 8), a.text(1, 8));
    EXPECT_EQ(b.text(2, 8), "Jan");
    EXPECT_EQ(b.text(3, 8), "< sic");
    EXPECT_EQ(b.text(4, 8), "1004");
    // City: column 26, a blank and column 13.
    EXPECT_EQ(b.text(1, 13), a.text(1, 13));
    // Importing does not split City again: the street from column 26 stays in front of the town,
    // so this column differs from the source host by design of the format.
    EXPECT_EQ(b.text(2, 13), "ul. Polna 3 Kutno");
    // Groups: the named group's members keep it; a group missing from the list is lost.
    EXPECT_EQ(b.text(1, 21), a.text(1, 21));
    EXPECT_EQ(b.text(2, 21), "Praca");
    EXPECT_EQ(b.text(3, 21), "");
    EXPECT_EQ(b.text(4, 21), "");
}

}  // namespace
