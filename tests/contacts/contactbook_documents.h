// Small ContactBook documents shared by the format tests and the fuzz seeds.
#pragma once

#include <string>
#include <vector>

namespace docs {

// Builds ContactBook texts from small string helpers and pairs whole documents with the result a
// reader must give for them. group, groupIds and contact make single elements, book sets them into
// the two root lists, and documentCases mixes these with hand-written fragments for odd or broken
// layouts. The helpers insert their arguments unchanged, so a caller passes text that is already
// escaped and can also pass broken markup. An expected result is either "rejected" or the kept
// group names and contact numbers in reading order.
inline const std::string kZero = "00000000-0000-0000-0000-000000000000";
// All sixteen bytes differ, so a swapped or misplaced byte shows up in a comparison. The letters
// are lower case because tests compare this text with the output of toString.
inline const std::string kIdA = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
inline const std::string kIdB = "ffeeddcc-bbaa-9988-7766-554433221100";

// "<Group><Id>id</Id><Name>name</Name>extra</Group>"
inline std::string group(const std::string& id, const std::string& name,
                         const std::string& extra = "") {
    // The extra elements follow Name. A name such as R&D has to arrive as "R&amp;D", since nothing
    // is escaped here.
    return "<Group><Id>" + id + "</Id><Name>" + name + "</Name>" + extra + "</Group>";
}

// With no argument this gives one membership with the zero identifier, the one the default group
// carries. It is the smallest Groups list the other helpers use for a contact.
inline std::string groupIds(const std::string& id = kZero) {
    return "<Groups><GroupId>" + id + "</GroupId></Groups>";
}

// A contact with its required children; `groups` replaces the Groups list.
inline std::string contact(const std::string& number, const std::string& name = "Ala",
                           const std::string& extra = "", const std::string& groups = groupIds()) {
    // Each contact made here has the same Guid, so tests tell contacts apart by GGNumber. An empty
    // `groups` drops the list altogether, and the reader then refuses the contact.
    return "<Contact><Guid>" + kIdA + "</Guid><GGNumber>" + number + "</GGNumber><ShowName>" +
           name + "</ShowName>" + groups + extra + "</Contact>";
}

// Both arguments may be empty: the two list elements are still there, and the reader accepts such
// a book with no items.
inline std::string book(const std::string& groups, const std::string& contacts) {
    return "<ContactBook><Groups>" + groups + "</Groups><Contacts>" + contacts +
           "</Contacts></ContactBook>";
}

// Whole documents: which groups and contacts the reader keeps.
struct DocumentCase {
    // Printed when a case fails, as the documents are hard to tell apart by their text.
    const char* what;
    // Non-ASCII letters are CP1250 bytes. Some literals are split after a \x escape because a
    // following letter from a to f, as the "e" after \xB3, would be read as part of the escape.
    std::string text;
    // Each item is preceded by one blank, so an empty list leaves just "groups:" or "contacts:".
    // Names stay escaped, as in "R&amp;D", because the reader keeps the text as it stands.
    std::string expected;
};

// An item that cannot be read ends its own list but does not reject the book: contacts 1, one
// without Groups, and 3 give "contacts: 1". Rejection comes from the root level, when the root
// element or one of its two lists is not found.
inline std::vector<DocumentCase> documentCases() {
    const std::string g1 = group(kIdA, "Praca");
    const std::string g2 = group(kIdB, "Dom");
    return {
        {"plain", book(g1 + g2, contact("1") + contact("2")), "groups: Praca Dom | contacts: 1 2"},
        {"every element",
         book(group(kZero,
                    "Pozosta\xB3"
                    "e",
                    "<IsRemovable>false</IsRemovable>") +
                  group(kIdA, "R&amp;D", "<IsExpanded>false</IsExpanded>"),
              "<Contact><Guid>" + kIdB +
                  "</Guid><GGNumber>1234</GGNumber><ShowName>Ala &lt;3</ShowName>"
                  "<MobilePhone>600</MobilePhone><HomePhone>22</HomePhone><Email>a@b.pl</Email>"
                  "<WwwAddress>http://a.pl/?x=1&amp;y=2</WwwAddress><FirstName>Ala</FirstName>"
                  "<LastName>Kot</LastName><Gender>2</Gender><Birth>31 grudzie\xF1 1980</Birth>"
                  "<City>Nowa 1 \xA3\xF3"
                  "d\x9F</City><Province>\xB3\xF3"
                  "dzkie</Province>"
                  "<Groups><GroupId>" +
                  kZero + "</GroupId><GroupId>" + kIdA +
                  "</GroupId></Groups><CurrentAvatar>1</CurrentAvatar><Avatars><URL>"
                  "avatar-empty.gif</URL></Avatars><UserActivatedInMG>true</UserActivatedInMG>"
                  "<FlagBuddy>true</FlagBuddy><FlagNormal>true</FlagNormal><FlagFriend>true"
                  "</FlagFriend><FlagIgnored>true</FlagIgnored></Contact>"),
         "groups: Pozosta\xB3"
         "e R&amp;D | contacts: 1234"},
        {"no root", "<Groups></Groups><Contacts></Contacts>", "rejected"},
        {"root end tag first", "</ContactBook>" + book(g1, contact("1")), "rejected"},
        {"root with attributes",
         "<ContactBook v=\"1\"><Groups>" + g1 + "</Groups><Contacts>" + contact("1") +
             "</Contacts></ContactBook>",
         "rejected"},
        {"no root Groups",
         "<ContactBook><Contacts>" + contact("1", "A", "", "") + "</Contacts></ContactBook>",
         "rejected"},
        {"no Contacts", "<ContactBook><Groups>" + g1 + "</Groups></ContactBook>", "rejected"},
        {"empty lists", book("", ""), "groups: | contacts:"},
        // The first contact's Groups list is taken for the root's and erased from it.
        {"root Groups after Contacts",
         "<ContactBook><Contacts>" + contact("1") + contact("2") + "</Contacts><Groups>" + g1 +
             "</Groups></ContactBook>",
         "groups: | contacts:"},
        {"contact without Groups ends the list",
         book(g1, contact("1") + contact("2", "B", "", "") + contact("3")),
         "groups: Praca | contacts: 1"},
        {"group with empty Name ends the list",
         book(g1 + group(kIdB, "") + group(kIdB, "Dom"), contact("1")),
         "groups: Praca | contacts: 1"},
        {"group without Id", book("<Group><Name>x</Name></Group>" + g1, contact("1")),
         "groups: | contacts: 1"},
        {"contact with empty ShowName", book(g1, contact("1", "") + contact("2")),
         "groups: Praca | contacts:"},
        {"empty contact Groups list is enough",
         book(g1, contact("1", "A", "", "<Groups></Groups>")), "groups: Praca | contacts: 1"},
        {"group start tag with attributes is not found",
         book("<Group a=\"1\"><Id>" + kIdA + "</Id><Name>x</Name></Group>", contact("1")),
         "groups: | contacts: 1"},
        {"attributes on Contacts, Contact and a simple element",
         "<ContactBook><Groups>" + g1 + "</Groups><Contacts n=\"2\"><Contact id=\"7\"><Guid>" +
             kIdA + "</Guid><GGNumber x=\"y\">5</GGNumber><ShowName>A</ShowName>" + groupIds() +
             "</Contact></Contacts></ContactBook>",
         "groups: Praca | contacts: 5"},
        {"declaration and white space",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ContactBook>\n <Groups>\n  " + g1 +
             "\n </Groups>\n <Contacts>\n  " + contact("1") + "\n </Contacts>\n</ContactBook>\n",
         "groups: Praca | contacts: 1"},
        {"white space inside a text is kept", book(group(kIdA, " Praca "), contact(" 1")),
         "groups:  Praca  | contacts:  1"},
        // An element whose end tag stands before its start tag counts as missing.
        {"Name end tag before its start tag",
         book("<Group><Id>" + kIdA + "</Id></Name><Name>x</Group>", contact("1")),
         "groups: | contacts: 1"},
        // Cutting the first item joins "<Gro" and "up>": the joined tag is the next item.
        {"tag formed across a cut",
         book("<Gro" + g1 + "up><Id>" + kIdB + "</Id><Name>Dom</Name></Group>", contact("1")),
         "groups: Praca Dom | contacts: 1"},
        {"contact tag formed across a cut",
         book(g1, "<Cont" + contact("1") + "act><Guid>" + kIdB + "</Guid><GGNumber>2</GGNumber>" +
                      "<ShowName>B</ShowName>" + groupIds() + "</Contact>"),
         "groups: Praca | contacts: 1 2"},
        {"name matched as a prefix",
         book(g1, "<Contactx><Guid>" + kIdA +
                      "</Guid><GGNumberx>9</GGNumber><ShowName>A</ShowName>" + groupIds() +
                      "</Contact>"),
         "groups: Praca | contacts: 9"},
    };
}

}  // namespace docs
