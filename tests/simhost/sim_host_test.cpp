// The simulated host: the real module in several copies, the message queue, reconnection
// requests, per-thread buffers, scripted answers and the UI bridge.
#include "sim/host/sim_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/columns.h"
#include "host/host.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "platform/ui.h"

using plover::sim::LogEntry;
using plover::sim::SimHost;

namespace {

// An inert copy whose HostControl the test drives by hand; it records what it receives.
// What it records outlives the probe, since the host talks to the copy until it ends.
struct Probe {
    struct Seen {
        HostControl* control = nullptr;
        std::vector<uint32_t> received;
        std::vector<std::string> bodies;
    };
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    HostControl* control = nullptr;
    size_t index = 0;

    explicit Probe(SimHost& sim) {
        // The handler captures the shared pointer and not the probe itself, so the host may still
        // call it after a probe declared below the host is gone.
        index = sim.addInstance([seen = seen](HostMessage* m) -> HostResult {
            seen->received.push_back(uint32_t(m->id));
            if (m->id == HM_INIT) seen->control = reinterpret_cast<HostControl*>(m->p1);
            if (m->id == HM_SEND_MESSAGE) {
                seen->bodies.push_back(reinterpret_cast<const ChatMessage*>(m->p1)->body);
                return 2;
            }
            return 0;
        });
        // start() delivers HM_INIT before it returns, which is what fills control; without it
        // send() would go through a null pointer.
        sim.start(index);
        control = seen->control;
    }
    HostResult send(uint32_t id, HostParam p1 = 0, HostParam p2 = 0) {
        HostMessage m;
        m.id = id;
        m.p1 = p1;
        m.p2 = p2;
        return control->Send(&m);
    }
    size_t count(uint32_t id) const {
        return std::count(seen->received.begin(), seen->received.end(), id);
    }
    const std::vector<std::string>& bodies() const { return seen->bodies; }
};

}  // namespace

TEST(SimHostModule, TwoCopiesOfTheRealModuleTakeTwoSlots) {
    SimHost sim;
    std::string error;
    auto first = sim.loadModule(PLOVER_MODULE_PATH, &error);
    ASSERT_TRUE(first) << error;
    auto second = sim.loadModule(PLOVER_MODULE_PATH, &error);
    ASSERT_TRUE(second) << error;
    sim.start(*first);
    sim.start(*second);
    EXPECT_TRUE(sim.columnByName("GG/slot0/login"));
    // Slots lie 1000 apart: slot 0 numbers its columns from 1944000 and slot 1 from 1945000, so
    // 1945039 is column 39 of the second copy.
    EXPECT_EQ(sim.columnByName("GG/slot1/dontConnectsIfServerDisconnects"), 1945039u);
    EXPECT_EQ(sim.actions().size(), 63u + 54u);
    // Each copy keeps its own state: the second answers for its own login column.
    sim.setConfigInt(1944001, 111);
    sim.setConfigInt(1945001, 222);
    auto uid = [&](size_t copy) {
        return std::string(reinterpret_cast<const char*>(sim.call(copy, HM_GET_UID)));
    };
    EXPECT_EQ(uid(*first), "111");
    EXPECT_EQ(uid(*second), "222");
    sim.stop(*first);
    EXPECT_EQ(sim.call(*first, HM_GET_STATUS), 0);
    // 0 is also what a stopped copy answers, so the value alone proves little and lastError is
    // asked as well.
    EXPECT_EQ(sim.call(*second, HM_IS_CONNECTED), 0);
    EXPECT_FALSE(sim.lastError(*second));  // the second copy is still started
    EXPECT_EQ(sim.loadModule("/nonexistent/libPlover.so", &error), std::nullopt);
    EXPECT_FALSE(error.empty());
}

TEST(SimHostQueue, SendRequestsComeBackAsSendMessage) {
    SimHost sim;
    Probe probe(sim);
    ChatMessage m = sendRequest(ChatMessage::TYPE_IMAGE, "123", "/tmp/a.png");
    HostResult number = probe.send(HM_MESSAGE_ADD, reinterpret_cast<HostParam>(&m));
    ASSERT_EQ(number, 1);
    MessageSelector selector;
    selector.messageNumber = static_cast<uint32_t>(number);
    EXPECT_EQ(probe.send(HM_MESSAGE_PROCESS, reinterpret_cast<HostParam>(&selector)), 1);
    EXPECT_EQ(probe.count(HM_SEND_MESSAGE), 0u);  // handed back later, on the main thread
    sim.pump();
    ASSERT_EQ(probe.bodies(), std::vector<std::string>{"/tmp/a.png"});
    EXPECT_EQ(sim.messages()[0].sendResult, 2);

    // A received message is shown, not handed back.
    m.flags = ChatMessage::FLAG_RECEIVED;
    selector.messageNumber =
        static_cast<uint32_t>(probe.send(HM_MESSAGE_ADD, reinterpret_cast<HostParam>(&m)));
    probe.send(HM_MESSAGE_PROCESS, reinterpret_cast<HostParam>(&selector));
    sim.pump();
    EXPECT_EQ(probe.count(HM_SEND_MESSAGE), 1u);
    EXPECT_TRUE(sim.messages()[1].processed);
    // A number the host never gave is a fault.
    std::vector<std::string> faults;
    sim.setFaultHandler(
        [&](size_t, const std::string&, const std::string& what) { faults.push_back(what); });
    selector.messageNumber = 99;
    EXPECT_EQ(probe.send(HM_MESSAGE_PROCESS, reinterpret_cast<HostParam>(&selector)), 0);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("never gave"), std::string::npos) << faults[0];
}

TEST(SimHostReconnect, RequestIsAnsweredWithConnectOnlyWhenEnabledAndNotWithdrawn) {
    SimHost sim;
    Probe probe(sim);
    // p1 = 1 asks for a reconnection and p1 = 0 withdraws it. With column 20 unset the request is
    // not answered.
    probe.send(HM_RECONNECT_REQUEST, 1);  // column 20 off
    sim.pump();
    EXPECT_EQ(probe.count(HM_CONNECT), 0u);

    sim.setConfigInt(20, 1);
    probe.send(HM_RECONNECT_REQUEST, 1);
    probe.send(HM_RECONNECT_REQUEST, 0);  // withdrawn before the host acts
    sim.pump();
    EXPECT_EQ(probe.count(HM_CONNECT), 0u);

    // From another thread, as the session thread asks: the main thread connects.
    plover::platform::ThreadHandle thread = plover::platform::startThread(
        [](void* raw) PLOVER_STDCALL -> uint32_t {
            static_cast<Probe*>(raw)->send(HM_RECONNECT_REQUEST, 1);
            return 0;
        },
        &probe);
    // The thread has ended before the test waits for HM_CONNECT, so the message cannot come from
    // it. There is no pump() here: waitFor has to act on the pending request itself while it waits
    // on the main thread.
    ASSERT_EQ(plover::platform::waitThread(thread, 5000), plover::platform::WaitResult::Signalled);
    plover::platform::closeThread(thread);
    EXPECT_TRUE(sim.waitFor(
        [](const LogEntry& e) {
            return e.direction == LogEntry::Direction::ToPlugin && e.name == "HM_CONNECT";
        },
        5000));
    EXPECT_EQ(probe.count(HM_CONNECT), 1u);
    EXPECT_FALSE(sim.reconnectRequested());
}

TEST(SimHostThreads, TempBuffersArePerThreadAndWaitsAreBounded) {
    SimHost sim;
    Probe probe(sim);
    auto* mine = static_cast<char*>(probe.control->AllocTemp(4));
    std::strcpy(mine, "abc");
    // isMain starts as true, so the false checked below has to come from the thread. args lives on
    // this stack frame, and the thread is waited for before the frame goes.
    struct Args {
        HostControl* control;
        std::atomic<bool> isMain{true};
    } args{probe.control};
    void* thread = probe.control->BeginThread(
        nullptr, 0,
        [](void* raw) PLOVER_STDCALL -> uint32_t {
            auto* a = static_cast<Args*>(raw);
            // Fills all four bytes with no terminator; if both threads shared one buffer, mine
            // would no longer read "abc".
            std::memset(a->control->AllocTemp(4), 'z', 4);
            a->isMain = a->control->IsMainThread() != 0;
            HostMessage m;
            m.id = HM_SHOW_INFO;
            // Static, so the text p1 points to stays valid after the thread's function has
            // returned.
            static const std::string text = toHost("z wątku");
            m.p1 = reinterpret_cast<HostParam>(text.c_str());
            a->control->Send(&m);
            return 0;
        },
        &args, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(sim.waitFor("HM_SHOW_INFO", "z wątku", 5000));
    EXPECT_EQ(plover::platform::waitThread(thread, 5000), plover::platform::WaitResult::Signalled);
    plover::platform::closeThread(thread);
    EXPECT_STREQ(mine, "abc");  // the other thread's buffer is its own
    EXPECT_FALSE(args.isMain.load());
    EXPECT_TRUE(probe.control->IsMainThread());
    EXPECT_FALSE(sim.waitFor("HM_NOTIFY", "", 20));  // nothing of the kind: a bounded miss
}

TEST(SimHostScripts, QuestionsInputsAndSelectionAnswerWhatWasQueued) {
    SimHost sim;
    Probe probe(sim);
    sim.queueQuestionAnswer(true);
    EXPECT_EQ(probe.send(HM_ASK_QUESTION, reinterpret_cast<HostParam>("?")), 1);
    EXPECT_EQ(probe.send(HM_ASK_QUESTION, reinterpret_cast<HostParam>("?")), 0);  // unscripted

    InputDialogRecord dialog;
    dialog.title = "Opis";
    dialog.prompt = "Ustaw nowy opis:";
    dialog.text = "stary";
    dialog.name = "gg_desc";
    sim.queueInputAnswer(toHost("nowy opis"));
    sim.queueInputAnswer(std::nullopt);
    EXPECT_EQ(probe.send(HM_INPUT_DIALOG, reinterpret_cast<HostParam>(&dialog)), 1);
    EXPECT_EQ(fromHost(dialog.text), "nowy opis");
    dialog.text = "stary";
    EXPECT_EQ(probe.send(HM_INPUT_DIALOG, reinterpret_cast<HostParam>(&dialog)), 0);
    EXPECT_STREQ(dialog.text, "stary");  // cancelled: unchanged

    int32_t a = sim.addContact("1"), b = sim.addContact("2", 11);
    sim.setSelection({a, b});
    EXPECT_EQ(probe.send(HM_SELECTION_COUNT), 2);
    EXPECT_EQ(probe.send(HM_SELECTION_ROW, 1), b);
    EXPECT_EQ(probe.send(HM_FIND_CONTACT, 11, reinterpret_cast<HostParam>("2")), b);
    EXPECT_EQ(probe.send(HM_FIND_CONTACT, 10, reinterpret_cast<HostParam>("2")), -1);
    HostResult added = probe.send(HM_ADD_CONTACT, 10, reinterpret_cast<HostParam>("3"));
    EXPECT_EQ(added, 3);
    HostMessage count;
    count.id = HM_CONTACT_COUNT;
    count.sender = 0xFFFFFFFF;
    EXPECT_EQ(probe.control->Send(&count), 4);  // row 0 is the user's own

    probe.send(HM_IGNORE, 10, reinterpret_cast<HostParam>("1"));
    EXPECT_EQ(probe.send(HM_IS_IGNORED, 10, reinterpret_cast<HostParam>("1")), 1);
    EXPECT_EQ(sim.contact(a)->cells.at(2).number & 0x400, 0x400);
    probe.send(HM_UNIGNORE, 10, reinterpret_cast<HostParam>("1"));
    EXPECT_EQ(sim.contact(a)->cells.at(2).number & 0x400, 0);
}

TEST(SimHostScripts, PasswordsNeverReachTheLogInTheClear) {
    SimHost sim;
    auto copy = sim.loadModule(PLOVER_MODULE_PATH);
    ASSERT_TRUE(copy);
    sim.start(*copy);
    // The probe does the writing, not the module that owns the column: the value is masked for
    // what column 1944002 is, whoever sets it.
    Probe probe(sim);
    HostValue value;
    value.type = HostValue::TEXT;
    value.value = reinterpret_cast<intptr_t>("tajne");
    EXPECT_EQ(probe.control->SetValue(TABLE_CONFIG, 0, 1944002, &value), 1);
    auto entry = sim.waitFor([](const LogEntry& e) { return e.name == "SetValue"; }, 0);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->text("value"), "***");
    // Masking touches the log alone; the stored value stays readable for the module.
    EXPECT_EQ(sim.config(1944002)->text, "tajne");
}

TEST(SimHostUi, DialogsOfThisProcessGoThroughTheHost) {
    SimHost sim;
    // One answer serves one dialog. The second request finds none left and gets nullopt, the same
    // as a cancelled dialog.
    sim.queueFileAnswer(std::string("/tmp/lista.xml"));
    plover::platform::FileDialogRequest request;
    request.title = "Wybierz plik z listą";
    request.filterName = "Pliki XML";
    request.filterPattern = "*.xml";
    EXPECT_EQ(plover::platform::ui().fileDialog(request),
              std::optional<std::string>("/tmp/lista.xml"));
    EXPECT_EQ(plover::platform::ui().fileDialog(request), std::nullopt);
    EXPECT_TRUE(plover::platform::ui().openUrl("https://example.invalid/ngg/?all=123"));
    auto dialog = sim.waitFor([](const LogEntry& e) { return e.name == "ui.fileDialog"; }, 0);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->text("title"), "Wybierz plik z listą");
    EXPECT_EQ(dialog->text("pattern"), "*.xml");
    EXPECT_TRUE(sim.waitFor(
        [](const LogEntry& e) { return e.name == "ui.openUrl" && e.mentions("?all=123"); }, 0));
}

// "Eksport" / "Do pliku" in one host and "Import" / "Z pliku" in another, through the menu
// actions of the real module and the host's file dialogs.
TEST(SimHostContactBook, MenuActionsExportAndImportAFile) {
    const std::string dir = plover::platform::makeTempDirectory("plover-book");
    const std::string file = dir + "/lista.xml";

    SimHost from;
    auto a = from.loadModule(PLOVER_MODULE_PATH);
    ASSERT_TRUE(a);
    from.start(*a);
    const int32_t row = from.addContact("4242");
    from.setContactText(row, 8, "Ola");
    // Queued first because the dialog opens inside action(), which would otherwise find no answer
    // and write no file.
    from.queueFileAnswer(file);
    EXPECT_EQ(from.action(*a, slotNumber(0, 19)), 0);

    SimHost to;
    auto b = to.loadModule(PLOVER_MODULE_PATH);
    ASSERT_TRUE(b);
    to.start(*b);
    to.queueFileAnswer(file);
    // Slots are counted per host, so this copy has slot 0 too although the first host's module is
    // still loaded.
    EXPECT_EQ(to.action(*b, slotNumber(0, 17)), 0);
    // With a timeout of 0 the notice has to be in the log already, so the import is complete when
    // action() returns.
    EXPECT_TRUE(to.waitFor("HM_SHOW_INFO", "Kontakty zaimportowano", 0));
    int32_t found = -1;
    for (int32_t r = 1; r < to.contactCount(); ++r) {
        auto contact = to.contact(r);
        if (contact && contact->cells.count(0) && contact->cells.at(0).text == "4242") found = r;
    }
    ASSERT_NE(found, -1);
    EXPECT_EQ(to.contact(found)->cells.at(8).text, "Ola");
    plover::platform::removeTree(dir);
}

// HM_FIND_CONTACT answers from an index that follows every way a row's identifier or
// network changes, and the removal of rows (the rows after it move up).
TEST(SimHostContacts, FindContactFollowsTheCellsAndRemovals) {
    SimHost sim;
    Probe probe(sim);
    auto find = [&](uint32_t net, const char* uid) {
        return probe.send(HM_FIND_CONTACT, net, reinterpret_cast<HostParam>(uid));
    };
    const int32_t a = sim.addContact("100"), b = sim.addContact("200"), c = sim.addContact("100");
    EXPECT_EQ(find(10, "100"), a) << "the first row with both";
    sim.setContactText(a, 0, "101");
    EXPECT_EQ(find(10, "100"), c);
    EXPECT_EQ(find(10, "101"), a);
    sim.setContactInt(b, 1, 11);
    EXPECT_EQ(find(10, "200"), -1);
    EXPECT_EQ(find(11, "200"), b);
    HostValue value;
    value.type = HostValue::TEXT;
    value.value = reinterpret_cast<intptr_t>("300");
    ASSERT_EQ(probe.control->SetValue(TABLE_CONTACTS, c, 0, &value), 1);
    EXPECT_EQ(find(10, "100"), -1);
    EXPECT_EQ(find(10, "300"), c);
    EXPECT_EQ(find(0, "0"), -1) << "the user's own row is no contact";

    EXPECT_FALSE(sim.removeContact(0));
    EXPECT_FALSE(sim.removeContact(sim.contactCount()));
    ASSERT_TRUE(sim.removeContact(a));
    EXPECT_EQ(sim.contactCount(), 3);
    EXPECT_EQ(find(10, "101"), -1);
    EXPECT_EQ(find(11, "200"), b - 1);
    EXPECT_EQ(find(10, "300"), c - 1);
    EXPECT_EQ(sim.contact(c - 1)->cells.at(0).text, "300");

    // A cell never written reads as an empty text and as 0.
    char buffer[8] = "x";
    value.value = reinterpret_cast<intptr_t>(buffer);
    value.bufferSize = sizeof buffer;
    EXPECT_EQ(probe.control->GetValue(TABLE_CONTACTS, b - 1, 23, &value), 1);
    EXPECT_STREQ(buffer, "");
    value.type = HostValue::INT;
    value.value = 7;
    probe.control->GetValue(TABLE_CONTACTS, b - 1, contactcol::DCC_PORT, &value);
    const intptr_t read = value.value;  // the record is packed: no reference into it
    EXPECT_EQ(read, 0);
}

// A wait looks at every entry once, however often it wakes up; and an entry joins the log
// only once the host has acted on the message, so whoever sees it sees the effect.
TEST(SimHostLog, AWaitLooksAtEachEntryOnceAndSeesTheEffect) {
    SimHost sim;
    Probe probe(sim);
    const int32_t row = sim.addContact("100");
    std::vector<uint32_t> statusesSeen;
    // Runs as an entry joins the log and notes the status the host holds at that moment. If
    // logging came first, the last note would still be ST_ONLINE while the entry says ST_DND.
    sim.setListener([&](const LogEntry& e) {
        if (e.name == "HM_SET_CONTACT_STATUS") statusesSeen.push_back(sim.contact(row)->status);
    });
    // Entries from before this point are left out, so looks counts the thread's messages and
    // nothing else.
    const size_t from = sim.logSize();
    constexpr int kEntries = 300;
    struct Args {
        HostControl* control;
        int32_t row;
    } args{probe.control, row};
    plover::platform::ThreadHandle thread = plover::platform::startThread(
        [](void* raw) PLOVER_STDCALL -> uint32_t {
            auto* a = static_cast<Args*>(raw);
            for (int i = 1; i <= kEntries; ++i) {
                ContactStatusMessage m;
                // The size covers the whole ContactStatusMessage although Send gets the address of
                // its header.
                m.header.size = sizeof m;
                m.header.id = HM_SET_CONTACT_STATUS;
                m.header.p1 = static_cast<HostParam>(a->row);
                m.header.p2 = i == kEntries ? ST_DND : ST_ONLINE;
                a->control->Send(&m.header);
                // Pauses after entries 50, 100 and so on up to 300 spread the messages out, so the
                // wait wakes up several times. Scanning from the start each time would push looks
                // well above 300.
                if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
            return 0;
        },
        &args);
    size_t looks = 0;
    auto found = sim.waitFor(
        [&](const LogEntry& e) {
            ++looks;
            return e.name == "HM_SET_CONTACT_STATUS" && e.number("status") == ST_DND;
        },
        5000, from);
    // The thread uses args and sim, so it is waited for before the ASSERT on found, which may
    // leave the function.
    ASSERT_EQ(plover::platform::waitThread(thread, 5000), plover::platform::WaitResult::Signalled);
    plover::platform::closeThread(thread);
    ASSERT_TRUE(found);
    EXPECT_EQ(looks, static_cast<size_t>(kEntries)) << "each entry once";
    EXPECT_EQ(sim.contact(row)->status, ST_DND);
    // statusesSeen is destroyed before sim, so the listener that refers to it is removed first.
    sim.setListener(nullptr);
    ASSERT_EQ(statusesSeen.size(), static_cast<size_t>(kEntries));
    EXPECT_EQ(statusesSeen.back(), ST_DND) << "logged after the host stored the status";
    EXPECT_EQ(statusesSeen.front(), ST_ONLINE);
}

// Every id the plug-in sends is in the host message list; one that is not fails the
// test instead of being answered 0, and the list's decodings shape the log.
TEST(SimHostMessages, AnIdTheListDoesNotHaveFailsTheTest) {
    EXPECT_DEATH(
        {
            SimHost sim;
            Probe probe(sim);
            probe.send(4242);
        },
        "host message 4242");
    SimHost sim;
    Probe probe(sim);
    std::vector<uint32_t> unknown;
    sim.setUnknownMessageHandler(
        [&](size_t, const HostMessage& m) { unknown.push_back(uint32_t(m.id)); });
    probe.send(4242);
    const int32_t row = sim.addContact("7");
    probe.send(HM_CONTACT_REFRESH, static_cast<HostParam>(row));
    EXPECT_EQ(unknown, std::vector<uint32_t>{4242});
    const auto refresh = sim.waitFor("HM_CONTACT_REFRESH", "", 1000);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->number("row"), row);
    EXPECT_EQ(plover::sim::messageName(4242), "#4242");
    EXPECT_EQ(plover::sim::messageDecoding(HM_SHOW_INFO), plover::sim::HostDecoding::TEXT);
}

// A header the host reads differently from what the plug-in meant is a fault: an id the
// host sends to plug-ins, one for the host sent to a plug-in, a header shorter than a host
// message, words outside p1 and p2 that are not 0 (the contact count's sender aside), a
// direct message to a plug-in id nobody has.
TEST(SimHostMessages, HeadersTheHostReadsDifferentlyAreFaults) {
    SimHost sim;
    Probe probe(sim);
    std::vector<std::string> faults;
    sim.setFaultHandler([&](size_t, const std::string& call, const std::string& what) {
        faults.push_back(call + ": " + what);
    });
    struct Case {
        uint32_t id;
        uint16_t size;
        uint32_t sender, net;
        bool direct;
        uint32_t target;
        const char* fault;  // nullptr: allowed
    };
    const uint16_t full = sizeof(HostMessage);
    const Case cases[] = {
        {HM_CONNECT, full, 0, 0, false, 0, "an id the host sends to plug-ins"},
        {HM_STATUS_FORWARD, full, 0, 0, false, 0, "an id the host sends to plug-ins"},
        {HM_CONTACT_REFRESH, 22, 0, 0, false, 0, "shorter than a host message"},
        {HM_CONTACT_REFRESH, full, 0, 10, false, 0, "in the header"},
        {HM_CONTACT_COUNT, full, 0, 0, false, 0, "sender 0"},
        {HM_CONTACT_COUNT, full, 0xFFFFFFFF, 0, false, 0, nullptr},
        {HM_NOTIFY, full, 0, 0, false, 0, "type 0, sender 0"},
        {HM_CONTACT_REFRESH, full, 0, 0, false, 0, nullptr},
        {HM_LOG, full, 0, 0, true, 1000, "an id for the host, sent to a plug-in"},
        {HM_STATUS_FORWARD, full, 0, 0, true, 4242, "which no plug-in has"},
    };
    for (const Case& c : cases) {
        HostMessage m;
        m.id = c.id;
        m.size = c.size;
        m.sender = c.sender;
        m.net = c.net;
        m.p1 = 0;  // row 0 for the refresh
        faults.clear();
        const HostResult r =
            c.direct ? probe.control->SendDirect(c.target, &m) : probe.control->Send(&m);
        const std::string label = plover::sim::messageName(c.id) + (c.direct ? " direct" : "");
        if (!c.fault) {
            EXPECT_TRUE(faults.empty()) << label << ": " << faults.front();
            continue;
        }
        EXPECT_EQ(r, 0) << label;
        ASSERT_EQ(faults.size(), 1u) << label;
        EXPECT_NE(faults[0].find(c.fault), std::string::npos) << label << ": " << faults[0];
    }
    EXPECT_EQ(probe.count(HM_STATUS_FORWARD), 0u) << "a refused message is not delivered";
}

// Records the host would read differently from what the plug-in meant are faults, and
// the host does nothing with them: a size the record type does not have, a missing text, a
// message number or action number the host never gave, a row the table does not have.
TEST(SimHostMessages, RecordsTheHostReadsDifferentlyAreFaults) {
    SimHost sim;
    Probe probe(sim);
    std::vector<std::string> faults;
    sim.setFaultHandler(
        [&](size_t, const std::string&, const std::string& what) { faults.push_back(what); });
    ActionRecord defined;
    defined.number = 1944001;
    defined.parent = 50;  // the status buttons
    defined.text = "GG";
    ASSERT_EQ(probe.send(HM_ADD_ACTION, reinterpret_cast<HostParam>(&defined)), 1);
    ASSERT_TRUE(faults.empty()) << faults.front();

    ActionRecord orphan = defined;
    orphan.number = 1944015;
    orphan.parent = 1944099;
    ActionRecord shortAction = defined;
    shortAction.size = sizeof(ActionRecord) - 4;
    ActionRecord edit = defined;
    edit.number = ActionRecord::NUMBER_EDIT;  // an edit field needs the longer record
    ActionRecord update;
    update.number = 1944002;  // never registered
    update.contact = 1;
    update.scope = 0;
    update.mask = ActionRecord::MASK_ICON;
    update.icon = 0x40A00400;
    ActionRecord badMask = update;
    badMask.number = 1944001;
    badMask.mask = 2;
    const std::string cp1250 = "x";
    ChatMessage noBody = sendRequest(ChatMessage::TYPE_CHAT, "1002", nullptr);
    ChatMessage shortChat = sendRequest(ChatMessage::TYPE_CHAT, "1002", "x");
    shortChat.size = 30;
    const std::string longLine(256, 'x');
    ColumnRecord unnamed;
    unnamed.column = 1944001;
    ContactStatusMessage status;
    status.header.size = sizeof status;
    status.header.id = HM_SET_CONTACT_STATUS;
    status.header.p1 = static_cast<HostParam>(sim.contactCount());
    status.header.p2 = ST_ONLINE;
    OwnStatusMessage ownStatus;
    ownStatus.header.size = sizeof ownStatus;
    ownStatus.header.id = HM_OWN_STATUS_CHANGED;
    ownStatus.header.p2 = ST_ONLINE;
    HistoryRecord noFolder;
    noFolder.message = &shortChat;
    WindowRequest noRow;
    noRow.header.size = sizeof noRow;
    noRow.header.id = HOST_CMD_OPEN_MESSAGE_WINDOW;
    noRow.header.p1 = static_cast<HostParam>(-1);
    noRow.header.p2 = 310;
    OwnerWindowQuery kind;
    kind.kind = 4;
    ColumnRecord hostColumn;  // the host's own "reconnect automatically"
    hostColumn.column = 20;
    hostColumn.name = "GG/slot0/login";

    struct Case {
        const char* label;
        std::function<HostResult()> send;
        const char* fault;
    };
    auto p = [](const auto* record) { return reinterpret_cast<HostParam>(record); };
    const Case cases[] = {
        {"short action", [&] { return probe.send(HM_ADD_ACTION, p(&shortAction)); }, "bytes"},
        {"edit field", [&] { return probe.send(HM_ADD_ACTION, p(&edit)); }, "edit field"},
        {"no record", [&] { return probe.send(HM_ADD_ACTION); }, "no action record"},
        {"unregistered", [&] { return probe.send(HM_SET_ACTION, p(&update)); },
         "nobody registered"},
        {"mask", [&] { return probe.send(HM_SET_ACTION, p(&badMask)); }, "mask 2"},
        {"no body", [&] { return probe.send(HM_MESSAGE_ADD, p(&noBody)); }, "without a text"},
        {"short chat", [&] { return probe.send(HM_MESSAGE_ADD, p(&shortChat)); }, "30 bytes"},
        {"log p2", [&] { return probe.send(HM_LOG, p(cp1250.c_str()), 0); }, "256"},
        {"long log", [&] { return probe.send(HM_LOG, p(longLine.c_str()), 256); }, "255"},
        {"no text", [&] { return probe.send(HM_SHOW_INFO); }, "no text"},
        {"refresh of no row", [&] { return probe.send(HM_CONTACT_REFRESH, 1); }, "row 1"},
        {"no uid", [&] { return probe.send(HM_FIND_CONTACT, NET_GG); }, "identifier"},
        {"unnamed column",
         [&] { return probe.control->Send(reinterpret_cast<HostMessage*>(&unnamed)); },
         "without a name"},
        {"status row", [&] { return probe.control->Send(reinterpret_cast<HostMessage*>(&status)); },
         "does not have"},
        {"history", [&] { return probe.send(HM_HISTORY_ADD, p(&noFolder)); }, "folder"},
        {"own status",
         [&] { return probe.control->Send(reinterpret_cast<HostMessage*>(&ownStatus)); },
         "no description"},
        {"window of no row", [&] { return probe.send(HM_RUN_COMMAND, p(&noRow)); },
         "does not have"},
        {"query kind", [&] { return probe.send(HM_GET_OWNER_WINDOW, p(&kind)); }, "kind 4"},
        {"selection", [&] { return probe.send(HM_SELECTION_ROW, 0); }, "of 0"},
        {"plugin query", [&] { return probe.send(HM_FIND_PLUGIN, p("GG"), 0); }, "not 16"},
        {"orphan", [&] { return probe.send(HM_ADD_ACTION, p(&orphan)); }, "parent 1944099"},
        {"action twice", [&] { return probe.send(HM_ADD_ACTION, p(&defined)); },
         "registered already"},
        {"column twice",
         [&] { return probe.control->Send(reinterpret_cast<HostMessage*>(&hostColumn)); },
         "defined already"},
    };
    for (const Case& c : cases) {
        faults.clear();
        EXPECT_EQ(c.send(), 0) << c.label;
        ASSERT_EQ(faults.size(), 1u) << c.label;
        EXPECT_NE(faults[0].find(c.fault), std::string::npos) << c.label << ": " << faults[0];
    }
    EXPECT_EQ(sim.actions().size(), 1u);
    EXPECT_TRUE(sim.messages().empty());
    EXPECT_FALSE(sim.columnByName(""));
    EXPECT_TRUE(sim.history().empty());
}

// SetError marks the message the copy is handling: with the code 1, on the thread that
// handles it. A refusal from another thread, or with another code, is a fault.
TEST(SimHostInterface, SetErrorBelongsToTheMessageBeingHandled) {
    SimHost sim;
    HostControl* control = nullptr;
    int32_t code = 1;
    const size_t copy = sim.addInstance([&](HostMessage* m) -> HostResult {
        if (m->id == HM_INIT) control = reinterpret_cast<HostControl*>(m->p1);
        if (m->id == HM_CONNECT) control->SetError(code);
        return 0;
    });
    sim.start(copy);
    std::vector<std::string> faults;
    sim.setFaultHandler(
        [&](size_t, const std::string&, const std::string& what) { faults.push_back(what); });
    sim.call(copy, HM_CONNECT);
    EXPECT_TRUE(sim.lastError(copy));
    EXPECT_TRUE(faults.empty());
    code = 2;
    sim.call(copy, HM_CONNECT);
    EXPECT_FALSE(sim.lastError(copy));
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("code 2"), std::string::npos) << faults[0];
    std::thread other([&] { control->SetError(1); });
    other.join();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_NE(faults[1].find("no message"), std::string::npos) << faults[1];
    EXPECT_FALSE(sim.lastError(copy));
}

// BeginThread takes the host's thread starter's arguments (0, 0, procedure, argument, 0,
// null), and once HM_DEINIT has withdrawn the interface no call goes through it.
TEST(SimHostInterface, ThreadsAndCallsAfterDeinitAreFaults) {
    SimHost sim;
    Probe probe(sim);
    std::vector<std::string> faults;
    sim.setFaultHandler([&](size_t, const std::string& call, const std::string& what) {
        faults.push_back(call + ": " + what);
    });
    const HostThreadProc procedure = [](void*) PLOVER_STDCALL -> uint32_t { return 0; };
    uint32_t id = 0;
    EXPECT_EQ(probe.control->BeginThread(nullptr, 4096, procedure, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(probe.control->BeginThread(nullptr, 0, procedure, nullptr, 0, &id), nullptr);
    EXPECT_EQ(probe.control->BeginThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(faults.size(), 3u);
    void* thread = probe.control->BeginThread(nullptr, 0, procedure, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(plover::platform::waitThread(thread, 5000), plover::platform::WaitResult::Signalled);
    plover::platform::closeThread(thread);
    EXPECT_EQ(faults.size(), 3u);

    sim.stop(probe.index);
    faults.clear();
    EXPECT_EQ(probe.send(HM_CONTACTS_REFRESH), 0);
    HostValue value;
    EXPECT_EQ(probe.control->GetValue(TABLE_CONFIG, 0, 20, &value), 0);
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_NE(faults[0].find("Send: a call after HM_DEINIT"), std::string::npos) << faults[0];
    EXPECT_FALSE(sim.waitFor("HM_CONTACTS_REFRESH", "", 0));
    sim.start(probe.index);  // HM_INIT hands the interface over again
    faults.clear();
    EXPECT_EQ(probe.send(HM_CONTACTS_REFRESH), 1);
    EXPECT_TRUE(faults.empty());
}

// The host does what the interface says and nothing more: a contact's status word is
// stored without touching the flags column (a conference mark in it included), and
// HasColumn, GetValue and SetValue answer by the columns that exist.
TEST(SimHostInterface, ContactStatusAndColumnsAreWhatTheInterfaceSays) {
    SimHost sim;
    Probe probe(sim);
    const int32_t row = sim.addContact("1002;1003;", NET_GG, "", 0);
    ContactStatusMessage status;
    status.header.size = sizeof status;
    status.header.id = HM_SET_CONTACT_STATUS;
    status.header.p1 = static_cast<HostParam>(row);
    status.header.p2 = ST_ONLINE | ST_NOT_IN_LIST | contactcol::FLAG_CONFERENCE;
    probe.control->Send(reinterpret_cast<HostMessage*>(&status));
    EXPECT_EQ(sim.contact(row)->status, uint32_t(0x2140));
    EXPECT_EQ(sim.contact(row)->cells.at(contactcol::FLAGS).number, 0);

    struct Case {
        int32_t table, column, exists;
        bool text;
    };
    const Case cases[] = {
        {TABLE_CONTACTS, 0, 1, true},
        {TABLE_CONTACTS, 38, 1, true},
        {TABLE_CONTACTS, 1, 1, false},
        {TABLE_CONTACTS, 39, 0, false},
        {TABLE_CONTACTS, int32_t(contactcol::AVATAR), 0, true},
        {TABLE_CONTACTS, -1, 0, false},
        {TABLE_CONFIG, 20, 1, false},
        {TABLE_CONFIG, 9, 1, true},
        {TABLE_CONFIG, 1944001, 0, false},
        {TABLE_CONFIG, 0, 0, false},
        {7, 1, 0, false},
    };
    // A cell of a column or table nobody defined is a fault, reported and answered 0.
    std::vector<std::string> faults;
    sim.setFaultHandler([&](size_t, const std::string& call, const std::string& what) {
        faults.push_back(call + ": " + what);
    });
    for (const Case& c : cases) {
        EXPECT_EQ(probe.control->HasColumn(c.table, c.column), c.exists)
            << c.table << "/" << c.column;
        HostValue value;
        value.type = c.text ? HostValue::TEXT : HostValue::INT;
        value.value = c.text ? reinterpret_cast<intptr_t>("5") : 5;
        const int32_t r = c.table == TABLE_CONTACTS ? row : 0;
        faults.clear();
        EXPECT_EQ(probe.control->SetValue(c.table, r, c.column, &value), c.exists)
            << c.table << "/" << c.column;
        EXPECT_EQ(probe.control->GetValue(c.table, r, c.column, &value), c.exists)
            << c.table << "/" << c.column;
        EXPECT_EQ(faults.size(), c.exists ? 0u : 2u) << c.table << "/" << c.column;
    }
    // Rows outside the tables and a missing text or value record are faults too.
    HostValue number;
    HostValue noText;
    noText.type = HostValue::TEXT;
    faults.clear();
    EXPECT_EQ(probe.control->GetValue(TABLE_CONFIG, 1, 20, &number), 0);
    EXPECT_EQ(probe.control->GetValue(TABLE_CONTACTS, sim.contactCount(), 0, &number), 0);
    EXPECT_EQ(probe.control->GetValue(TABLE_CONTACTS, -1, 0, &number), 0);
    EXPECT_EQ(probe.control->SetValue(TABLE_CONTACTS, row, 8, &noText), 0);
    EXPECT_EQ(probe.control->GetValue(TABLE_CONTACTS, row, 8, nullptr), 0);
    // A cell is read and written as its column's type: no conversion is guessed.
    EXPECT_EQ(probe.control->GetValue(TABLE_CONTACTS, row, 8, &number), 0);
    HostValue text;
    text.type = HostValue::TEXT;
    text.value = reinterpret_cast<intptr_t>("1");
    EXPECT_EQ(probe.control->SetValue(TABLE_CONFIG, 0, 20, &text), 0);
    ASSERT_EQ(faults.size(), 7u);
    EXPECT_NE(faults[5].find("an integer of a text column"), std::string::npos) << faults[5];
    EXPECT_NE(faults[6].find("a text of an integer column"), std::string::npos) << faults[6];
    EXPECT_NE(faults[0].find("row 0 only"), std::string::npos) << faults[0];
    EXPECT_NE(faults[1].find("no such contact row"), std::string::npos) << faults[1];
    EXPECT_NE(faults[3].find("no text"), std::string::npos) << faults[3];
    sim.setFaultHandler(nullptr);
    EXPECT_DEATH(probe.control->GetValue(TABLE_CONFIG, 0, 1944001, &number),
                 "called GetValue, which the host does not allow: .*column 1944001");
    sim.defineColumn(TABLE_CONTACTS, contactcol::AVATAR, "tandem/avatar", true);
    EXPECT_EQ(probe.control->HasColumn(TABLE_CONTACTS, contactcol::AVATAR), 1);
}

// HM_GET_ICON answers the icon a copy registered: a real icon handle of the module's
// resources on Windows, a distinct token elsewhere; the same for every call, and 0 for an
// id nobody registered. Another copy (the probe) gets the module's icons too.
TEST(SimHostInterface, IconsAreTheRegisteredOnes) {
    SimHost sim;
    std::string error;
    auto copy = sim.loadModule(PLOVER_MODULE_PATH, &error);
    ASSERT_TRUE(copy) << error;
    sim.start(*copy);
    Probe probe(sim);
    ASSERT_EQ(sim.icons().size(), 18u);
    std::set<HostResult> handles;
    std::set<uint32_t> resources;
    for (const auto& [id, resource] : sim.icons()) {
        const HostResult handle = probe.send(HM_GET_ICON, id);
        EXPECT_NE(handle, 0) << std::hex << id << " resource " << std::dec << resource;
        EXPECT_EQ(probe.send(HM_GET_ICON, id), handle) << std::hex << id;
        handles.insert(handle);
        resources.insert(resource);
    }
    // One icon per resource at least (Windows shares one resource's handle).
    EXPECT_GE(handles.size(), resources.size());
    for (uint32_t id : {0u, 0x12345u, 0x50A00080u}) {
        EXPECT_EQ(probe.send(HM_GET_ICON, id), 0) << std::hex << id;
    }
    sim.stop(*copy);
}
