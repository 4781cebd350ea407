// The plug-in frame against the simulated host: identity answers, life cycle, the active
// handler's routing, slots and columns, icons and actions, superseded plug-ins.
#include "plugin/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include "host/columns.h"
#include "host/ui_ids.h"
#include "session/status_manager.h"
#include "sim/host/sim_host.h"

using plover::sim::LogEntry;
using plover::sim::SimHost;

namespace {

// Records what the frame asks of the feature managers.
struct Recorder {
    // What text and number hold depends on the hook. A chat, file or image send has the body in
    // text and the recipient in number. A conference has both in text, as "body|to", because a
    // recipient list is no single number. An action uses text to tell whether it was given a
    // Connection.
    struct Call {
        std::string hook;
        std::string text;
        uint32_t number = 0;
    };
    std::vector<Call> calls;
    // The answer of the four send hooks. A test sets it to false to play a manager that could not
    // send.
    bool sendResult = true;
    // Just the hook names, in the order of the calls, for tests that check a sequence and not its
    // arguments.
    std::vector<std::string> hooks() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.hook);
        return out;
    }
};

// strtoul stops at the first character that is no digit, so "333" gives 333 but "111;222;" would
// give 111. That is why the conference hook records its recipients as text.
uint32_t number(const char* text) {
    return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
}

// The status manager's routes with the status model's two operations recorded.
struct RecordingStatus : StatusManager {
    RecordingStatus(CopyContext& copy, Recorder& recorder)
        : StatusManager(copy), recorder(recorder) {}
    // The code is recorded whole, but its low byte alone goes into the SessionState: 0x102 would
    // be recorded as 0x102 and stored as 0x02. Storing it lets later reads of the status see the
    // change, as they would with a real status model.
    void changeStatus(Connection& c, uint32_t code) override {
        c.state().status = code & 0xFF;
        recorder.calls.push_back({"changeStatus", "", code});
    }
    // A null description is recorded as "<null>", so that a test can tell it from an empty one.
    // The SessionState keeps its old description.
    void setDescription(Connection&, const char* d, bool) override {
        recorder.calls.push_back({"setDescription", d ? d : "<null>", 0});
    }
    Recorder& recorder;
};

// A manager that declares the send requests, the contact messages and one action.
struct RecordingFeature : Feature {
    explicit RecordingFeature(Recorder& recorder) : recorder(recorder) {}
    // The handlers capture this and write into the Recorder by reference, so both must live as
    // long as the module that may call them. Copy sees to this by owning the Recorder beside the
    // module.
    void declare(FeatureRoutes& routes) override {
        routes.send(SendKind::Chat, [this](Connection&, const ChatMessage& m) {
            recorder.calls.push_back({"sendChatMessage", m.body, number(m.to)});
            return recorder.sendResult;
        });
        routes.send(SendKind::Conference, [this](Connection&, const ChatMessage& m) {
            recorder.calls.push_back(
                {"sendConferenceMessage", std::string(m.body) + "|" + m.to, 0});
            return recorder.sendResult;
        });
        routes.send(SendKind::File, [this](Connection&, const ChatMessage& m) {
            recorder.calls.push_back({"sendFile", m.body, number(m.to)});
            return recorder.sendResult;
        });
        // The image hook returns sendResult like the others, yet HM_SEND_MESSAGE answers 2 for an
        // image even when it is false; see the table in SendMessageRoutesByTypeAndConference.
        routes.send(SendKind::Image, [this](Connection&, const ChatMessage& m) {
            recorder.calls.push_back({"sendImage", m.body, number(m.to)});
            return recorder.sendResult;
        });
        routes.message(HM_CONTACT_ADDED, [this](Connection&, const HostMessage& m) {
            recorder.calls.push_back({"contactAdded", "", static_cast<uint32_t>(m.p1)});
            return HostResult(0);
        });
        routes.message(HM_CONTACT_REMOVED, [this](Connection&, const HostMessage& m) {
            recorder.calls.push_back({"contactRemoved", "", static_cast<uint32_t>(m.p1)});
            return HostResult(0);
        });
        // An action handler gets a pointer where the other handlers get a reference, because
        // actions also arrive while there is no Connection, for instance between HM_INIT and
        // HM_START. That case is recorded as "none".
        routes.action(act::TRANSFERS, [this](Connection* c, const ActionNotice& n) {
            recorder.calls.push_back({"action", c ? "state" : "none", n.number});
        });
    }
    // Recorded once per HM_START under the name "transfers", so a test that starts a copy finds
    // this entry ahead of its own calls unless it clears the list.
    void started(Connection&) override { recorder.calls.push_back({"transfers", "", 0}); }
    Recorder& recorder;
};

// One linked-in copy of the plug-in in a simulated host.
struct Copy {
    // Declared before the module so that it is destroyed after it: the managers inside the module
    // hold a reference to this Recorder. It sits on the heap, so its address does not depend on
    // where the Copy is.
    std::unique_ptr<Recorder> services = std::make_unique<Recorder>();
    std::unique_ptr<Module> module;
    size_t index;
    Copy(SimHost& host) {
        Recorder& r = *services;
        module = std::make_unique<Module>([&r](CopyContext& copy) {
            return FeatureList{std::make_shared<RecordingStatus>(copy, r),
                               std::make_shared<RecordingFeature>(r)};
        });
        // The host keeps a callback with this bare pointer and owns nothing, so the module has to
        // exist for as long as the host may deliver messages to the copy.
        Module* m = module.get();
        index = host.addInstance([m](HostMessage* message) { return m->handle(message); });
    }
};

class PluginTest : public ::testing::Test {
  protected:
    // The host goes before the copies' modules: its destructor sends HM_END.
    std::vector<std::unique_ptr<Copy>> copies;
    SimHost host;

    // The vector holds pointers, so a Copy returned here stays where it is when a later add()
    // makes the vector grow. Tests with two copies keep both references.
    Copy& add() {
        copies.push_back(std::make_unique<Copy>(host));
        return *copies.back();
    }
    // Filters the log down to the plug-in's own calls into the host of one name. Pass an earlier
    // host.logSize() as from to leave out what happened before that point.
    std::vector<LogEntry> sent(const std::string& name, size_t from = 0) const {
        std::vector<LogEntry> out;
        for (const LogEntry& e : host.logFrom(from)) {
            if (e.direction == LogEntry::Direction::ToHost && e.name == name) out.push_back(e);
        }
        return out;
    }
    // Builds a record that is a send request unless the caller passes other flags. The strings
    // given here are used by the plug-in during the call, so they must last until it returns.
    ChatMessage chat(uint32_t net, uint32_t type, const char* to, const char* body,
                     uint32_t flags = ChatMessage::FLAG_SEND) {
        ChatMessage m;
        m.net = net;
        m.type = type;
        m.from = "0";
        m.to = to;
        m.body = body;
        m.ext = "";
        m.flags = flags;
        return m;
    }
    HostResult send(size_t copy, uint32_t id, const void* p1) {
        return host.call(copy, id, reinterpret_cast<HostParam>(p1));
    }
};

// A zero answer becomes readable text, since building a std::string from a null pointer is
// undefined. A failed comparison then shows "<null>" and the test goes on.
std::string textAt(HostResult r) {
    return r ? reinterpret_cast<const char*>(r) : "<null>";
}

}  // namespace

// --- Identity and life cycle --------------------------------------------------------------

TEST_F(PluginTest, IdentityAnswersAreTheSameInEveryState) {
    Copy& c = add();
    struct Case {
        uint32_t id;
        HostResult number;
        const char* text;
    };
    // A row with a text expects the answer to be the address of that string, and its number is
    // ignored. A row without one compares the number itself.
    const Case cases[] = {
        {HM_GET_API_LEVEL, 2, nullptr},   {HM_GET_PLUGIN_FLAGS, 64, nullptr},
        {HM_GET_NET, 10, nullptr},        {HM_GET_NET_FLAGS, 0x1BF, nullptr},
        {HM_GET_VERSION, 0, "1.0.18.0"},  {HM_GET_SIGNATURE, 0, "Plover"},
        {HM_GET_NAME, 0, "Gadu-Gadu"},    {HM_GET_NET_NAME, 0, "Gadu-Gadu"},
        {HM_GET_NET_SHORT_NAME, 0, "GG"}, {HM_GET_UID_NAME, 0, "Nr gg"},
    };
    // Run at four points of the life cycle with the same table. The refusal flag is checked too,
    // because a wrong 0 with SetError and a plain answer of 0 differ in that flag alone.
    auto check = [&](const char* when) {
        for (const Case& k : cases) {
            HostResult r = host.call(c.index, k.id);
            if (k.text) {
                EXPECT_EQ(textAt(r), k.text) << when << " id " << k.id;
            } else {
                EXPECT_EQ(r, k.number) << when << " id " << k.id;
            }
            EXPECT_FALSE(host.lastError(c.index)) << when << " id " << k.id;
        }
    };
    check("before HM_INIT");
    host.start(c.index);
    // The SessionState exists from HM_START to HM_END. Asserting it here makes sure that the
    // second round really runs in another state than the first.
    ASSERT_NE(c.module->state(), nullptr);
    check("after HM_START");
    host.call(c.index, HM_END);
    EXPECT_EQ(c.module->state(), nullptr);
    check("after HM_END");
    host.call(c.index, HM_DEINIT);
    // HM_DEINIT drops the HostControl, so the last round shows that the identity answers need
    // neither a session nor a host to call back.
    EXPECT_EQ(c.module->host().control(), nullptr);
    check("after HM_DEINIT");
}

TEST_F(PluginTest, UnhandledIdsAreRefusedAndStatusAnswersZeroBeforeStart) {
    Copy& c = add();
    // Starting and then ending leaves the copy with its HostControl but no SessionState, so a
    // refusal can still reach the host through SetError and be seen in lastError.
    host.start(c.index);
    host.call(c.index, HM_END);
    // No SessionState: only HM_GET_STATUS answers without an error.
    EXPECT_EQ(host.call(c.index, HM_GET_STATUS), 0);
    EXPECT_FALSE(host.lastError(c.index));
    for (uint32_t id : {uint32_t(HM_IS_CONNECTED), uint32_t(HM_GET_UID), uint32_t(HM_CONNECT),
                        uint32_t(HM_SEND_MESSAGE), uint32_t(HM_GET_STATUS_INFO)}) {
        EXPECT_EQ(host.call(c.index, id), 0) << id;
        EXPECT_TRUE(host.lastError(c.index)) << id;
    }
    // HM_START may follow HM_END directly, without another HM_INIT.
    host.call(c.index, HM_START);
    // With a SessionState: 33004 and unknown ids are still refused, known ones are not.
    for (uint32_t id : {33004u, 12345u}) {
        EXPECT_EQ(host.call(c.index, id), 0) << id;
        EXPECT_TRUE(host.lastError(c.index)) << id;
    }
    // Not connected is an answer of 0 without an error, while the unknown ids above give 0 with
    // one. The flag is what separates the two.
    EXPECT_EQ(host.call(c.index, HM_IS_CONNECTED), 0);
    EXPECT_FALSE(host.lastError(c.index));
}

TEST_F(PluginTest, RefusalWithoutHostPointerDoesNotCallTheHost) {
    Module module;
    HostMessage m;
    m.id = HM_IS_CONNECTED;
    EXPECT_EQ(module.handle(&m), 0);  // no HostControl: SetError cannot be called
    EXPECT_EQ(module.handle(nullptr), 0);
    HostMessage shortMessage;
    shortMessage.id = HM_GET_NET;
    // HM_GET_NET answers 10 in every state, even without a host. Getting 0 here therefore shows
    // that the header's size is checked before the id is answered.
    shortMessage.size = 10;
    EXPECT_EQ(module.handle(&shortMessage), 0);
}

TEST_F(PluginTest, StartReadsFriendsOnlyAndAsksForReconnection) {
    Copy& c = add();
    host.start(c.index);
    EXPECT_EQ(c.module->state()->statusFlags.load(), 0u);
    EXPECT_EQ(c.module->state()->status.load(), uint32_t(ST_OFFLINE));
    EXPECT_TRUE(c.module->state()->offlineRequested.load());
    auto reconnects = sent("HM_RECONNECT_REQUEST");
    ASSERT_EQ(reconnects.size(), 1u);
    EXPECT_EQ(reconnects[0].number("p1"), 1);
    // Starting calls the manager's started hook and nothing more: no status is changed and no
    // description set until the host delivers HM_CONNECT.
    EXPECT_EQ(c.services->hooks(), std::vector<std::string>{"transfers"});

    // The option takes effect at the next start.
    host.setConfigInt(slotNumber(0, col::FRIENDS_ONLY), 1);
    EXPECT_EQ(c.module->state()->statusFlags.load(), 0u);
    host.call(c.index, HM_END);
    host.call(c.index, HM_START);
    EXPECT_EQ(c.module->state()->statusFlags.load(), kStatusFriendsMask);
}

namespace {

// A session thread that asks the host for a reconnection and ends only once the host has
// delivered the resulting HM_CONNECT, which the host does when the plug-in pumps.
struct ReconnectingThread : StatusManager {
    using StatusManager::StatusManager;
    // Two callers end up here. HM_END asks for ST_OFFLINE, and it must do so while the session
    // thread still runs, which is noted for the test. Any other code is taken as the effect of
    // HM_CONNECT and releases the waiting thread.
    void changeStatus(Connection& c, uint32_t code) override {
        if (code == ST_OFFLINE) {
            offlineWhileRunning = c.sessionThread.running();
        } else {
            connected.set();
        }
    }
    bool offlineWhileRunning = false;
    plover::platform::Event connected;
    // Set by the test before the thread starts, because the thread uses it without a check. It
    // stays valid while the thread runs, since HM_END waits for the thread before the Connection
    // goes.
    Connection* state = nullptr;
    std::atomic<bool> sawConnect{false};
};

// A module whose only manager is a status manager of type M; *manager is set to it.
template <class M>
std::unique_ptr<Module> moduleWith(M** manager) {
    // The function runs while the Module is being constructed, so *manager is set once moduleWith
    // returns. The pointer owns nothing: the manager belongs to the module's feature list and must
    // not be used after the module is gone.
    return std::make_unique<Module>([manager](CopyContext& copy) {
        auto m = std::make_shared<M>(copy);
        *manager = m.get();
        return FeatureList{m};
    });
}

uint32_t PLOVER_STDCALL reconnectingThread(void* raw) {
    auto* t = static_cast<ReconnectingThread*>(raw);
    // Gives the test time to get into host.stop, so that the request below is made while HM_END is
    // already waiting.
    plover::platform::sleepMs(20);
    t->state->host().send(HM_RECONNECT_REQUEST, 1);
    // HM_CONNECT can arrive only if HM_END pumps while it waits. If it merely blocked, this wait
    // would run out after five seconds and sawConnect would stay false, so the test fails and does
    // not hang.
    t->sawConnect = t->connected.wait(5000) == plover::platform::WaitResult::Signalled;
    // Comes last, because HM_END may let the Connection go once the thread is no longer
    // registered. Nothing below touches it.
    t->state->sessionThread.finish();  // threads clear their own handle
    return 0;
}

}  // namespace

TEST_F(PluginTest, EndWaitsForTheSessionThreadWhilePumping) {
    ReconnectingThread* thread = nullptr;
    auto owned = moduleWith(&thread);
    Module& module = *owned;
    size_t index = host.addInstance([&](HostMessage* m) { return module.handle(m); });
    host.start(index);
    // With this option on, the host turns a reconnection request into an HM_CONNECT.
    host.setConfigInt(hostcol::RECONNECT, 1);
    thread->state = module.connection();
    ASSERT_TRUE(module.connection()->sessionThread.startIfEmpty(
        [&] { return module.host().beginThread(reconnectingThread, thread); }));
    size_t mark = host.logSize();
    host.stop(index);  // HM_END, then HM_DEINIT
    EXPECT_TRUE(thread->offlineWhileRunning);
    EXPECT_TRUE(thread->sawConnect.load());
    EXPECT_EQ(module.state(), nullptr);
    // The HM_CONNECT was delivered inside HM_END, by its pumping.
    std::vector<std::string> calls;
    // Calls from the plug-in to the host are left out, as their number is of no interest here.
    // What remains are deliveries ("->") and returns ("<-"), so an HM_CONNECT pair between the two
    // HM_END entries proves that it was nested.
    for (const LogEntry& e : host.logFrom(mark)) {
        if (e.direction != LogEntry::Direction::ToHost) {
            calls.push_back((e.direction == LogEntry::Direction::ToPlugin ? "->" : "<-") + e.name);
        }
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"->HM_END", "->HM_CONNECT", "<-HM_CONNECT",
                                               "<-HM_END", "->HM_DEINIT", "<-HM_DEINIT"}));
}

// --- The active handler ---------------------------------------------------------------------

TEST_F(PluginTest, StatusInfoAndUidAreCopiedIntoHostBuffers) {
    Copy& c = add();
    host.start(c.index);
    // The config holds signed 32-bit integers, so 3000000001 is stored as -1294967295 (less
    // 4294967296). Printing the stored value as signed would give the wrong account number.
    host.setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(3000000001u));
    c.module->state()->setDescriptions(toHost("zażółć"), "zażółć");
    HostResult info = host.call(c.index, HM_GET_STATUS_INFO);
    EXPECT_EQ(textAt(info), toHost("zażółć"));
    // The answer must not point into the SessionState: the description can change, and the state
    // goes with HM_END, while the host may still be reading the text.
    EXPECT_NE(reinterpret_cast<const char*>(info), c.module->state()->description().c_str());
    HostResult uid = host.call(c.index, HM_GET_UID);
    EXPECT_EQ(textAt(uid), "3000000001");  // account numbers are unsigned
}

TEST_F(PluginTest, CanSendMessageAcceptsOnlySendRequestsOfThisNetwork) {
    Copy& c = add();
    host.start(c.index);
    struct Case {
        uint32_t net, type, flags;
        HostResult expected;
    };
    // The columns are network, type, flags and answer. Types 1, 7 and 15 pass with flag 2 set; a
    // missing flag, type 2 or network 11 gives 0. The last row, 0x802, shows that a further flag
    // beside the send flag does no harm.
    const Case cases[] = {
        {10, 1, 2, 1}, {10, 7, 2, 1}, {10, 15, 2, 1},     {10, 1, 0, 0},
        {10, 2, 2, 0}, {11, 1, 2, 0}, {10, 15, 0x802, 1},
    };
    for (const Case& k : cases) {
        ChatMessage m = chat(k.net, k.type, "123", "x", k.flags);
        EXPECT_EQ(send(c.index, HM_CAN_SEND_MESSAGE, &m), k.expected)
            << k.net << "/" << k.type << "/" << k.flags;
    }
}

TEST_F(PluginTest, SendMessageRoutesByTypeAndConference) {
    Copy& c = add();
    host.start(c.index);
    int32_t conference = host.addContact("111;222;", 10, "", contactcol::FLAG_CONFERENCE);
    (void)conference;
    host.addContact("333", 10);
    host.addContact("444;555;", 10);  // made without the mark

    struct Case {
        uint32_t net, type;
        const char* to;
        int conferencesOn;
        bool serviceResult;
        HostResult expected;
        const char* hook;  // "" when nothing may be sent
    };
    // Here 2 means sent and 0 not sent. A false from the manager turns a chat, conference or file
    // into 0, but not an image. With conferences switched off the recipient list reaches no
    // manager at all. The contact made without the conference mark is still routed as a
    // conference.
    const Case cases[] = {
        {11, 1, "333", 1, true, 0, ""},
        {10, 1, "333", 1, true, 2, "sendChatMessage"},
        {10, 1, "333", 1, false, 0, "sendChatMessage"},
        {10, 1, "111;222;", 1, true, 2, "sendConferenceMessage"},
        {10, 1, "111;222;", 1, false, 0, "sendConferenceMessage"},
        {10, 1, "111;222;", 0, true, 0, ""},
        {10, 1, "444;555;", 1, true, 2, "sendConferenceMessage"},
        // A file that cannot go out is answered as not sent.
        {10, 7, "333", 1, true, 2, "sendFile"},
        {10, 7, "333", 1, false, 0, "sendFile"},
        {10, 15, "333", 1, false, 2, "sendImage"},
        {10, 2, "333", 1, true, 0, ""},
    };
    for (const Case& k : cases) {
        host.setConfigInt(slotNumber(0, col::CONFERENCES_ON), k.conferencesOn);
        c.services->calls.clear();
        c.services->sendResult = k.serviceResult;
        ChatMessage m = chat(k.net, k.type, k.to, "<b>hej</b>");
        EXPECT_EQ(send(c.index, HM_SEND_MESSAGE, &m), k.expected)
            << k.net << "/" << k.type << "/" << k.to;
        // Even a message that could not be sent was handled: the 0 is an answer and must not come
        // with SetError.
        EXPECT_FALSE(host.lastError(c.index));
        if (*k.hook) {
            ASSERT_EQ(c.services->calls.size(), 1u) << k.to;
            EXPECT_EQ(c.services->calls[0].hook, k.hook);
        } else {
            EXPECT_TRUE(c.services->calls.empty()) << k.type << "/" << k.to;
        }
    }
    // The body goes to the manager as the host gave it, markup included; the frame does not strip
    // it.
    ChatMessage m = chat(10, 1, "333", "<b>hej</b>");
    c.services->calls.clear();
    send(c.index, HM_SEND_MESSAGE, &m);
    EXPECT_EQ(c.services->calls[0].number, 333u);
    EXPECT_EQ(c.services->calls[0].text, "<b>hej</b>");
}

TEST_F(PluginTest, StatusMessagesSetTheDescriptionFirstAndAutoAwayOnlyFromOnline) {
    Copy& c = add();
    host.start(c.index);
    SessionState& state = *c.module->state();
    c.services->calls.clear();

    // HM_CONNECT: the stored description, then the start status (0 = the last status).
    host.setConfigText(slotNumber(0, col::DESCRIPTION), "opis");
    // The start status choice is not set in this test, so the last status stored here is the one
    // HM_CONNECT asks for.
    host.setConfigInt(slotNumber(0, col::STATUS), ST_AWAY);
    host.call(c.index, HM_CONNECT);
    ASSERT_EQ(c.services->calls.size(), 2u);
    EXPECT_EQ(c.services->calls[0].hook, "setDescription");
    EXPECT_EQ(c.services->calls[0].text, "opis");
    EXPECT_EQ(c.services->calls[1].number, uint32_t(ST_AWAY));

    c.services->calls.clear();
    host.call(c.index, HM_SET_STATUS, ST_DND, 0);  // no description: only the status
    host.call(c.index, HM_SET_STATUS, ST_HIDDEN, reinterpret_cast<HostParam>("abc"));
    ASSERT_EQ(c.services->hooks(),
              (std::vector<std::string>{"changeStatus", "setDescription", "changeStatus"}));
    EXPECT_EQ(c.services->calls[2].number, uint32_t(ST_HIDDEN));

    // Auto away acts only when connected and online; auto back only after auto away.
    c.module->connection()->setPhase(Connection::Phase::Connected);
    // Written straight into the state, past changeStatus, so that the list of calls stays empty
    // unless the frame itself acts.
    state.status = ST_DND;
    c.services->calls.clear();
    host.call(c.index, HM_AUTO_AWAY);
    EXPECT_TRUE(c.services->calls.empty());
    // Away by hand leaves autoAway false. That flag, and not the away status, is what lets
    // HM_AUTO_BACK return to online; otherwise coming back to the machine would undo the user's
    // own choice.
    state.status = ST_AWAY;  // set by hand
    host.call(c.index, HM_AUTO_BACK);
    EXPECT_TRUE(c.services->calls.empty());
    state.status = ST_ONLINE;
    host.call(c.index, HM_AUTO_AWAY);
    EXPECT_TRUE(state.autoAway.load());
    EXPECT_EQ(state.status.load(), uint32_t(ST_AWAY));
    host.call(c.index, HM_AUTO_BACK);
    EXPECT_FALSE(state.autoAway.load());
    EXPECT_EQ(state.status.load(), uint32_t(ST_ONLINE));
    EXPECT_EQ(host.call(c.index, HM_IS_CONNECTED), 1);
    EXPECT_EQ(host.call(c.index, HM_GET_STATUS), ST_ONLINE);
    // Connected was set by hand with no session thread behind it, so it is taken back before the
    // messages below and before the HM_END sent by the host's destructor.
    c.module->connection()->setPhase(Connection::Phase::Offline);

    c.services->calls.clear();
    host.call(c.index, HM_DISCONNECT);
    host.call(c.index, HM_CONTACT_ADDED, 4);
    host.call(c.index, HM_CONTACT_REMOVED, 5);
    EXPECT_EQ(c.services->hooks(),
              (std::vector<std::string>{"changeStatus", "contactAdded", "contactRemoved"}));
    EXPECT_EQ(c.services->calls[1].number, 4u);
    EXPECT_EQ(c.services->calls[2].number, 5u);
}

TEST_F(PluginTest, StartStatusChoices) {
    struct Case {
        int32_t choice, last;
        uint32_t expected;
    };
    // The columns are the choice, the last status and the result. Only choice 0 looks at the last
    // status, so the other rows leave it at 0. Values outside 0 to 5, here 6 and -1, fall back to
    // online.
    const Case cases[] = {{0, 0x41, ST_AWAY}, {1, 0, ST_CHAT},   {2, 0, ST_ONLINE},
                          {3, 0, ST_AWAY},    {4, 0, ST_DND},    {5, 0, ST_HIDDEN},
                          {6, 0, ST_ONLINE},  {-1, 0, ST_ONLINE}};
    for (const Case& k : cases) {
        MapConfig config;
        config.ints[col::START_STATUS] = k.choice;
        config.ints[col::STATUS] = k.last;
        EXPECT_EQ(startStatus(config), k.expected) << k.choice;
    }
}

TEST_F(PluginTest, ActionsAnswerZeroInEveryState) {
    Copy& c = add();
    host.call(c.index, HM_INIT, 0);
    EXPECT_EQ(host.action(c.index, slotNumber(0, act::TRANSFERS)), 0);
    EXPECT_EQ(host.action(c.index, 999999), 0);  // nobody's action
    host.start(c.index);
    EXPECT_EQ(host.action(c.index, slotNumber(0, act::TRANSFERS)), 0);
    EXPECT_FALSE(host.lastError(c.index));
    // The action with nobody's number leaves no entry, which is why four steps give three calls.
    // The size is asserted because the lines below index the list.
    ASSERT_EQ(c.services->calls.size(), 3u);  // action, "transfers" (HM_START), action
    EXPECT_EQ(c.services->calls[0].hook, "action");
    EXPECT_EQ(c.services->calls[0].text, "none");
    EXPECT_EQ(c.services->calls[2].text, "state");
    EXPECT_EQ(c.services->calls[2].number, slotNumber(0, act::TRANSFERS));
}

// With no plug-in of the forward kind loaded, a contact's status is forwarded to our own
// id on the forwarding call's stack; a record that arrives, ours or anyone's, is neither
// freed nor changed (the asan run shows a double free otherwise).
TEST_F(PluginTest, StatusForwardReceivedIsLeftToItsSender) {
    Copy& c = add();
    host.call(c.index, HM_INIT, 0);
    // The same record is sent first with HM_INIT alone and then after HM_START, since the copy
    // must leave it alone with and without a session. Each round has its own record, freed by the
    // test at the round's end.
    for (bool started : {false, true}) {
        if (started) host.start(c.index);
        auto record = std::make_unique<StatusForward>();
        record->contact = 3;
        record->status = ST_ONLINE;
        record->description = "ok";
        HostMessage message;
        message.id = HM_STATUS_FORWARD;
        message.p1 = reinterpret_cast<HostParam>(record.get());
        EXPECT_EQ(host.callMessage(c.index, message), 0);
        EXPECT_FALSE(host.lastError(c.index));
        EXPECT_EQ(record->contact, 3u);
        EXPECT_EQ(record->status, uint32_t(ST_ONLINE));
    }
}

namespace {

// A session thread that ends (clears its handle) and, still running, asks for a
// reconnection; the HM_CONNECT that HM_END's pumping delivers then starts a second thread,
// which lives a while and uses the SessionState until its end.
struct RestartedThread : StatusManager {
    using StatusManager::StatusManager;
    void changeStatus(Connection& c, uint32_t code) override {
        if (code == ST_OFFLINE) return;
        // Succeeds only because endingThread has already cleared its handle; with a thread still
        // registered, startIfEmpty would not start another. HM_END is pumping on this thread's
        // stack at that moment and now has a second thread to wait for.
        if (c.sessionThread.startIfEmpty([&] { return host->beginThread(secondThread, this); })) {
            secondAlive = true;
            secondStarted.set();
        }
    }
    static uint32_t PLOVER_STDCALL secondThread(void* raw) {
        auto* t = static_cast<RestartedThread*>(raw);
        // Long enough for an HM_END that did not wait to return while secondAlive is still true,
        // which the test would see. It also lets changeStatus set the flag before this thread
        // clears it.
        plover::platform::sleepMs(100);
        // Cleared before finish(), because HM_END may return as soon as the handle is cleared, and
        // the test reads the flag right after that.
        t->secondAlive = false;
        t->state->sessionThread.finish();
        return 0;
    }
    // Kept apart from state because endingThread still calls the host after finish(), when it
    // should no longer rely on the Connection. The Host belongs to the module and outlives it.
    Host* host = nullptr;
    Connection* state = nullptr;
    plover::platform::Event secondStarted{true};  // manual reset: seen by both waiters
    std::atomic<bool> secondAlive{false};
};

uint32_t PLOVER_STDCALL endingThread(void* raw) {
    auto* t = static_cast<RestartedThread*>(raw);
    plover::platform::sleepMs(20);
    // The order matters: the handle must be empty before the request is made, or the HM_CONNECT
    // that follows could not start the second thread.
    t->state->sessionThread.finish();
    t->host->send(HM_RECONNECT_REQUEST, 1);
    t->secondStarted.wait(5000);
    return 0;
}

}  // namespace

TEST_F(PluginTest, EndWaitsForAThreadStartedWhileItPumps) {
    RestartedThread* thread = nullptr;
    auto owned = moduleWith(&thread);
    Module& module = *owned;
    size_t index = host.addInstance([&](HostMessage* m) { return module.handle(m); });
    host.start(index);
    host.setConfigInt(hostcol::RECONNECT, 1);
    thread->host = &module.host();
    thread->state = module.connection();
    ASSERT_TRUE(module.connection()->sessionThread.startIfEmpty(
        [&] { return module.host().beginThread(endingThread, thread); }));
    host.stop(index);
    // A wait of 0 only looks at the event. Without this check the next one would also pass if the
    // second thread had never been started.
    EXPECT_EQ(thread->secondStarted.wait(0), plover::platform::WaitResult::Signalled);
    EXPECT_FALSE(thread->secondAlive.load());  // HM_END returned only after it ended
}

TEST_F(PluginTest, ActionsGoToTheManagerOfTheCopyThatOwnsTheirNumber) {
    Copy& first = add();
    Copy& second = add();
    host.start(first.index);
    host.start(second.index);
    ASSERT_EQ(second.module->host().slot(), 1u);
    first.services->calls.clear();
    second.services->calls.clear();
    // Both actions are delivered to the second copy. Action numbers are spread by slot, so its
    // manager may see only the one built from slot 1; the number from slot 0 must be ignored and
    // not taken for its own.
    host.action(second.index, slotNumber(1, act::TRANSFERS));
    host.action(second.index, slotNumber(0, act::TRANSFERS));  // the other copy's number
    EXPECT_TRUE(first.services->calls.empty());
    ASSERT_EQ(second.services->calls.size(), 1u);
    EXPECT_EQ(second.services->calls[0].number, slotNumber(1, act::TRANSFERS));
}

TEST_F(PluginTest, ANumberDeclaredTwiceIsACompositionFault) {
    Recorder r;
    auto twice = [&](CopyContext&) {
        return FeatureList{std::make_shared<RecordingFeature>(r),
                           std::make_shared<RecordingFeature>(r)};
    };
    // The clash is found while the Module is constructed, before any host message, so a wrong set
    // of managers cannot get as far as running.
    EXPECT_THROW(Module{twice}, std::logic_error);
}

namespace {

// A manager whose host message and action throw.
struct ThrowingFeature : Feature {
    void declare(FeatureRoutes& routes) override {
        routes.message(HM_IS_CONNECTED, [](Connection&, const HostMessage&) -> HostResult {
            throw std::runtime_error("zepsute");
        });
        routes.action(act::TRANSFERS,
                      [](Connection*, const ActionNotice&) { throw std::bad_alloc(); });
    }
};

}  // namespace

TEST_F(PluginTest, AnExceptionIsLoggedAndAnsweredAsNotHandled) {
    Module module([](CopyContext&) { return FeatureList{std::make_shared<ThrowingFeature>()}; });
    const size_t index = host.addInstance([&](HostMessage* m) { return module.handle(m); });
    host.start(index);
    const size_t from = host.logSize();
    EXPECT_EQ(host.call(index, HM_IS_CONNECTED), 0);
    // An exception from a message handler becomes a refusal, so the host sees the id as not
    // handled. For the action below, just the 0 and the log entry are checked.
    EXPECT_TRUE(host.lastError(index));
    EXPECT_EQ(host.action(index, slotNumber(0, act::TRANSFERS)), 0);
    std::vector<std::string> logged;
    for (const LogEntry& e : sent("HM_LOG", from)) logged.push_back(e.text("text"));
    ASSERT_EQ(logged.size(), 2u);
    // Only the first text is compared: the wording of std::bad_alloc's what() is up to the
    // standard library.
    EXPECT_NE(logged[0].find("zepsute"), std::string::npos);
    EXPECT_EQ(host.call(index, HM_GET_NET), 10) << "the copy goes on answering";
    // The module is local to this test and goes before the fixture's host, whose destructor sends
    // HM_END. Stopping here ends the copy while its module still exists.
    host.stop(index);
}

namespace {

// A manager whose HM_GET_UID waits, inside the call, until the test lets it go on; it
// tells whether the Connection it was given still exists at that point.
struct HoldingFeature : Feature {
    explicit HoldingFeature(CopyContext& copy) : copy(copy) {}
    void declare(FeatureRoutes& routes) override {
        // Stands in for a slow call. inCall tells the test that the call is inside the handler,
        // and goOn holds it there until HM_END has returned. The limit of five seconds keeps a
        // failed test from hanging. Whether the Connection survived is looked at after the wait,
        // which is the moment that counts.
        routes.message(HM_GET_UID, [this](Connection&, const HostMessage&) {
            inCall.set();
            goOn.wait(5000);
            aliveInCall = !connection.expired();
            return HostResult(1);
        });
    }
    // Kept as a weak pointer, so that the manager can watch the Connection without prolonging its
    // life. A shared one would make the test pass for the wrong reason.
    void started(Connection&) override { connection = copy.connection(); }
    CopyContext& copy;
    std::weak_ptr<Connection> connection;
    plover::platform::Event inCall{true}, goOn{true};
    std::atomic<bool> aliveInCall{false};
};

}  // namespace

// Host threads calling in while HM_END drops the Connection: each call keeps the one it
// started with (the asan run reports a use after free otherwise), and the Connection goes
// with the last call that held it, after HM_END has returned.
TEST_F(PluginTest, CallsInFlightKeepTheirConnectionThroughEnd) {
    {
        HoldingFeature* holding = nullptr;
        Module held([&holding](CopyContext& copy) {
            auto f = std::make_shared<HoldingFeature>(copy);
            holding = f.get();
            return FeatureList{f};
        });
        const size_t index = host.addInstance([&](HostMessage* m) { return held.handle(m); });
        host.start(index);
        ASSERT_FALSE(holding->connection.expired());
        HostResult answer = 0;
        // The call comes from a second thread because this one has to run HM_END meanwhile. answer
        // needs no lock: it is read after join().
        std::thread caller([&] { answer = host.ask(index, HM_GET_UID); });
        ASSERT_EQ(holding->inCall.wait(5000), plover::platform::WaitResult::Signalled);
        host.call(index, HM_END);  // returns while the call is still in flight
        EXPECT_EQ(held.connection(), nullptr);
        EXPECT_FALSE(holding->connection.expired()) << "the call in flight holds it";
        holding->goOn.set();
        caller.join();
        EXPECT_EQ(answer, 1);
        EXPECT_TRUE(holding->aliveInCall.load());
        EXPECT_TRUE(holding->connection.expired()) << "gone with the call";
        host.stop(index);
    }

    // Many calls racing many ends and starts.
    Module module;
    const size_t index = host.addInstance([&](HostMessage* m) { return module.handle(m); });
    host.start(index);
    std::atomic<bool> stop{false};
    // The answers are not checked, since a call may meet the copy started or ended and both
    // outcomes are right. What is tested is that no call uses a SessionState that an HM_END on the
    // other thread has dropped.
    std::thread caller([&] {
        while (!stop) {
            for (uint32_t id : {uint32_t(HM_GET_STATUS), uint32_t(HM_IS_CONNECTED),
                                uint32_t(HM_GET_STATUS_INFO), uint32_t(HM_AUTO_AWAY)}) {
                host.ask(index, id);  // a host thread: a refusal belongs to its own call
            }
        }
    });
    for (int round = 0; round < 200; ++round) {
        host.call(index, HM_END);
        host.call(index, HM_START);
    }
    // The caller is stopped and joined before host.stop, so no call is still under way when the
    // copy gets HM_DEINIT and the local module goes out of scope.
    stop = true;
    caller.join();
    host.stop(index);
}
