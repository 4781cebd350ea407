// The notify list: which contacts are watched and as what, at login and while logged in,
// and the hidden-status toggle.
#include "contacts/notify_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "../contacts/contactbook_documents.h"
#include "host/ui_ids.h"
#include "platform/files.h"
#include "protocol/packets.h"
#include "session_fixture.h"

namespace plover::test {
namespace {

TEST(NotifyList, AccountNumbersReadAsAtoiDoes) {
    struct Case {
        const char* text;
        uint32_t number;
    };
    // Leading blanks and a plus sign are skipped and reading stops at the first character that is
    // no digit, so "12 34" gives 12. Text without leading digits gives 0, which callers cannot
    // tell from a real 0. Values are taken modulo 2^32: "-1" becomes 4294967295, and 99999999999
    // less 23 times 4294967296 leaves 1215752191.
    const Case cases[] = {
        {"123", 123},
        {"  42abc", 42},
        {"abc", 0},
        {"", 0},
        {"+7", 7},
        {"\t\n 9", 9},
        {"12 34", 12},
        {"-1", 4294967295u},
        {"4294967295", 4294967295u},
        {"x12", 0},
        // Past 32 bits the value wraps on every platform (strtoul saturates where long has
        // 32 bits): every reader of account numbers agrees.
        {"99999999999", 1215752191u},
    };
    for (const Case& c : cases) EXPECT_EQ(parseAccountNumber(c.text), c.number) << c.text;
}

TEST(NotifyList, TypeOfTheFlags) {
    struct Case {
        int32_t flags;
        uint8_t type;
    };
    // Blocked outranks offline: 0x1400 carries both 0x400 and 0x1000 and still gives blocked. The
    // other bits tried here, 0x2000 and the low byte, leave the type normal.
    const Case cases[] = {
        {0, GG_USER_NORMAL},       {0x400, GG_USER_BLOCKED}, {0x1000, GG_USER_OFFLINE},
        {0x1400, GG_USER_BLOCKED}, {0x2000, GG_USER_NORMAL}, {0x0FF, GG_USER_NORMAL},
    };
    for (const Case& c : cases) EXPECT_EQ(notifyTypeOfFlags(c.flags), c.type) << c.flags;
}

// Lets a test compare two views of one list: what the server received, decoded from frames, and
// what the plug-in's own manager holds.
class NotifyListTest : public SessionTest {
  protected:
    // Entries of a GG_ADD_NOTIFY / GG_REMOVE_NOTIFY / GG_NOTIFY_* body.
    static std::map<uint32_t, uint8_t> entries(const sim::Frame& f) {
        // Keyed by account number, so a number repeated in a body collapses to one entry, the
        // later type winning; size() counts distinct numbers.
        std::map<uint32_t, uint8_t> out;
        // Each record is five bytes, a 32-bit number and then its type. Adding to `at` rather than
        // subtracting from the unsigned size keeps an empty body from wrapping round, and a
        // cut-off last record is ignored.
        for (size_t at = 0; at + 5 <= f.body.size(); at += 5) {
            out[sim::get32(f.body, at)] = static_cast<uint8_t>(f.body[at + 4]);
        }
        return out;
    }
    std::map<uint32_t, uint8_t> notifyTypes() {
        return module_->feature<NotifyListManager>()->notifyTypes();
    }
};

// Covers each rule of the login list at once. The conference (3004) and the contact of network 7
// (3005) are left out, "abc" is still listed as 0 and "77xyz" as 77, and 3002 with both flags is
// blocked (4), not offline (1).
TEST_F(NotifyListTest, BuiltFromTheNetworkContactsAndSentAfterLogin) {
    host_->addContact("3001");
    host_->addContact("3002", NET_GG, "", contactcol::FLAG_IGNORED | contactcol::FLAG_HIDDEN_FROM);
    host_->addContact("3003", NET_GG, "", contactcol::FLAG_HIDDEN_FROM);
    host_->addContact("3004", NET_GG, "", contactcol::FLAG_CONFERENCE);
    host_->addContact("3005", 7);
    host_->addContact("3006", NET_GG, "", contactcol::FLAG_HIDDEN_FROM);
    host_->addContact("3006", NET_GG, "", contactcol::FLAG_IGNORED);  // the higher row wins
    host_->addContact("abc");
    host_->addContact("77xyz");
    start();
    logIn();
    // The list goes out after the login, so being online does not yet mean the server has it;
    // reading the frames without this wait would race.
    ASSERT_TRUE(net_->waitNotifyLists(kUin, 1, 5000));
    const std::map<uint32_t, uint8_t> expected = {
        {0, 3}, {77, 3}, {3001, 3}, {3002, 4}, {3003, 1}, {3006, 4},
    };
    EXPECT_EQ(net_->notifyListOf(kUin), expected);
    EXPECT_EQ(notifyTypes(), expected);
    // Six entries fit in one part, and a single part is sent as the last one, with no first part
    // before it.
    ASSERT_EQ(frames(GG_NOTIFY_LAST).size(), 1u);
    EXPECT_TRUE(frames(GG_NOTIFY_FIRST).empty());
    EXPECT_TRUE(frames(GG_LIST_EMPTY).empty());
    // In ascending order on the wire.
    const std::string body = frames(GG_NOTIFY_LAST)[0].body;
    // Six records of five bytes; the last one starts at 25.
    ASSERT_EQ(body.size(), 30u);
    EXPECT_EQ(sim::get32(body, 0), 0u);
    EXPECT_EQ(sim::get32(body, 25), 3006u);
}

// Contacts exist, but none can be watched, so what counts is the filtered list and not the number
// of rows. The empty list has its own frame instead of a last part without entries.
TEST_F(NotifyListTest, NoNetworkContactsSendsTheEmptyList) {
    host_->addContact("3004", NET_GG, "", contactcol::FLAG_CONFERENCE);
    host_->addContact("3005", 7);
    start();
    logIn();
    ASSERT_TRUE(waitFrames(GG_LIST_EMPTY, 1));
    EXPECT_TRUE(frames(GG_NOTIFY_LAST).empty());
    EXPECT_TRUE(frames(GG_NOTIFY_FIRST).empty());
    EXPECT_TRUE(notifyTypes().empty());
}

TEST_F(NotifyListTest, ListsLongerThanAPartAreSplit) {
    // One more than the 400 entries a part holds: 10000 to 10399 fill the first part and 10400
    // alone is left for the last.
    for (uint32_t i = 0; i < 401; ++i) host_->addContact(std::to_string(10000 + i));
    start();
    logIn();
    ASSERT_TRUE(net_->waitNotifyLists(kUin, 1, 5000));
    ASSERT_EQ(frames(GG_NOTIFY_FIRST).size(), 1u);
    EXPECT_EQ(entries(frames(GG_NOTIFY_FIRST)[0]).size(), 400u);
    ASSERT_EQ(frames(GG_NOTIFY_LAST).size(), 1u);
    EXPECT_EQ(entries(frames(GG_NOTIFY_LAST)[0]), (std::map<uint32_t, uint8_t>{{10400, 3}}));
}

TEST_F(NotifyListTest, AddedAndRemovedWhileLoggedIn) {
    start();
    logIn();
    const int32_t ignored = host_->addContact("4001", NET_GG, "", contactcol::FLAG_IGNORED);
    const int32_t conference = host_->addContact("4002", NET_GG, "", contactcol::FLAG_CONFERENCE);
    const int32_t foreign = host_->addContact("4003", 7);
    // The two contacts that must send nothing are announced first. Were the ignored one first, the
    // wait for one frame could end before a wrong second frame arrived.
    call(HM_CONTACT_ADDED, static_cast<HostParam>(conference));
    call(HM_CONTACT_ADDED, static_cast<HostParam>(foreign));
    EXPECT_EQ(call(HM_CONTACT_ADDED, static_cast<HostParam>(ignored)), 0);
    ASSERT_TRUE(waitFrames(GG_ADD_NOTIFY, 1));
    // Only the ignored contact's frame went out (frames arrive in order), as normal (3).
    const auto added = frames(GG_ADD_NOTIFY);
    ASSERT_EQ(added.size(), 1u);
    // The login list would give the same flag type 4; a contact announced while logged in goes out
    // as 3 whatever its flags say.
    EXPECT_EQ(entries(added[0]), (std::map<uint32_t, uint8_t>{{4001, 3}}));
    EXPECT_EQ(notifyTypes(), (std::map<uint32_t, uint8_t>{{4001, 3}}));

    // Removal withdraws with the type the flags give now.
    host_->setContactInt(ignored, contactcol::FLAGS, contactcol::FLAG_HIDDEN_FROM);
    call(HM_CONTACT_REMOVED, static_cast<HostParam>(conference));
    call(HM_CONTACT_REMOVED, static_cast<HostParam>(foreign));
    EXPECT_EQ(call(HM_CONTACT_REMOVED, static_cast<HostParam>(ignored)), 0);
    ASSERT_TRUE(waitFrames(GG_REMOVE_NOTIFY, 1));
    const auto removed = frames(GG_REMOVE_NOTIFY);
    ASSERT_EQ(removed.size(), 1u);
    // The list held 4001 as 3, yet the frame carries 1: the type is worked out again from the
    // flags at removal, not taken from the stored entry.
    EXPECT_EQ(entries(removed[0]), (std::map<uint32_t, uint8_t>{{4001, GG_USER_OFFLINE}}));
    EXPECT_TRUE(notifyTypes().empty());
}

TEST_F(NotifyListTest, AddedAndRemovedWhileNotLoggedInChangeNothing) {
    const int32_t kept = host_->addContact("5001");
    start();
    const int32_t row = host_->addContact("5002");
    call(HM_CONTACT_ADDED, static_cast<HostParam>(row));
    // This only tells the plug-in of a removal; the row stays in the host, which is why 5001 is in
    // the list built at the login below.
    call(HM_CONTACT_REMOVED, static_cast<HostParam>(kept));
    EXPECT_TRUE(notifyTypes().empty()) << "the list is built at the next login only";

    // After a logoff the list stays as it was sent.
    logIn();
    call(HM_DISCONNECT);
    // The list is compared only once both threads are gone, so nothing of the old login can still
    // change it.
    ASSERT_TRUE(waitThreadsEnded());
    const auto sentList = notifyTypes();
    EXPECT_EQ(sentList, (std::map<uint32_t, uint8_t>{{5001, 3}, {5002, 3}}));
    call(HM_CONTACT_REMOVED, static_cast<HostParam>(kept));
    call(HM_CONTACT_ADDED, static_cast<HostParam>(host_->addContact("5003")));
    EXPECT_EQ(notifyTypes(), sentList);
    EXPECT_TRUE(frames(GG_ADD_NOTIFY).empty());
    EXPECT_TRUE(frames(GG_REMOVE_NOTIFY).empty());
}

// The list is built before the login and sent after it: contacts added or removed in
// between are watched or withdrawn right after the list went out.
TEST_F(NotifyListTest, ChangesDuringTheLoginFollowTheList) {
    const int32_t removed = host_->addContact("6001");
    host_->addContact("6002");
    GatedHub gated;
    ASSERT_TRUE(gated.start(login_.port()));
    // Must be set before the status change, because the login asks the hub at this port. SetUp had
    // pointed it at the ordinary hub, which answers without holding the query.
    gg_hub_port = gated.port();
    start();
    setStatus(ST_ONLINE);
    ASSERT_TRUE(gated.waitQuery());  // the list is built; the login waits for the hub
    // 6003 came too late for the built list and 6001 is already in it, so one needs an add and the
    // other a withdrawal once the session exists.
    const int32_t added = host_->addContact("6003");
    call(HM_CONTACT_ADDED, static_cast<HostParam>(added));
    call(HM_CONTACT_REMOVED, static_cast<HostParam>(removed));
    gated.open();
    ASSERT_TRUE(waitConnected());
    ASSERT_TRUE(waitFrames(GG_REMOVE_NOTIFY, 1));
    ASSERT_TRUE(waitFrames(GG_ADD_NOTIFY, 1));
    EXPECT_EQ(entries(frames(GG_ADD_NOTIFY)[0]), (std::map<uint32_t, uint8_t>{{6003, 3}}));
    EXPECT_EQ(entries(frames(GG_REMOVE_NOTIFY)[0]), (std::map<uint32_t, uint8_t>{{6001, 3}}));
    EXPECT_EQ(notifyTypes(), (std::map<uint32_t, uint8_t>{{6002, 3}, {6003, 3}}));
}

TEST_F(NotifyListTest, HiddenStatusToggle) {
    const char kWarning[] = "Ta opcja działa tylko po włączeniu pokazywania statusu tylko znajomym";
    for (const uint32_t flags : {0u, 0x8000u}) {
        SCOPED_TRACE(flags);
        // Each round needs a fresh host and log. The framework's own SetUp and TearDown run once
        // around the whole loop, so the fixture is rebuilt by hand here.
        TearDown();
        SetUp();
        const int32_t row = host_->addContact("6001", NET_GG, "", contactcol::FLAG_IGNORED);
        start();
        const size_t from = host_->logSize();
        toggleHiddenStatus(state().host, flags, row);
        // Only the hidden bit flips; the ignored bit set beforehand must survive both toggles.
        EXPECT_EQ(host_->contact(row)->cells[contactcol::FLAGS].number,
                  static_cast<int32_t>(contactcol::FLAG_IGNORED | contactcol::FLAG_HIDDEN_FROM));
        const auto info = sent("HM_SHOW_INFO", from);
        // The warning appears only when the flags lack friends-only (0x8000), and it does not stop
        // the toggle: the column changes in both rounds.
        ASSERT_EQ(info.size(), flags ? 0u : 1u);
        if (!info.empty()) {
            EXPECT_EQ(info[0].text("text"), kWarning);
        }
        const auto refresh = sent("HM_CONTACT_REFRESH", from);
        ASSERT_EQ(refresh.size(), 1u);
        EXPECT_EQ(refresh[0].number("row"), row);
        toggleHiddenStatus(state().host, flags, row);
        EXPECT_EQ(host_->contact(row)->cells[contactcol::FLAGS].number,
                  static_cast<int32_t>(contactcol::FLAG_IGNORED));
    }
}

TEST_F(NotifyListTest, StatusMenuAndHideStatusActions) {
    const int32_t row = host_->addContact("6002");
    start();
    host_->action(copy_, column(act::STATUS_AWAY));
    ASSERT_TRUE(waitConnected());
    // Being connected is the plug-in's view; the server may record the status a little later, so
    // it is polled.
    ASSERT_TRUE(eventually(*host_, [&] { return net_->statusOf(kUin) == 0x0003u; }));
    const size_t from = host_->logSize();
    host_->action(copy_, column(act::HIDE_STATUS), ActionNotice::CODE_USED,
                  static_cast<uint32_t>(row));
    EXPECT_EQ(host_->contact(row)->cells[contactcol::FLAGS].number,
              static_cast<int32_t>(contactcol::FLAG_HIDDEN_FROM));
    EXPECT_EQ(sent("HM_SHOW_INFO", from).size(), 1u) << "friends-only is off";
    // Toggling the hidden flag while logged in changes the contact's column but sends no notify
    // frame.
    EXPECT_TRUE(frames(GG_ADD_NOTIFY).empty() && frames(GG_REMOVE_NOTIFY).empty());
    host_->action(copy_, column(act::STATUS_OFFLINE));
    // The plug-in counts as disconnected as soon as the action returns, while the server learns of
    // it later and is waited for.
    EXPECT_FALSE(connection().connected());
    EXPECT_TRUE(net_->waitOnline(kUin, false, 5000));
}

// The host tells no plug-in about rows a plug-in created: contacts a file import adds while
// logged in are watched by that session at once, and the ones already there stay as they are.
TEST_F(NotifyListTest, ContactsImportedWhileLoggedInAreWatched) {
    host_->addContact("6001");
    start();
    logIn();
    const std::string file = host_->rootFolder() + "/lista.xml";
    {
        // The inner scope closes the stream, so the whole document is on disk before the import
        // reads it.
        std::ofstream out(file, std::ios::binary);
        out << docs::book(docs::group(docs::kZero, "Pozostali"),
                          docs::contact("6001") + docs::contact("4005", "Ola"));
    }
    // Queued before the action, since the import asks for its file while the action runs.
    host_->queueFileAnswer(file);
    host_->action(copy_, column(act::IMPORT_FILE));
    ASSERT_TRUE(waitFrames(GG_ADD_NOTIFY, 1));
    const auto added = frames(GG_ADD_NOTIFY);
    // The file names 6001 as well, but that contact already exists and was sent with the login
    // list, so only 4005 causes a frame.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(entries(added[0]), (std::map<uint32_t, uint8_t>{{4005, 3}}));
    EXPECT_EQ(notifyTypes(), (std::map<uint32_t, uint8_t>{{4005, 3}, {6001, 3}}));
}

}  // namespace
}  // namespace plover::test
