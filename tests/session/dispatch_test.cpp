// The event dispatch: contacts' presence, unknown numbers, status forwards, the server's
// disconnection notice, acknowledgements, the rows that hand events on, and deliverMessage.
#include "session/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "session_fixture.h"

namespace plover::test {
namespace {

// Builds events by hand, passes them to dispatchEvent and checks what came out: the messages the
// simulated host logged, or the hook calls a recording feature noted. Most tests read the log size
// into `from` before acting, so that earlier messages from start-up or a previous pass do not
// count. The dispatch runs on the test's own thread, so results can be checked as soon as it
// returns. The last test differs: it sends frames from the simulated server, and the session
// thread does the dispatching while a hook holds it at a chosen point.
char* copyText(const char* text) {
    return text ? strdup(text) : nullptr;
}

// Sets the type and nothing else. The caller fills the union member belonging to that type; events
// dispatched as they come from here, such as GG_EVENT_DISCONNECT, rely on what gg_event_new() left
// in the rest.
gg_event* newEvent(gg_event_t type) {
    gg_event* e = gg_event_new();
    e->type = type;
    return e;
}

// `status` is the network's status word, not one of the host's ST_ values. A null `descr` stays
// null, so "no description" remains distinct from an empty one.
gg_event* status80(uint32_t uin, uint32_t status, const char* descr) {
    gg_event* e = newEvent(GG_EVENT_STATUS80);
    e->event.status80.uin = uin;
    e->event.status80.status = status;
    e->event.status80.descr = copyText(descr);
    return e;
}

struct Entry {
    uint32_t uin;
    uint32_t status;
    // Borrowed, in practice from string literals; notifyList() makes the heap copy that the event
    // carries.
    const char* descr;
};
gg_event* notifyList(const std::vector<Entry>& entries) {
    gg_event* e = newEvent(GG_EVENT_NOTIFY_EXT);
    // The event carries no count, so the list ends at an entry whose number is 0. calloc with one
    // entry too many supplies it: two contacts give three entries, the last all zero.
    auto* list = static_cast<gg_notify_ext_entry*>(
        std::calloc(entries.size() + 1, sizeof(gg_notify_ext_entry)));
    for (size_t i = 0; i < entries.size(); ++i) {
        list[i].uin = entries[i].uin;
        list[i].status = entries[i].status;
        list[i].descr = copyText(entries[i].descr);
    }
    e->event.notify_ext = list;
    return e;
}

// Records which hook got what.
struct RecordingFeature : Feature {
    std::vector<std::string> calls;
    void message(Connection&, const gg_event_msg& m) override {
        // Constructing a std::string from a null pointer is undefined, hence the fallback to empty
        // text.
        calls.push_back("message " + std::string(m.message ? m.message : ""));
    }
    void conferenceMessage(Connection&, const gg_event_msg& m) override {
        calls.push_back("conference " + std::to_string(m.recipients_count));
    }
    void acknowledged(Connection&, const gg_event_ack& a) override {
        calls.push_back("ack " + std::to_string(a.seq));
    }
    void userlistReply(Connection&, uint8_t type, const char* data, size_t length) override {
        // The text is taken by its length, without relying on a terminator. std::to_string
        // promotes the uint8_t to int, so type 6 is recorded as "6" and not as a control
        // character.
        calls.push_back("userlist " + std::to_string(type) + " " + std::string(data, length));
    }
    void imageRequest(Connection&, const gg_event_image_request& r) override {
        calls.push_back("imageRequest " + std::to_string(r.size));
    }
    void imageReply(Connection&, const gg_event_image_reply& r) override {
        calls.push_back("imageReply " + std::to_string(r.size));
    }
    // The transfer pointer is left alone here and in transferAccepted(): the test dispatches these
    // events without putting a transfer in them.
    void transferOffered(Connection&, gg_dcc8*) override { calls.push_back("offered"); }
    void transferAccepted(Connection&, gg_dcc8*) override { calls.push_back("accepted"); }
    void transferRejected(Connection&, uint32_t reason) override {
        calls.push_back("rejected " + std::to_string(reason));
    }
    void transferConnected(Connection&, const gg_event_dcc7_connected& c) override {
        calls.push_back("connected " + std::to_string(c.kind));
    }
};

// The copy is started but not logged in, so no session thread sends messages between those the
// tests compare. `context_` is shared by the dispatches of one test; GoogleTest builds a new
// fixture for the next.
class DispatchTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        start();
    }
    void dispatch(gg_event* e) { dispatchEvent(connection(), context_, e); }
    // Dispatches to a Connection of this host whose only manager is `feature`.
    void dispatchTo(Feature& feature, gg_event* e) {
        // The probe uses the module's own host, so a message sent during this dispatch would still
        // land in the log the tests read. It lives for one event only; what must outlast it is
        // kept in `feature`.
        Connection probe(module_->host(), {&feature});
        dispatchEvent(probe, context_, e);
    }
    // Names of the host messages sent from `from` on.
    std::vector<std::string> names(size_t from) const {
        // Keeps the order of sending, so comparing the result with a list checks the sequence and
        // the absence of extra messages at once.
        std::vector<std::string> out;
        for (const LogEntry& e : sentToHost(from)) out.push_back(e.name);
        return out;
    }
    DispatchContext context_;
};

TEST_F(DispatchTest, PresenceListStartingWithZeroOnlyRefreshes) {
    const size_t from = host_->logSize();
    // The leading 0 already ends the list, so kPeer behind it is not reached: no contact is looked
    // up, and only the closing refresh is sent.
    dispatch(notifyList({{0, 0x02, nullptr}, {kPeer, 0x02, nullptr}}));
    EXPECT_EQ(names(from), (std::vector<std::string>{"HM_CONTACTS_REFRESH"}));
}

TEST_F(DispatchTest, UnknownNumberGetsExactlyOneRow) {
    const int32_t rows = host_->contactCount();
    const size_t from = host_->logSize();
    dispatch(status80(5005, 0x04, "kto to"));
    EXPECT_EQ(names(from), (std::vector<std::string>{"HM_FIND_CONTACT", "HM_ADD_CONTACT",
                                                     "HM_SET_CONTACT_STATUS", "SetValue",
                                                     "HM_CONTACT_REFRESH"}));
    ASSERT_EQ(host_->contactCount(), rows + 1);
    // The new row is appended, so its index equals the count taken before the event.
    const int32_t row = rows;
    auto created = host_->contact(row);
    EXPECT_EQ(created->status, ST_NOT_IN_LIST);
    EXPECT_EQ(created->cells[contactcol::DISPLAY].text, "");
    EXPECT_EQ(created->cells[contactcol::UID].text, "5005");
    EXPECT_EQ(created->cells[contactcol::NET].number, 10);
    // The event carried "kto to", yet the status set on the new row has no description. Testing
    // for the field's presence tells null from an empty string.
    const auto status = sent("HM_SET_CONTACT_STATUS", from)[0];
    EXPECT_FALSE(status.field("description").has_value()) << "a null description";
    EXPECT_TRUE(sent("HM_STATUS_FORWARD", from).empty());

    // The second event for the number updates the row it got.
    dispatch(status80(5005, 0x02, nullptr));
    EXPECT_EQ(host_->contactCount(), rows + 1);
    // The row was created as ST_NOT_IN_LIST although the first event said 0x04; from the second
    // event on it shows the real presence.
    EXPECT_EQ(host_->contact(row)->status, ST_ONLINE);

    // In a list, an unknown number gets its row without a refresh of its own.
    const size_t listFrom = host_->logSize();
    dispatch(notifyList({{6006, 0x02, nullptr}}));
    EXPECT_EQ(names(listFrom), (std::vector<std::string>{"HM_FIND_CONTACT", "HM_ADD_CONTACT",
                                                         "HM_SET_CONTACT_STATUS", "SetValue",
                                                         "HM_CONTACTS_REFRESH"}));
    // Three events, two numbers, two rows: 5005 got one on its first event only, 6006 got the
    // other.
    EXPECT_EQ(host_->contactCount(), rows + 2);
}

TEST_F(DispatchTest, KnownContactStatusAndTheForward) {
    const int32_t row = host_->addContact(std::to_string(kPeer));
    struct Case {
        uint32_t network;
        const char* descr;  // UTF-8 as the event carries it
        uint32_t host;
        std::string shown;  // the description the host gets (read back as UTF-8)
        bool forwarded;
    };
    // The description decides the forward, not the status: 0x15 is offline but has "pa" and is
    // forwarded, while 0x02 without a description is not.
    const Case cases[] = {
        {0x04, "ok", ST_ONLINE, "ok", true},
        {0x02, nullptr, ST_ONLINE, "", false},
        {0x22, "zażółć", ST_DND, "zażółć", true},
        {0x15, "pa", ST_OFFLINE, "pa", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.network);
        const size_t from = host_->logSize();
        dispatch(status80(kPeer, c.network, c.descr));
        const auto status = sent("HM_SET_CONTACT_STATUS", from);
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].number("row"), row);
        EXPECT_EQ(status[0].number("status"), c.host);
        EXPECT_EQ(status[0].text("description"), c.shown);
        const auto forwards = sent("HM_STATUS_FORWARD", from);
        ASSERT_EQ(forwards.size(), c.forwarded ? 1u : 0u);
        if (c.forwarded) {
            // No plugin of another kind is registered in this test, so the forward is addressed to
            // this copy itself.
            EXPECT_EQ(forwards[0].number("target"), host_->pluginId(copy_));
            EXPECT_EQ(forwards[0].number("row"), row);
            EXPECT_EQ(forwards[0].number("status"), c.host);
            // Reached only for forwarded cases, whose `descr` is not null; comparing a std::string
            // with a null pointer would be undefined.
            EXPECT_EQ(forwards[0].text("description"), c.descr);
        }
        const auto refresh = sent("HM_CONTACT_REFRESH", from);
        const auto activity = sent("HM_CONTACT_ACTIVITY", from);
        ASSERT_EQ(refresh.size(), 1u);
        ASSERT_EQ(activity.size(), 1u);
        EXPECT_EQ(refresh[0].number("row"), row);
        // The log sequence fixes the order: the row is refreshed before its activity is reported.
        EXPECT_LT(refresh[0].sequence, activity[0].sequence);
    }
}

TEST_F(DispatchTest, ForwardGoesToThePluginOfKind856) {
    host_->addOtherPlugin("Statusy", 4242, 856);
    host_->addContact(std::to_string(kPeer));
    const size_t from = host_->logSize();
    dispatch(status80(kPeer, 0x05, "zaraz"));
    const auto forwards = sent("HM_STATUS_FORWARD", from);
    ASSERT_EQ(forwards.size(), 1u);
    EXPECT_EQ(forwards[0].number("target"), 4242);
    EXPECT_EQ(sent("HM_FIND_PLUGIN_BY_KIND", from)[0].number("kind"), 856);
}

TEST_F(DispatchTest, PresenceListOfKnownContacts) {
    const int32_t a = host_->addContact(std::to_string(kPeer));
    const int32_t b = host_->addContact("3003");
    const size_t from = host_->logSize();
    // The two presences differ in their description, so the list yields two status messages but a
    // single forward, the one for "jestem".
    dispatch(notifyList({{kPeer, 0x04, "jestem"}, {3003, 0x16, nullptr}, {0, 0x02, nullptr}}));
    const auto status = sent("HM_SET_CONTACT_STATUS", from);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].number("row"), a);
    EXPECT_EQ(status[0].number("status"), ST_ONLINE);
    EXPECT_EQ(status[1].number("row"), b);
    EXPECT_EQ(status[1].number("status"), ST_HIDDEN);
    EXPECT_EQ(sent("HM_STATUS_FORWARD", from).size(), 1u);
    // Rows updated from a list get no refresh or activity message each; one refresh of all
    // contacts, sent last, covers them.
    EXPECT_TRUE(sent("HM_CONTACT_REFRESH", from).empty());
    EXPECT_TRUE(sent("HM_CONTACT_ACTIVITY", from).empty());
    EXPECT_EQ(sent("HM_CONTACTS_REFRESH", from).size(), 1u);
    EXPECT_EQ(names(from).back(), "HM_CONTACTS_REFRESH");
}

TEST_F(DispatchTest, InvalidStatusIsLoggedAndShownOffline) {
    host_->addContact(std::to_string(kPeer));
    const size_t from = host_->logSize();
    dispatch(status80(kPeer, 0x07, nullptr));
    // A wait of 0 is enough, since the dispatch ran on this thread and the line is already logged.
    EXPECT_TRUE(host_->waitFor("HM_LOG", "Invalid status code: 0x7", 0, from));
    EXPECT_EQ(sent("HM_SET_CONTACT_STATUS", from)[0].number("status"), ST_OFFLINE);
}

TEST_F(DispatchTest, ServerDisconnectionNotice) {
    for (int dontConnect : {0, 1}) {
        SCOPED_TRACE(dontConnect);
        setConfig(col::DONT_CONNECT_IF_SERVER_DISCONNECTS, dontConnect);
        // A fresh context for each pass keeps the `dontReconnect` of one setting from showing up
        // under the other.
        DispatchContext context;
        // Set beforehand so that a handler clearing the flag would be noticed below.
        state().offlineRequested = true;
        const size_t from = host_->logSize();
        dispatchEvent(connection(), context, newEvent(GG_EVENT_DISCONNECT));
        EXPECT_EQ(context.dontReconnect, dontConnect != 0);
        EXPECT_TRUE(state().offlineRequested) << "the user's choice to be offline stands";
        const auto notices = sent("HM_NOTIFY", from);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].text("text"), "Zostałeś rozłączony przez serwer");
        EXPECT_EQ(notices[0].number("icon"), 0x20A00000);
    }
}

TEST_F(DispatchTest, HandedOnRowsAndTheRest) {
    RecordingFeature hooks;
    // With 0 recipients the event goes to message(), with 2 to conferenceMessage(). The recipient
    // numbers stay zero because the hook records only their count.
    auto msg = [](int recipients) {
        gg_event* e = newEvent(GG_EVENT_MSG);
        e->event.msg.sender = kPeer;
        e->event.msg.message = strdup("hej");
        if (recipients) {
            e->event.msg.recipients_count = recipients;
            e->event.msg.recipients =
                static_cast<uint32_t*>(std::calloc(recipients, sizeof(uint32_t)));
        }
        return e;
    };
    gg_event* userlist = newEvent(GG_EVENT_USERLIST);
    // The 5 is the length of "lista", which the hook uses to build its text.
    userlist->event.userlist = {GG_USERLIST_GET_REPLY, strdup("lista"), 5};
    gg_event* request = newEvent(GG_EVENT_IMAGE_REQUEST);
    request->event.image_request = {kPeer, 1900, 0x1234};
    gg_event* reply = newEvent(GG_EVENT_IMAGE_REPLY);
    reply->event.image_reply = {kPeer, 3, 0x1234, strdup("a.png"), strdup("abc")};
    gg_event* rejected = newEvent(GG_EVENT_DCC7_REJECT);
    rejected->event.dcc7_reject.reason = 2;
    gg_event* connected = newEvent(GG_EVENT_DCC7_CONNECTED);
    connected->event.dcc7_connected.kind = 2;
    gg_event* ack = newEvent(GG_EVENT_ACK);
    ack->event.ack = {kPeer, 2, 0x01740010};
    const size_t from = host_->logSize();
    // The order here is the order of the calls expected below.
    for (gg_event* e : {msg(0), msg(2), ack, userlist, request, reply, newEvent(GG_EVENT_DCC7_NEW),
                        newEvent(GG_EVENT_DCC7_ACCEPT), rejected, connected}) {
        dispatchTo(hooks, e);
    }
    EXPECT_EQ(hooks.calls, (std::vector<std::string>{
                               "message hej", "conference 2", "ack " + std::to_string(0x01740010),
                               "userlist 6 lista", "imageRequest 1900", "imageReply 3", "offered",
                               "accepted", "rejected 2", "connected 2"}));
    // The older presence forms and every other type: released without effect.
    hooks.calls.clear();
    gg_event* old = newEvent(GG_EVENT_STATUS);
    old->event.status = {kPeer, 0x02, strdup("stary")};
    for (gg_event* e : {old, newEvent(GG_EVENT_NOTIFY), newEvent(GG_EVENT_PONG),
                        newEvent(GG_EVENT_STATUS_EXT), newEvent(GG_EVENT_NONE)}) {
        dispatchTo(hooks, e);
    }
    EXPECT_TRUE(hooks.calls.empty());
    // `from` was taken before the first group, so this covers all fifteen events: the ten handed
    // on caused no host message of their own either.
    EXPECT_TRUE(sentToHost(from).empty());
}

TEST_F(DispatchTest, DeliverMessageQueuesOrFilesUnderIgnored) {
    const size_t from = host_->logSize();
    const uint32_t shown =
        deliverMessage(state().host, kPeer, "<b>hej</b>", 640, 1, 1234567, false);
    EXPECT_EQ(shown, 1u);
    const auto added = sent("HM_MESSAGE_ADD", from);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].text("from"), "2002");
    EXPECT_EQ(added[0].text("to"), "0");
    EXPECT_EQ(added[0].text("body"), "<b>hej</b>");
    EXPECT_EQ(added[0].text("ext"), "");
    EXPECT_EQ(added[0].number("net"), 10);
    EXPECT_EQ(added[0].number("type"), 1);
    EXPECT_EQ(added[0].number("flags"), 640);
    EXPECT_EQ(added[0].number("time"), 1234567);
    const auto processed = sent("HM_MESSAGE_PROCESS", from);
    ASSERT_EQ(processed.size(), 1u);
    // The number to process must be that of the message just queued, not merely some number.
    EXPECT_EQ(processed[0].number("number"), host_->messages().back().number);

    // An ignored sender: into the history folder "deleted", never into the queue.
    const size_t ignoredFrom = host_->logSize();
    deliverMessage(state().host, 3003, "spam", 640, 1, 99, true);
    EXPECT_TRUE(sent("HM_MESSAGE_ADD", ignoredFrom).empty());
    const auto history = host_->history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].folder, "deleted");
    EXPECT_EQ(history[0].name, "ignorowani");
    EXPECT_EQ(history[0].contact, 0u);
    EXPECT_EQ(history[0].message.from, "3003");
    EXPECT_EQ(history[0].message.body, "spam");
    // Still only the first message, so the ignored one left the queue as it was.
    EXPECT_EQ(host_->messages().size(), 1u);
}

// A presence the session thread shows while the user goes offline: whichever reaches the
// row last, the row ends offline. The user goes offline while the event's first row is on
// its way: a status of its own, or the first of a list whose second row comes after the
// disconnect cleared the rows.
TEST_F(DispatchTest, PresenceOvertakenByGoingOfflineEndsOffline) {
    constexpr uint32_t kThird = 3003;
    const int32_t peer = host_->addContact(std::to_string(kPeer));
    const int32_t third = host_->addContact(std::to_string(kThird));
    // Each entry is 28 bytes: two 32-bit numbers and 20 zero bytes. The description size is among
    // the zeros, so no text follows and two entries can simply be joined to form a list.
    const auto entry = [](uint32_t uin) {
        std::string body;
        sim::put32(body, uin);
        sim::put32(body, 0x02);  // available
        body.append(20, '\0');   // features, address, port, image size, flags, description size
        return body;
    };
    const struct {
        const char* what;
        uint32_t type;
        std::string body;
    } cases[] = {
        {"a status", 0x36, entry(kPeer)},
        {"a list", 0x37, entry(kPeer) + entry(kThird)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous pass ended offline, so each pass needs a login of its own.
        logIn();
        const std::thread::id main = std::this_thread::get_id();
        std::atomic<bool> fired{false}, done{false};
        std::thread offline;
        host_->setReceiveHook([&](size_t, const HostMessage& m) {
            // The hook runs on whichever thread sends. The exchange comes last, so only a matching
            // message from another thread uses up the single shot. Without it, the rows cleared by
            // the change to offline would enter this branch again and assign to a std::thread that
            // is still joinable, which terminates the program.
            if (m.id != HM_SET_CONTACT_STATUS || std::this_thread::get_id() == main ||
                fired.exchange(true)) {
                return;
            }
            // The change needs its own thread, because the session thread is held in this hook
            // until it is done.
            offline = std::thread([&] {
                setStatus(ST_OFFLINE);
                done = true;
            });
            // The wait is bounded at roughly five seconds: if going offline ever had to wait for
            // the held session thread, the test would fail instead of hanging.
            for (int i = 0; i < 5000 && !done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_TRUE(net_->sendFrame(kUin, c.type, c.body));
        ASSERT_TRUE(eventually(*host_, [&] { return done.load(); }));
        offline.join();
        // The held event goes on after the hook returns, so the rows are final only once the
        // session thread has ended.
        ASSERT_TRUE(waitThreadsEnded());
        // The hook refers to variables of this pass and must be gone before they are.
        host_->setReceiveHook(nullptr);
        EXPECT_EQ(host_->contact(peer)->status, ST_OFFLINE);
        EXPECT_EQ(host_->contact(third)->status, ST_OFFLINE);
    }
}

}  // namespace
}  // namespace plover::test
