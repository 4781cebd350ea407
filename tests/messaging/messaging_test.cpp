// Chat messages, conferences and unacknowledged-message warnings between messaging
// managers whose sessions meet on the simulated network.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "messaging_fixture.h"

namespace plover::test {
namespace {

using messaging::splitReceivers;
using messaging::unacknowledgedWarning;

// --- Ordinary messages ------------------------------------------------------------------------

class Chat : public Network {};

// Each case gets two freshly logged-in peers. A raw & in the sent text is expected back as &amp;,
// while the tags come through as tags.
TEST_F(Chat, ReceivedMessageReachesTheHostAsHtmlFromItsSender) {
    struct Case {
        const char* what;
        bool known;
        int32_t flags;
    };
    for (const Case c : {Case{"known contact", true, 0}, Case{"unknown sender", false, 0},
                         Case{"ignored contact", true, 0x400}}) {
        SCOPED_TRACE(c.what);
        Peer& ala = join(kAla);
        Peer& bob = join(kBob);
        const int32_t row = c.known ? bob.know(kAla, "Ala", c.flags) : -1;
        ASSERT_TRUE(ala.manager->sendChatMessage(toHost("<b>Cześć</b> & <i>pa</i>"), kBob));
        ASSERT_TRUE(bob.pumpUntil(GG_EVENT_MSG));

        const std::string html = toHost("<b>Cześć</b> &amp; <i>pa</i>");
        // 0x400 marks the ignored contact. Its message still has to be kept, but only in the
        // history folder "deleted": nothing is added to the chat and no activity is announced.
        if (c.flags & 0x400) {
            EXPECT_TRUE(bob.sent("HM_MESSAGE_ADD").empty());
            const auto history = bob.sim.history();
            ASSERT_EQ(history.size(), 1u);
            EXPECT_EQ(history[0].folder, "deleted");
            EXPECT_EQ(history[0].message.body, html);
            EXPECT_TRUE(bob.sent("HM_CONTACT_ACTIVITY").empty());
        } else {
            const auto messages = bob.sim.messages();
            ASSERT_EQ(messages.size(), 1u);
            // The conversation is named by the sender's number as text, so an unknown sender gets
            // the same "1001" as a known one; only the activity notice depends on a contact row.
            EXPECT_EQ(messages[0].from, "1001");
            EXPECT_EQ(messages[0].to, "0");
            EXPECT_EQ(messages[0].body, html);
            EXPECT_EQ(messages[0].flags, 640u);
            EXPECT_EQ(messages[0].type, 1u);
            EXPECT_TRUE(messages[0].processed);
            const auto activity = bob.sent("HM_CONTACT_ACTIVITY");
            if (c.known) {
                ASSERT_EQ(activity.size(), 1u);
                EXPECT_EQ(activity[0].number("row"), row);
            } else {
                EXPECT_TRUE(activity.empty()) << "no row to announce";
            }
        }
        // Destroys both peers, which logs their sessions off, so that the next case starts with
        // empty host logs and no earlier login of the same numbers. The references ala and bob
        // dangle from here on.
        peers_.clear();
    }
}

// Once a second login of a number has its answer, the number's messages go to it, while
// the first connection, still open, is only told it has been replaced.
TEST_F(Chat, MessageRightAfterASecondLoginReachesTheNewConnection) {
    Peer& ala = join(kAla);
    Peer& first = join(kBob);
    // join returns only after the login was answered, and the server routes the number before it
    // answers. The message sent next therefore has just one right destination, with no wait
    // needed.
    Peer& second = join(kBob);
    ASSERT_TRUE(ala.manager->sendChatMessage("hej", kBob));
    ASSERT_TRUE(second.pumpUntil(GG_EVENT_MSG));
    ASSERT_EQ(second.sim.messages().size(), 1u);
    EXPECT_EQ(second.sim.messages()[0].body, "hej");
    // Reading the first connection up to its disconnect event also hands any message queued before
    // it to the manager. Without this read the empty check below would pass even if the message
    // had gone to the wrong connection.
    EXPECT_TRUE(first.pumpUntil(GG_EVENT_DISCONNECT));
    EXPECT_TRUE(first.sim.messages().empty());
}

TEST_F(Chat, SendWithoutLoggedInSessionFailsAndKeepsNothing) {
    Peer& ala = join(kAla);
    // With online false the session access answers false without calling the manager's function,
    // so this covers the path where no send is even tried.
    ala.online = false;
    EXPECT_FALSE(ala.manager->sendChatMessage("x", kBob)) << "no session";
    ala.online = true;
    gg_session* loggedIn = ala.session;
    // A new session that never logged in: the access now succeeds and it is the send itself that
    // fails. The two failures take different paths through the manager, and neither may leave an
    // entry waiting for an acknowledgement.
    gg_session* idle = gg_session_new();
    ala.session = idle;
    EXPECT_FALSE(ala.manager->sendChatMessage("x", kBob)) << "the send answers -1";
    // The logged-in session has to be back before the idle one is freed: sync needs the
    // connection, and the peer's destructor logs off and frees whatever session points to. The
    // checks above are EXPECT, not ASSERT, so a failure there still gets to this line.
    ala.session = loggedIn;
    gg_free_session(idle);
    // The server reads frames on its own time, so looking for a missing frame right away could
    // pass too early. After the ping's answer, anything sent before it would be in the server's
    // list.
    ASSERT_TRUE(sync(ala));
    EXPECT_TRUE(ala.manager->sentMessages().empty());
    EXPECT_TRUE(framesTo(GG_SEND_MSG80, kBob).empty());
}

// The dots depend on the length reaching ten, not on text being cut off: ten characters are quoted
// whole and still get "...", nine get none, and fourteen are cut to the first ten. An empty
// message leaves the bare sentence.
TEST(UnacknowledgedWarning, QuotesTenCharactersAtMost) {
    const std::string base = toHost("Wiadomość prawdopodobnie nie została wysłana: ");
    struct Case {
        const char* plain;
        const char* quoted;
    };
    for (const Case c : {Case{"abcdefghij", "abcdefghij..."}, Case{"abcdefghi", "abcdefghi"},
                         Case{"abcdefghijklmn", "abcdefghij..."}, Case{"", ""}}) {
        EXPECT_EQ(unacknowledgedWarning(c.plain), base + c.quoted) << c.plain;
    }
}

TEST_F(Chat, NeverAcknowledgedMessageIsReportedOnceAtTheSecondPass) {
    Peer& ala = join(kAla);
    join(kBob);
    const std::string base = toHost("Wiadomość prawdopodobnie nie została wysłana: ");

    // Acknowledged between the first and the second pass: no warning.
    ASSERT_TRUE(ala.manager->sendChatMessage("<b>abcde</b>fghij", kBob));
    // The entry is certain to be there even if the server has already answered: an acknowledgement
    // takes effect only when the test pumps it to the manager.
    ASSERT_EQ(ala.manager->sentMessages().size(), 1u);
    // The finished warning is built at send time and stored. Tags must go before the ten
    // characters are counted: "<b>abcde</b>fghij" gives "abcdefghij" and the dots, whereas
    // counting the markup would quote "<b>abcde</".
    EXPECT_EQ(ala.manager->sentMessages().begin()->second.text, base + "abcdefghij...")
        << "the plain part, without tags";
    // The first pass only ages the entry. It stays in the map, so an acknowledgement arriving
    // before the next pass can still remove it.
    ala.manager->ageUndeliveredMessages();
    ASSERT_TRUE(ala.pumpUntil(GG_EVENT_ACK));
    EXPECT_TRUE(ala.manager->sentMessages().empty());
    ala.manager->ageUndeliveredMessages();
    EXPECT_TRUE(ala.sim.messages().empty());

    // Never acknowledged (its acknowledgement is lost): reported once, at the second pass.
    ASSERT_TRUE(ala.manager->sendChatMessage("abcdefghi", kBob));
    // Takes the acknowledgement off the connection without dispatching it, so to the manager it
    // never came. Leaving it unread would risk a later pump delivering it.
    ASSERT_TRUE(ala.skip(GG_EVENT_ACK));
    ala.manager->ageUndeliveredMessages();
    EXPECT_TRUE(ala.sim.messages().empty()) << "first pass";
    ala.manager->ageUndeliveredMessages();
    // The second pass reports the message and forgets it; this third one proves that the warning
    // isn't repeated.
    ala.manager->ageUndeliveredMessages();
    const auto warnings = ala.sim.messages();
    ASSERT_EQ(warnings.size(), 1u);
    // The warning comes "from" the recipient, Bob, though it is made locally on Ala's side, which
    // ties it to the conversation the lost message belonged to.
    EXPECT_EQ(warnings[0].from, "1002");
    EXPECT_EQ(warnings[0].body, base + "abcdefghi");
    EXPECT_EQ(warnings[0].type, 2u);
    EXPECT_EQ(warnings[0].flags, 0x80u);
    EXPECT_EQ(warnings[0].time, 0u);
    EXPECT_TRUE(ala.manager->sentMessages().empty());
}

TEST_F(Chat, NothingWaitsForAnAcknowledgementWhileTheHostDoesNotWarn) {
    Peer& ala = join(kAla);
    join(kBob);
    ala.sim.setConfigInt(hostcol::WARN_UNACKNOWLEDGED, 0);
    ASSERT_TRUE(ala.manager->sendChatMessage("x", kBob));
    // Nothing was pumped since the send, so an empty map means that no entry was made, not that an
    // acknowledgement removed it.
    EXPECT_TRUE(ala.manager->sentMessages().empty());
}

// --- Conferences ------------------------------------------------------------------------------

class Conference : public Network {};

// A number counts only once a ';' closes it: "5;6" gives 5 alone and "7" gives nothing. The order
// of the text is kept, so "30;10;" stays 30, 10; sorting is not this function's job.
TEST(ConferenceReceivers, PiecesEndWithASemicolon) {
    struct Case {
        const char* text;
        std::vector<uint32_t> numbers;
    };
    for (const Case& c : {Case{"5;6", {5}}, Case{"1001;1002;1003;", {1001, 1002, 1003}},
                          Case{"", {}}, Case{"7", {}}, Case{"30;10;", {30, 10}}}) {
        EXPECT_EQ(splitReceivers(c.text), c.numbers) << c.text;
    }
}

TEST_F(Conference, SendGoesToEveryListedMemberOnly) {
    Peer& ala = join(kAla);
    ASSERT_TRUE(ala.manager->sendConferenceMessage("hej", "5;6"));
    ASSERT_TRUE(sync(ala));
    // Numbers 5 and 6 have no account here. That doesn't matter, as framesTo looks at what the
    // server received, not at what it delivered.
    EXPECT_EQ(framesTo(GG_SEND_MSG80, 5).size(), 1u);
    EXPECT_TRUE(framesTo(GG_SEND_MSG80, 6).empty()) << "text after the last ';' is no member";
    // Each member once, never ourselves (rows an older copy made may list either).
    ASSERT_TRUE(ala.manager->sendConferenceMessage("hej", "1002;1002;1001;1003;"));
    ASSERT_TRUE(sync(ala));
    // framesTo counts over the whole test, so the second send uses other numbers than the first.
    // From 1002, 1002, 1001 and 1003, the duplicate and Ala's own 1001 drop out, leaving one frame
    // each for Bob and Celina.
    EXPECT_EQ(framesTo(GG_SEND_MSG80, kBob).size(), 1u);
    EXPECT_EQ(framesTo(GG_SEND_MSG80, kCelina).size(), 1u);
    EXPECT_TRUE(framesTo(GG_SEND_MSG80, kAla).empty());
    EXPECT_FALSE(ala.manager->sendConferenceMessage("hej", "")) << "no member: count 0 refused";
    ala.online = false;
    EXPECT_FALSE(ala.manager->sendConferenceMessage("hej", "1002;1003;"));
}

// The pieces of a GG_SEND_MSG80 body: HTML part, plain part (each without its zero) and
// the option section after them.
struct Message80 {
    std::string html, plain, options;
};
// The body starts with 20 bytes of header whose last two words are the offsets of the plain part
// and of the options; the HTML follows at 20. With 30 bytes of HTML the plain part is at 20 + 30 +
// 1 = 51, and 51 - 21 gives the 30 back. A malformed body yields empty pieces, so the caller's
// comparisons fail instead of substr throwing.
Message80 pieces(const std::string& body) {
    // Reads a little-endian word without checking bounds, so the size test below must come before
    // the first call. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended over
    // the higher ones.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(body[at + i]);
        return v;
    };
    Message80 m;
    if (body.size() < 20) return m;
    const size_t plainAt = u32(12), optionsAt = u32(16);
    // Each offset must leave room for the zero ending the part before it. Otherwise the unsigned
    // subtractions below would wrap around to huge lengths.
    if (plainAt < 21 || optionsAt < plainAt + 1 || optionsAt > body.size()) return m;
    m.html = body.substr(20, plainAt - 21);
    m.plain = body.substr(plainAt, optionsAt - plainAt - 1);
    m.options = body.substr(optionsAt);
    return m;
}
// Lowest byte first, whatever the machine's own order: 1003 is 0x3EB and becomes EB 03 00 00.
std::string le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
}

// Both ends of a conference message convert its text as a chat message's: the markup
// becomes the plain part's formatting and the HTML part, and is shown as markup again.
TEST_F(Conference, TextTravelsAsChatTextDoes) {
    Peer& ala = join(kAla);
    Peer& bob = join(kBob);
    Peer& celina = join(kCelina);
    // Only Bob gets a contact row for Ala. That is why the same message is later prefixed "[Ala]"
    // on his side and "[1001]" on Celina's.
    bob.know(kAla, "Ala");
    ASSERT_TRUE(ala.manager->sendConferenceMessage(toHost("<b>Narada</b> i plan"), "1002;1003;"));
    ASSERT_TRUE(sync(ala));
    // Each recipient gets a frame of its own whose block lists the others but not itself, so the
    // expected bytes differ: Bob's names Celina and Celina's names Bob.
    for (const auto& [to, other] : {std::pair{kBob, kCelina}, std::pair{kCelina, kBob}}) {
        SCOPED_TRACE(to);
        EXPECT_TRUE(framesTo(GG_SEND_MSG, to).empty()) << "no old-form message";
        const auto frames = framesTo(GG_SEND_MSG80, to);
        ASSERT_EQ(frames.size(), 1u);
        const Message80 m = pieces(frames[0]);
        EXPECT_EQ(m.plain, "Narada i plan");
        EXPECT_NE(m.html.find("<b>Narada</b> i plan"), std::string::npos) << m.html;
        // The conference block naming the other member, then the formatting: bold at 0,
        // plain black from 6.
        const std::string conference = std::string("\x01", 1) + le32(1) + le32(other);
        // The explicit length 15 is needed because the literal contains zero bytes, at the first
        // of which it would otherwise end. The second format starts at 6 because "Narada" has six
        // letters.
        EXPECT_EQ(m.options, conference + std::string("\x02\x0C\x00\x00\x00\x09\x00\x00\x00"
                                                      "\x06\x00\x08\x00\x00\x00",
                                                      15));
    }
    ASSERT_TRUE(bob.pumpUntil(GG_EVENT_MSG));
    ASSERT_TRUE(celina.pumpUntil(GG_EVENT_MSG));
    ASSERT_EQ(bob.sim.messages().size(), 1u);
    EXPECT_EQ(bob.sim.messages()[0].body, "[Ala] <b>Narada</b> i plan");
    ASSERT_EQ(celina.sim.messages().size(), 1u);
    EXPECT_EQ(celina.sim.messages()[0].body, "[1001] <b>Narada</b> i plan");
}

TEST_F(Conference, ReceivedConferenceIsCreatedOnceEscapedAndReused) {
    Peer& ala = join(kAla);
    Peer& bob = join(kBob);
    Peer& celina = join(kCelina);
    // Celina's row is made before Ala's on purpose: the conference still lists Ala first, since
    // members are ordered by number and not by contact row.
    bob.know(kCelina, "Celina");
    bob.know(kAla, "Ala & <Ola>");

    ASSERT_TRUE(ala.manager->sendConferenceMessage("<3 & 1 < 2", "1002;1003;"));
    // Bob reads Ala's message before Celina sends hers. This fixes which one creates the
    // conference and the order of the messages checked below.
    ASSERT_TRUE(bob.pumpUntil(GG_EVENT_MSG));
    ASSERT_TRUE(celina.manager->sendConferenceMessage("ok", "1001;1002;"));
    ASSERT_TRUE(bob.pumpUntil(GG_EVENT_MSG));

    const auto added = bob.sent("HM_ADD_CONTACT");
    ASSERT_EQ(added.size(), 1u) << "the second message finds the conference";
    EXPECT_EQ(added[0].text("uid"), "1001;1003;");
    // A new contact is appended, so the conference is the last row.
    const int32_t row = bob.sim.contactCount() - 1;
    const auto conference = bob.sim.contact(row);
    ASSERT_TRUE(conference);
    EXPECT_EQ(conference->status, 0x2100u);
    // The row's name holds the display names as they are, while the same name is escaped in the
    // message body below, which is HTML.
    EXPECT_EQ(conference->cells.at(8).text, "Ala & <Ola>;Celina;");
    ASSERT_EQ(bob.sent("HM_CONTACT_UPDATED").size(), 1u);
    EXPECT_EQ(bob.sent("HM_CONTACT_UPDATED")[0].number("row"), row);

    const auto messages = bob.sim.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].from, "1001;1003;");
    EXPECT_EQ(messages[0].body, "[Ala &amp; &lt;Ola&gt;] &lt;3 &amp; 1 &lt; 2");
    EXPECT_EQ(messages[0].flags, 640u);
    EXPECT_EQ(messages[1].from, "1001;1003;");
    EXPECT_EQ(messages[1].body, "[Celina] ok");
    const auto window = bob.sim.messageWindow(row);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->shown.size(), 2u) << "both on the one conference row";
}

TEST_F(Conference, ReceivedConferenceIsDroppedWhileConferencesAreOff) {
    Peer& ala = join(kAla);
    Peer& bob = join(kBob);
    bob.option(col::CONFERENCES_ON, 0);
    ASSERT_TRUE(ala.manager->sendConferenceMessage("hej", "1002;1003;"));
    // The message does arrive and is dispatched; it is the manager that drops it. Without this
    // read the empty checks would prove nothing.
    ASSERT_TRUE(bob.pumpUntil(GG_EVENT_MSG));
    EXPECT_TRUE(bob.sent("HM_ADD_CONTACT").empty());
    EXPECT_TRUE(bob.sim.messages().empty());
}

TEST_F(Conference, IgnoredSenderGoesToTheIgnoredStore) {
    Peer& ala = join(kAla);
    Peer& bob = join(kBob);
    bob.know(kAla, "Ala", 0x400);
    ASSERT_TRUE(ala.manager->sendConferenceMessage("hej", "1002;1003;"));
    ASSERT_TRUE(bob.pumpUntil(GG_EVENT_MSG));
    EXPECT_TRUE(bob.sim.messages().empty());
    const auto history = bob.sim.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].folder, "deleted");
    // The stored message is filed under the conference's member list, not under the ignored
    // sender's own number.
    EXPECT_EQ(history[0].message.from, "1001;1003;");
}

// The flags the plug-in itself wrote into a row's flags column (2), -1 when it wrote none.
int64_t flagsWritten(const Peer& peer, int32_t row) {
    int64_t value = -1;
    for (const LogEntry& e : peer.sent("SetValue")) {
        if (e.number("table") == TABLE_CONTACTS && e.number("row") == row &&
            e.number("column") == contactcol::FLAGS) {
            value = e.number("value");
        }
    }
    return value;
}

TEST_F(Conference, CreatedFromTheSelectionOnceForTheSameMembers) {
    // No login is needed: creating a conference from the selection works on the host's contacts
    // alone, so this peer stands outside the network.
    Peer bob(kBob);
    bob.option(col::LOGIN, kBob);
    const int32_t celina = bob.know(kCelina, "Celina");
    const int32_t ala = bob.know(kAla, "Ala");
    const int32_t self = bob.know(kBob, "Ja");

    // Selected twice over, and with our own number among them: the members are the others.
    bob.sim.setSelection({celina, ala, self, ala});
    bob.manager->createConference();
    // The conference row is expected directly after the last contact added, which is Bob's own.
    const int32_t row = self + 1;
    ASSERT_EQ(bob.sent("HM_ADD_CONTACT").size(), 1u);
    EXPECT_EQ(bob.sent("HM_ADD_CONTACT")[0].text("uid"), "1001;1003;");
    const auto made = bob.sim.contact(row);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->cells.at(8).text, "Ala;Celina;");
    EXPECT_EQ(made->status, 0x2100u);
    EXPECT_EQ(flagsWritten(bob, row), 0x2000) << "the plug-in marks the row itself";

    // The same members again, once through the conference row itself: the same row.
    bob.sim.setSelection({ala, celina});
    bob.manager->createConference();
    // Selecting the conference row stands for selecting its members, so it leads back to the same
    // list "1001;1003;" and the same row.
    bob.sim.setSelection({row});
    bob.manager->createConference();
    EXPECT_EQ(bob.sent("HM_ADD_CONTACT").size(), 1u);
    const auto commands = bob.sent("HM_RUN_COMMAND");
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].number("command"), 138);
    EXPECT_EQ(commands[0].number("p1"), row);
    EXPECT_EQ(commands[0].number("p2"), 1);
    EXPECT_EQ(bob.sim.shownContacts(), (std::vector<int32_t>{row, row, row}));
    EXPECT_TRUE(
        bob.sim.waitFor("HM_LOG", "Created conference contact id: " + std::to_string(row), 0));
    // The logged count is that of the selected rows, 4, taken before the duplicate and our own
    // number are left out; the conference itself has two members.
    EXPECT_TRUE(bob.sim.waitFor("HM_LOG", "Creating conference from 4 contacts", 0))
        << "the count is written as a number";

    // Nobody but ourselves: no row, and the user is told.
    bob.sim.setSelection({self});
    bob.manager->createConference();
    EXPECT_EQ(bob.sent("HM_ADD_CONTACT").size(), 1u);
    EXPECT_EQ(bob.sent("HM_SHOW_INFO").size(), 1u);
}

// Received member lists as a hostile or careless peer may send them, on Bob's side.
TEST_F(Conference, ReceivedMembersAreDistinctOthersAndMeetOnOneRow) {
    Peer& bob = join(kBob);
    const int32_t ignoredRow = bob.know(4004, "Natręt", 0x400);
    std::vector<uint32_t> crowd;
    // A hundred recipients plus the sender make 101 members, the smallest count over the limit,
    // and the number the log line at the end must show.
    for (uint32_t n = 0; n < 100; ++n) crowd.push_back(5000 + n);  // and the sender
    struct Case {
        const char* what;
        uint32_t sender;
        std::vector<uint32_t> recipients;
        const char* row;  // the conference row shown, "" for none
    };
    const Case cases[] = {
        {"a member twice", kAla, {kCelina, kCelina}, "1001;1003;"},
        {"our own number among them", kAla, {kBob, kCelina}, "1001;1003;"},
        {"another member writes to the same ones", kCelina, {kAla, kBob}, "1001;1003;"},
        {"only us besides the sender: a chat message", kAla, {kBob, kBob}, ""},
        {"more than 100 members", kAla, crowd, ""},
        {"an ignored sender", 4004, {kAla, kBob}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t rowsBefore = static_cast<size_t>(bob.sim.contactCount());
        const size_t messagesBefore = bob.sim.messages().size();
        // The event only points at the text and the recipients, so both must be modifiable copies
        // that live until the call returns.
        std::vector<uint32_t> recipients = c.recipients;
        char text[] = "hej";
        gg_event_msg m{};
        m.sender = c.sender;
        m.message = text;
        m.recipients_count = static_cast<int>(recipients.size());
        m.recipients = recipients.data();
        bob.manager->receiveConferenceMessage(m);
        const auto messages = bob.sim.messages();
        if (*c.row) {
            ASSERT_EQ(messages.size(), messagesBefore + 1);
            EXPECT_EQ(messages.back().from, c.row);
        } else if (c.recipients.size() == 2 && c.recipients[0] == kBob) {
            ASSERT_EQ(messages.size(), messagesBefore + 1);
            EXPECT_EQ(messages.back().from, "1001");
            EXPECT_EQ(messages.back().body, "hej");
        } else {
            EXPECT_EQ(messages.size(), messagesBefore);
        }
        EXPECT_LE(static_cast<size_t>(bob.sim.contactCount()), rowsBefore + 1);
    }
    const auto added = bob.sent("HM_ADD_CONTACT");
    ASSERT_EQ(added.size(), 1u) << "one row for the one set of members";
    const int32_t row = bob.host.findContact(NET_GG, "1001;1003;");
    // Being greater than ignoredRow shows both that the lookup found a row and that it was added
    // after the ignored contact.
    ASSERT_GT(row, ignoredRow);
    EXPECT_EQ(flagsWritten(bob, row), 0x2000) << "the plug-in marks the row itself";
    EXPECT_EQ(bob.sim.contact(row)->status, 0x2100u);
    EXPECT_EQ(bob.sim.history().size(), 1u) << "the ignored sender's message is kept aside";
    EXPECT_TRUE(bob.sim.waitFor("HM_LOG", "with 101 members", 0));
}

// A row an older copy made is marked when its members write again.
TEST_F(Conference, AnUnmarkedRowIsMarkedWhenUsed) {
    Peer& bob = join(kBob);
    const int32_t row = bob.sim.addContact("1001;1003;", NET_GG, "Narada", 0);
    char text[] = "hej";
    // The list names only the other recipient. The manager adds the sender 1001 to 1003 and so
    // arrives at the existing row's "1001;1003;".
    uint32_t recipients[] = {kCelina};
    gg_event_msg m{};
    m.sender = kAla;
    m.message = text;
    m.recipients_count = 1;
    m.recipients = recipients;
    bob.manager->receiveConferenceMessage(m);
    // The second message finds the mark already set, so it must neither write the flag nor
    // announce an update again.
    bob.manager->receiveConferenceMessage(m);
    EXPECT_TRUE(bob.sent("HM_ADD_CONTACT").empty());
    EXPECT_EQ(flagsWritten(bob, row), 0x2000);
    EXPECT_EQ(bob.sent("HM_CONTACT_UPDATED").size(), 1u) << "marked once";
    EXPECT_EQ(bob.sim.contact(row)->cells.at(8).text, "Narada") << "its name is kept";
    EXPECT_EQ(bob.sim.messages().size(), 2u);
}

TEST_F(Conference, DisplayListSkipsMembersTheHostDoesNotKnow) {
    Peer bob(kBob);
    bob.know(kCelina, "Celina");
    // Ala has no contact row, so she is left out entirely, without her number as a substitute. The
    // names can thus be fewer than the members, and only the number list identifies a conference.
    EXPECT_EQ(bob.manager->makeDisplayList({kAla, kCelina}), "Celina;");
    // Numbers stand in numeric order; sorted as text they would read 10, 200, 3 and name a
    // different row.
    EXPECT_EQ(messaging::makeUinsList({3, 10, 200}), "3;10;200;");
}

}  // namespace
}  // namespace plover::test
