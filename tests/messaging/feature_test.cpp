// Messaging as a feature of a plug-in copy: the host's send requests and their answers, the
// conference action, and the keep-alive thread's warning about a message the server never
// acknowledged, on a stepped clock.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "host/ui_ids.h"
#include "messaging/messaging.h"
#include "protocol/packets.h"
#include "session_fixture.h"

namespace plover::test {
namespace {

// Tests here drive a started plug-in copy through the host's message interface and look at two
// places: the log of calls the copy made to the host (sent) and the frames the simulated server
// received (frames, waitFrames). The copy is started but not logged in, so a test decides with
// logIn() from which point sending is possible.
class MessagingFeature : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        start();
        setConfig(col::CONFERENCES_ON, 1);
        setConfig(col::IMAGES_ON, 1);
    }
    // HM_SEND_MESSAGE with a send request of the host.
    HostResult send(uint32_t type, const std::string& to, const std::string& body) {
        // The copy gets the address of this local request as a plain number, so the pointer is
        // good only until call() returns.
        ChatMessage m = sendRequest(type, to.c_str(), body.c_str());
        return call(HM_SEND_MESSAGE, reinterpret_cast<HostParam>(&m));
    }
    uint32_t conferenceAction() const { return slotNumber(0, act::START_CONFERENCE); }
};

TEST_F(MessagingFeature, SendRequestsAreAnsweredByWhatWasSent) {
    // Both rows carry the same 0x2000 value and differ in their uid: the first lists two numbers,
    // each closed by a semicolon, while "junk" yields no member, which is why it is answered 0
    // even online.
    host_->addContact("2002;3003;", NET_GG, "", 0x2000);
    host_->addContact("junk", NET_GG, "", 0x2000);

    struct Case {
        const char* what;
        uint32_t type;
        std::string to;
        HostResult answer;
    };
    // Offline: nothing can be sent, except that an image is always answered 2.
    for (const Case& c : {Case{"chat", 1, "2002", 0}, Case{"conference", 1, "2002;3003;", 0},
                          Case{"image", 15, "2002", 2}}) {
        EXPECT_EQ(send(c.type, c.to, "x"), c.answer) << "offline " << c.what;
    }
    logIn();
    for (const Case& c :
         {Case{"chat", 1, "2002", 2}, Case{"conference", 1, "2002;3003;", 2},
          Case{"conference without members", 1, "junk", 0}, Case{"unknown type", 3, "2002", 0}}) {
        EXPECT_EQ(send(c.type, c.to, "x"), c.answer) << "online " << c.what;
    }
    // One chat message and one conference message to two members.
    ASSERT_TRUE(waitFrames(GG_SEND_MSG80, 3));
    setConfig(col::CONFERENCES_ON, 0);
    EXPECT_EQ(send(1, "2002;3003;", "x"), 0) << "conferences off: not sent";
    // No log position is passed here, so the single entry also shows that the earlier answers of 0
    // put up no information box.
    const auto told = sent("HM_SHOW_INFO");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].mentions("konferencje są wyłączone")) << told[0].describe();
    EXPECT_EQ(frames(GG_SEND_MSG80).size(), 3u);
}

TEST(MessagingCanSend, OnlyKindsAComposedManagerSends) {
    Module module([](CopyContext& c) {
        FeatureList features;
        features.push_back(std::make_shared<messaging::MessagingManager>(c));
        return features;
    });
    sim::SimHost sim;
    // The callback holds a reference to module, which is declared before sim and so is destroyed
    // after it.
    const size_t index = sim.addInstance([&](HostMessage* m) { return module.handle(m); });
    sim.start(index);
    for (const auto& [type, answer] : {std::pair{1u, 1}, {15u, 1}, {7u, 0}, {2u, 0}}) {
        ChatMessage m;
        m.net = NET_GG;
        m.type = type;
        m.flags = ChatMessage::FLAG_SEND;
        EXPECT_EQ(sim.call(index, HM_CAN_SEND_MESSAGE, reinterpret_cast<HostParam>(&m)), answer)
            << "type " << type << ": no file manager here";
    }
}

TEST_F(MessagingFeature, ConferenceActionIsShownOnlyForASelectionOfThisNetwork) {
    const int32_t a = host_->addContact("2002", NET_GG, "Ala");
    const int32_t b = host_->addContact("3003", NET_GG, "Bob");
    const int32_t c = host_->addContact("4004", NET_GG, "Cyryl");
    const int32_t other = host_->addContact("x@y", 11, "Obcy");
    struct Case {
        const char* what;
        int conferencesOn;
        // Either a contact's row number or the CONTACT_SELECTION marker; the field is unsigned,
        // hence the cast of the row in the table.
        uint32_t contact;
        std::vector<int32_t> selection;
        int64_t kind;  // 0 shown, 1 hidden
    };
    const Case cases[] = {
        {"three of this network", 1, ActionNotice::CONTACT_SELECTION, {a, b, c}, 0},
        {"one contact's menu", 1, static_cast<uint32_t>(a), {a}, 1},
        {"a contact of another network", 1, ActionNotice::CONTACT_SELECTION, {a, other}, 1},
        {"conferences off", 0, ActionNotice::CONTACT_SELECTION, {a, b, c}, 1},
    };
    for (const Case& k : cases) {
        setConfig(col::CONFERENCES_ON, k.conferencesOn);
        host_->setSelection(k.selection);
        // The position is taken after the setting and the selection are changed, so the single
        // update expected below is the answer to this showing notice.
        const size_t from = host_->logSize();
        host_->action(copy_, conferenceAction(), ActionNotice::CODE_SHOWING, k.contact, 30);
        const auto updates = sent("HM_SET_ACTION", from);
        ASSERT_EQ(updates.size(), 1u) << k.what;
        EXPECT_EQ(updates[0].number("number"), conferenceAction()) << k.what;
        EXPECT_EQ(updates[0].number("mask"), 1) << k.what;
        EXPECT_EQ(updates[0].number("kind"), k.kind) << k.what;
    }
    setConfig(col::CONFERENCES_ON, 1);
    // Selected as 4004, then 2002, yet the uid expected below is "2002;4004;": the numbers are put
    // in ascending order, so the order of selection does not show in it.
    host_->setSelection({c, a});
    host_->action(copy_, conferenceAction(), ActionNotice::CODE_USED,
                  ActionNotice::CONTACT_SELECTION, 30);
    const auto added = sent("HM_ADD_CONTACT");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].text("uid"), "2002;4004;");
}

TEST_F(MessagingFeature, AStartForgetsWhatTheLastOneWaitedForAndOffered) {
    // The empty handler keeps the server from acknowledging, so the chat message is still in
    // sentMessages() when the copy is stopped.
    login_.setHandler(GG_SEND_MSG80, [](sim::ClientSession&, const sim::Frame&) {});
    logIn();
    ASSERT_EQ(send(1, "2002", "x"), 2);
    const std::string picture = host_->rootFolder() + "/p.png";
    { std::ofstream(picture) << "png"; }
    ASSERT_EQ(send(15, "2002", picture), 2);
    // The same manager object is looked at before and after the restart, so the empty lists at the
    // end come from start clearing its state, not from a new object. The two checks before the
    // stop prove there was something to forget.
    auto* manager = module_->feature<messaging::MessagingManager>();
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->sentMessages().empty());
    EXPECT_TRUE(manager->pendingImage().present);
    host_->stop(copy_);
    host_->start(copy_);
    EXPECT_TRUE(manager->sentMessages().empty());
    EXPECT_FALSE(manager->pendingImage().present);
}

class UnacknowledgedOnSteppedClock : public MessagingFeature {
  protected:
    // The stepped clock is installed after the copy has started but before the test logs in, so
    // the keep-alive waits that the test steps through are made on it.
    void SetUp() override {
        MessagingFeature::SetUp();
        scoped_.emplace(clock_);
    }
    // The order matters: the clock is set running first, so that no thread stays blocked on a step
    // that will not come while the session is taken down, and it is uninstalled last, when the
    // session is gone.
    void TearDown() override {
        clock_.runFree();
        SessionTest::TearDown();
        scoped_.reset();
    }
    // Lets the keep-alive thread finish `n` more five-second waits.
    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            // Time moves exactly to the next deadline, so one turn ends one wait and cannot jump
            // over two. A failed ASSERT here leaves this helper, not the calling test.
            const auto next = clock_.nextDeadline();
            ASSERT_TRUE(next);
            clock_.advanceTo(*next);
        }
        ASSERT_TRUE(clock_.nextDeadline()) << "the thread waits again: the pass is done";
    }
    std::vector<LogEntry> warnings() const {
        std::vector<LogEntry> out;
        for (const LogEntry& e : sent("HM_MESSAGE_ADD")) {
            if (e.number("type") == 2) out.push_back(e);
        }
        return out;
    }
    SteppedClock clock_;
    // Declared after clock_ and therefore destroyed before it; optional because the clock is
    // installed in SetUp, not when the fixture is constructed.
    std::optional<platform::ScopedClock> scoped_;
};

TEST_F(UnacknowledgedOnSteppedClock, NeverAcknowledgedMessageWarnsExactlyOnce) {
    // The server swallows ordinary messages: no acknowledgement ever comes.
    login_.setHandler(GG_SEND_MSG80, [](sim::ClientSession&, const sim::Frame&) {});
    logIn();
    // The keep-alive thread must already be waiting before the message is sent; otherwise the
    // passes counted below would not start from a known point.
    ASSERT_TRUE(clock_.nextDeadline());
    ASSERT_EQ(send(1, "2002", toHost("Czy doszło?")), 2);
    passes(1);
    EXPECT_TRUE(warnings().empty()) << "one pass: not yet";
    passes(1);
    ASSERT_TRUE(eventually(*host_, [&] { return warnings().size() == 1; }));
    // The message is still unacknowledged during these passes, so a warning that did not mark it
    // as reported would come again.
    passes(3);
    EXPECT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].text("from"), "2002");
    // The text has eleven characters; the warning quotes the first ten and puts dots in place of
    // the question mark.
    EXPECT_TRUE(warnings()[0].mentions("Czy doszło...")) << warnings()[0].describe();
}

}  // namespace
}  // namespace plover::test
