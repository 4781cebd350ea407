// The ContactBook text: writing, escaping, value forms and the substring reading rules.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "contactbook_documents.h"
#include "contactbook_literal.h"
#include "contacts/contactbook.h"

using namespace docs;

namespace {

Uuid::Guid guidOf(const std::string& text) {
    return Uuid::Guid::parse(text);
}

// "groups: a,b | contacts: 1,2" for a book that was read; "rejected" otherwise.
std::string summary(const std::string& text) {
    // Names and numbers each follow a blank, so two groups and one contact give "groups: a b |
    // contacts: 1", and an empty book would give "groups: | contacts:". A malformed identifier
    // does not become "rejected": its exception passes through to the caller.
    ContactBook book;
    if (!book.fromXml(text)) return "rejected";
    std::string out = "groups:";
    for (const Group& g : book.Groups.items) out += " " + g.Name.value;
    out += " | contacts:";
    for (const Contact& c : book.Contacts.items) out += " " + c.GGNumber.value;
    return out;
}

// The identifier stays at its all-zero default. IsRemovable is set to false and appears in the
// written text, while the untouched IsExpanded is left out.
Group defaultGroup() {
    Group g;
    g.Name.value = defaultGroupName();
    g.IsRemovable.value = false;
    return g;
}

TEST(ContactBookWrite, DefaultGroupAndLeftOutElements) {
    EXPECT_EQ(defaultGroup().toXml(),
              "<Group><Id>00000000-0000-0000-0000-000000000000</Id><Name>Pozosta\xB3"
              "e</Name><IsRemovable>false</IsRemovable></Group>");

    Contact c;
    c.GGNumber.value = "123";
    c.ShowName.value = "Ala";
    c.Gender.value = -2;
    // emplace_back without arguments adds the all-zero identifier, which is written out in full.
    // Elements left at their defaults, such as the phone numbers and the other flags, leave no
    // trace in the text.
    c.Groups.items.emplace_back();
    c.Avatars.items.emplace_back("avatar-empty.gif");
    c.FlagNormal.value = true;
    EXPECT_EQ(c.toXml(),
              "<Contact><Guid>" + kZero +
                  "</Guid><GGNumber>123</GGNumber><ShowName>Ala</ShowName><Gender>-2</Gender>"
                  "<Groups><GroupId>" +
                  kZero +
                  "</GroupId></Groups><Avatars><URL>avatar-empty.gif</URL></Avatars>"
                  "<FlagNormal>true</FlagNormal></Contact>");
}

// The first name is written before the last one, each under its own name, and each is read
// back from its own element.
TEST(ContactBookWrite, FirstAndLastNameInTheirOrder) {
    Contact c;
    c.GGNumber.value = "7";
    c.ShowName.value = "JK";
    c.FirstName.value = "Jan";
    c.LastName.value = "Kowalski";
    c.Groups.items.emplace_back();
    // Written out by hand and used for both directions. A round trip alone would not notice writer
    // and reader both exchanging the two names.
    const std::string literal = "<Contact><Guid>" + kZero +
                                "</Guid><GGNumber>7</GGNumber><ShowName>JK</ShowName>"
                                "<FirstName>Jan</FirstName><LastName>Kowalski</LastName>"
                                "<Groups><GroupId>" +
                                kZero + "</GroupId></Groups></Contact>";
    EXPECT_EQ(c.toXml(), literal);
    Contact back;
    ASSERT_TRUE(back.fromXml(literal));
    EXPECT_EQ(back.FirstName.value, "Jan");
    EXPECT_EQ(back.LastName.value, "Kowalski");
}

// A book gives text only when it has at least one group and one contact. The steps try groups
// alone, contacts alone, then both; the last compares just the first 21 characters, the two
// opening tags, 13 and 8 long.
TEST(ContactBookWrite, EmptyWhenEitherListIsEmpty) {
    ContactBook book;
    book.Groups.items.push_back(defaultGroup());
    EXPECT_EQ(book.toXml(), "");
    book.Groups.items.clear();
    book.Contacts.items.emplace_back();
    EXPECT_EQ(book.toXml(), "");
    book.Groups.items.push_back(defaultGroup());
    EXPECT_EQ(book.toXml().substr(0, 21), "<ContactBook><Groups>");
}

TEST(ContactBookWrite, AttributesInNameOrderAndKeepAnEmptyElement) {
    // An empty value equal to the default would be left out; the attributes keep the element. "b"
    // is set first but "a" is written first, so the order comes from the names.
    XmlTextProperty p("City", "", "");
    p.attributes["b"] = "2";
    p.attributes["a"] = "x y";
    EXPECT_EQ(p.toXml(), "<City a=\"x y\" b=\"2\"></City>");
    XmlBoolProperty flag("FlagBuddy", false, false);
    flag.attributes["k"] = "";
    EXPECT_EQ(flag.toXml(), "<FlagBuddy k=\"\">false</FlagBuddy>");
}

// The ampersand has to be escaped before the angle brackets, or the one in a fresh "&lt;" would be
// escaped again. Undoing also starts with the ampersand: "&amp;lt;" turns into "&lt;" and then
// into "<", so a text that already looks like an entity does not survive the way there and back.
// Quotes are left alone.
TEST(ContactBookEscape, ReplacementsInTheirOrder) {
    struct Case {
        const char* plain;
        const char* escaped;
        const char* back;  // unescapeXml(escaped)
    } cases[] = {
        {"a & b", "a &amp; b", "a & b"},
        {"<b>", "&lt;b&gt;", "<b>"},
        {"\"quoted\" 'too'", "\"quoted\" 'too'", "\"quoted\" 'too'"},
        // "&amp;" is undone first, so a host text "&lt;" comes back as "<".
        {"&lt;", "&amp;lt;", "<"},
        {"&amp;", "&amp;amp;", "&amp;"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeXml(c.plain), c.escaped) << c.plain;
        EXPECT_EQ(unescapeXml(c.escaped), c.back) << c.plain;
    }
    // Each pass continues after its own output.
    EXPECT_EQ(unescapeXml("&amp;amp;lt;"), "&amp;lt;");
    EXPECT_EQ(unescapeXml("&lt;&gt;&"), "<>&");
}

TEST(ContactBookValues, BooleansAndIntegers) {
    struct Case {
        const char* text;
        bool expanded;  // IsExpanded defaults to true
    } bools[] = {{"1", true}, {"0", false}, {"yes", true}, {"false", false}, {"true", true},
                 {"", true},  {"2", true},  {" 0", true},  {"FALSE", true}};
    // The exact texts "0" and "false" switch the value off; " 0" and "FALSE" do not. As the
    // default is true as well, the other rows cannot tell a text read as true from one that was
    // ignored.
    for (const auto& c : bools) {
        Group g;
        ASSERT_TRUE(
            g.fromXml(group(kZero, "n", std::string("<IsExpanded>") + c.text + "</IsExpanded>")));
        EXPECT_EQ(g.IsExpanded.value, c.expanded) << '"' << c.text << '"';
    }
    // Leading white space and a sign are taken, then digits up to the first other character:
    // "\t3x" gives 3. A text that does not start with a number gives 0, and so does a number too
    // large for 32 bits, rather than the nearest limit.
    struct IntCase {
        const char* text;
        int32_t value;
    } ints[] = {{"7", 7}, {"  -12", -12},     {"\t3x", 3}, {"x3", 0},
                {"", 0},  {"99999999999", 0}, {"+4", 4}};
    for (const auto& c : ints) {
        XmlIntProperty p("Gender", 0, 0);
        ASSERT_TRUE(p.fromXml(std::string("<Gender>") + c.text + "</Gender>"));
        EXPECT_EQ(p.value, c.value) << '"' << c.text << '"';
    }
}

TEST(ContactBookValues, Identifiers) {
    EXPECT_EQ(guidOf("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"), guidOf(kIdA));
    // Reading skips leading white space, takes the 36 characters of the identifier and ignores
    // what follows them.
    EXPECT_EQ(guidOf(" \n" + kIdA + "tail").toString(), kIdA);
    EXPECT_EQ(Uuid::Guid().toString(), kZero);
    const char* bad[] = {
        "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f",   // 35 characters
        "0a1b2c3d4e5f-6071-8293-a4b5c6d7e8f9a",  // dash missing
        "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg",  // not a digit
        "",
    };
    for (const char* text : bad) {
        try {
            Uuid::Guid::parse(text);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed to extract valid uuid from stream.");
        }
    }
}

TEST(ContactBookRead, Documents) {
    // Each document is checked twice: against its written-out summary, and against the literal
    // reader by describeBook, where the two readers have to agree on the whole description.
    for (const auto& c : documentCases()) {
        EXPECT_EQ(summary(c.text), c.expected) << c.what;
        ContactBook literal;
        const bool accepted = literalReadContactBook(c.text, literal);
        EXPECT_EQ(accepted ? describeBook(literal) : "rejected", [&] {
            ContactBook b;
            return b.fromXml(c.text) ? describeBook(b) : std::string("rejected");
        }()) << c.what;
    }
}

TEST(ContactBookRead, MalformedIdentifierEndsTheWholeReading) {
    const std::string shortId = kIdA.substr(0, 35);
    const std::string texts[] = {
        book(group(shortId, "x"), contact("1")),
        book(group(kIdA, "x"), contact("1", "A", "", groupIds(shortId))),
        book(group(kIdA, "x"), "<Contact><Guid></Guid></Contact>"),
    };
    // The exception leaves fromXml instead of becoming a false result. The three texts place the
    // bad identifier in a group, in a contact's group list and, as an empty text, in a contact's
    // own Guid.
    for (const auto& text : texts) {
        ContactBook book;
        try {
            book.fromXml(text);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed to extract valid uuid from stream.");
        }
    }
    // A contact that already failed on a missing ShowName reads no further identifier.
    EXPECT_EQ(summary(book(group(kIdA, "x"), contact("1") + "<Contact><Guid>" + kIdA +
                                                 "</Guid><GGNumber>2" + "</GGNumber>" +
                                                 groupIds(shortId) + "</Contact>")),
              "groups: x | contacts: 1");
}

TEST(ContactBookRead, AttributesAreStoredAndTraced) {
    const std::string text = "<ContactBook><Groups>" + group(kIdA, "g") +
                             "</Groups><Contacts><Contact  id=\"7\" c = \"8\" b=\"\"><Guid>" +
                             kIdA +
                             "</Guid><GGNumber>5</GGNumber><ShowName kind=\"nick\" "
                             "x=\"1\">A</ShowName>" +
                             groupIds() + "</Contact></Contacts></ContactBook>";
    ContactBook book;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(book.fromXml(text));
    const std::string trace = testing::internal::GetCapturedStdout();
    // The equals sign must touch the quote: ` c = "8" b` is read as one name.
    EXPECT_EQ(trace, "ATTRR: id 7\nATTRR: c = \"8\" b \nATTRR: kind nick\nATTRR: x 1\n");
    const Contact& c = book.Contacts.items.at(0);
    // Attributes are kept sorted by name while the trace follows the document: "id" comes first in
    // the trace, yet the name starting with "c" is written before it.
    EXPECT_EQ(c.attributes, (XmlAttributes{{"id", "7"}, {"c = \"8\" b", ""}}));
    EXPECT_EQ(c.ShowName.attributes, (XmlAttributes{{"kind", "nick"}, {"x", "1"}}));
    EXPECT_EQ(c.ShowName.value, "A");
    EXPECT_NE(book.toXml().find("<Contact c = \"8\" b=\"\" id=\"7\">"), std::string::npos);
}

// A fully filled book read back field by field, and a host text with markup characters.
TEST(ContactBookRead, FullBookRoundTrip) {
    ContactBook book;
    book.Groups.items.push_back(defaultGroup());
    Group g;
    g.Id.value = guidOf(kIdB);
    // The value holds escaped text: the caller escapes before storing and unescapes after reading,
    // as the last checks do.
    g.Name.value = escapeXml("R&D <dev>");
    g.IsExpanded.value = false;
    book.Groups.items.push_back(g);
    Contact c;
    c.Guid.value = guidOf(kIdA);
    int i = 0;
    // The counter gives each field its own text, v0 for GGNumber up to v10 for Province, so
    // exchanged fields are noticed; City, the tenth, holds v9.
    for (XmlTextProperty* p :
         {&c.GGNumber, &c.ShowName, &c.MobilePhone, &c.HomePhone, &c.Email, &c.WwwAddress,
          &c.FirstName, &c.LastName, &c.Birth, &c.City, &c.Province}) {
        p->value = escapeXml("v" + std::to_string(i++) + " \"a&b\" <c>");
    }
    c.Gender.value = 2;
    c.CurrentAvatar.value = 1;
    c.Groups.items.emplace_back();
    c.Groups.items.emplace_back(g.Id.value);
    c.Avatars.items.emplace_back("avatar-empty.gif");
    c.Avatars.items.emplace_back("http://x/a.png");
    for (XmlBoolProperty* p :
         {&c.UserActivatedInMG, &c.FlagBuddy, &c.FlagNormal, &c.FlagFriend, &c.FlagIgnored}) {
        p->value = true;
    }
    book.Contacts.items.push_back(c);
    book.Contacts.items.push_back(c);
    book.Contacts.items.back().GGNumber.value = "42";

    ASSERT_TRUE(roundTripsExactly(book));
    ContactBook back;
    ASSERT_TRUE(back.fromXml(book.toXml()));
    EXPECT_EQ(describeBook(back), describeBook(book));
    EXPECT_EQ(unescapeXml(back.Groups.items[1].Name.value), "R&D <dev>");
    EXPECT_EQ(unescapeXml(back.Contacts.items[0].City.value), "v9 \"a&b\" <c>");
}

TEST(ContactBookRead, ItemsReadOnTheirOwn) {
    Contact c;
    // Text before the element is skipped, and reading ends with the first contact; the one
    // numbered 78 has no effect.
    EXPECT_TRUE(c.fromXml("junk" + contact("77", "Ola") + contact("78")));
    EXPECT_EQ(c.GGNumber.value, "77");
    // The empty last argument leaves out the groups, and a contact without them is refused.
    EXPECT_FALSE(c.fromXml(contact("77", "Ola", "", "")));
    XmlList<URL> avatars("Avatars", 0, 3);
    EXPECT_TRUE(avatars.fromXml("<Avatars><URL>a</URL><URL k=\"v\"></URL><URL>c</URL></Avatars>"));
    ASSERT_EQ(avatars.items.size(), 3u);
    EXPECT_EQ(avatars.items[1].attributes.at("k"), "v");
    EXPECT_FALSE(avatars.fromXml("<Avatars><URL>a</URL>"));
}

// Random documents built from tag fragments: the reader must agree with the literal one.
TEST(ContactBookRead, AgreesWithLiteralReaderOnRandomDocuments) {
    // Whole elements, single tags and halves such as "<Gro" and "up>", which form a tag when they
    // fall side by side. The halves and loose characters test the substring matching in places
    // that ordinary documents do not reach.
    const std::string pieces[] = {
        "<ContactBook>",
        "</ContactBook>",
        "<Groups>",
        "</Groups>",
        "<Group>",
        "</Group>",
        "<Contacts>",
        "</Contacts>",
        "<Contact>",
        "<Contact a=\"1\">",
        "</Contact>",
        "<Id>" + kIdA + "</Id>",
        "<Name>n</Name>",
        "<Name></Name>",
        "<Guid>" + kIdB + "</Guid>",
        "<GGNumber>1</GGNumber>",
        "<ShowName>s</ShowName>",
        groupIds(),
        groupIds(kIdA),
        "<Groups></Groups>",
        "<GroupId>",
        "</GroupId>",
        kZero,
        "<Avatars><URL>u</URL></Avatars>",
        "<IsExpanded>0</IsExpanded>",
        "<FlagBuddy>1</FlagBuddy>",
        "<Gro",
        "up>",
        "<Cont",
        "act>",
        "<",
        ">",
        "/",
        " ",
        "x",
        "<Gender>3</Gender>",
        group(kIdA, "g"),
        contact("5"),
    };
    // The fixed seed and the plain remainder, instead of a library distribution, give the same
    // choice of pieces on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    int accepted = 0;
    int withContacts = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 30);
        for (int k = 0; k < count; ++k) text += pieces[random() % std::size(pieces)];
        // Odd rounds put the random text inside a sound frame, after a valid group and a valid
        // contact. Purely random text would seldom be accepted.
        if (round % 2) text = book(group(kIdA, "g") + text, contact("9") + text);
        std::string fast;
        std::string literal;
        try {
            ContactBook b;
            fast = b.fromXml(text) ? describeBook(b) : "rejected";
            if (fast != "rejected") {
                ++accepted;
                withContacts += !b.Contacts.items.empty();
            }
        } catch (const std::runtime_error& e) {
            // The exception text becomes the result, so the two readers must also agree on which
            // documents throw.
            fast = e.what();
        }
        try {
            ContactBook b;
            literal = literalReadContactBook(text, b) ? describeBook(b) : "rejected";
        } catch (const std::runtime_error& e) {
            literal = e.what();
        }
        ASSERT_EQ(fast, literal) << text;
    }
    // The generator must reach accepted documents with contacts, or the check proves little.
    EXPECT_GT(accepted, 500);
    EXPECT_GT(withContacts, 200);
}

}  // namespace

namespace {

// A list of contacts longer than the blocks it is kept in: read, copied, moved and cut back,
// every contact in its place.
TEST(ContactBookRead, LongListsKeepEveryContactInOrder) {
    std::string text = "<ContactBook><Groups>" + defaultGroup().toXml() + "</Groups><Contacts>";
    for (int i = 0; i < 100; ++i) {
        Contact c;
        // The two-digit ending, 10 to 99, keeps the identifier at 36 characters. From i = 90 it
        // starts again at 10, so identifiers repeat and the contacts are told apart by their
        // numbers, 1000 to 1099.
        c.Guid.value = guidOf("00000000-0000-0000-0000-0000000000" + std::to_string(10 + i % 90));
        c.GGNumber.value = std::to_string(1000 + i);
        c.ShowName.value = "n" + std::to_string(i);
        c.Groups.items.emplace_back(Uuid::Guid());
        text += c.toXml();
    }
    text += "</Contacts></ContactBook>";
    ContactBook book;
    ASSERT_TRUE(book.fromXml(text));
    const auto numbers = [](const ContactBook& b) {
        std::string out;
        for (const Contact& c : b.Contacts.items) out += c.GGNumber.value + " ";
        return out;
    };
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += std::to_string(1000 + i) + " ";
    EXPECT_EQ(numbers(book), expected);
    EXPECT_EQ(book.Contacts.items.at(99).ShowName.value, "n99");
    EXPECT_THROW(book.Contacts.items.at(100), std::out_of_range);

    ContactBook copy = book;
    EXPECT_EQ(numbers(copy), expected);
    ContactBook moved = std::move(copy);
    EXPECT_EQ(numbers(moved), expected);
    // The source list is read after the move on purpose: it must be empty, not merely in some
    // valid state.
    EXPECT_TRUE(copy.Contacts.items.empty());  // NOLINT(bugprone-use-after-move)
    while (moved.Contacts.items.size() > 33) moved.Contacts.items.pop_back();
    // 33 contacts stay, indexes 0 to 32, so the last number is 1000 + 32.
    EXPECT_EQ(moved.Contacts.items.back().GGNumber.value, "1032");
    EXPECT_EQ(moved.toXml(), [&] {
        // The same cut on a fresh copy must give the same text as on the moved list, so copying
        // and moving lead to equal books.
        ContactBook b = book;
        while (b.Contacts.items.size() > 33) b.Contacts.items.pop_back();
        return b.toXml();
    }());
}

}  // namespace
