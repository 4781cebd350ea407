// The host interface: the HostControl slots and the typed Host wrapper.
#include "host/host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/host/sim_host.h"

using plover::sim::LogEntry;
using plover::sim::SimHost;

namespace {

// The vtable slot of a virtual member function, from its pointer-to-member (Itanium
// C++ ABI: the pointer holds 1 + the slot's byte offset).
template <class F>
ptrdiff_t slotOf(F member) {
    // A pointer to member function is larger than one word in this ABI; only its first word, which
    // holds the slot, is copied out.
    static_assert(sizeof(F) >= sizeof(ptrdiff_t));
    ptrdiff_t raw;
    std::memcpy(&raw, &member, sizeof raw);
    // With 8-byte pointers, a raw value of 57 gives (57 - 1) / 8 = slot 7.
    return (raw - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

}  // namespace

// Callers compiled separately reach these operations by position, so adding, removing or moving a
// virtual function in HostControl shifts those behind it. The numbers count from 0.
TEST(HostControlSlots, EveryOperationSitsInItsHostSlot) {
    EXPECT_EQ(slotOf(&HostControl::GetPluginId), 1);
    EXPECT_EQ(slotOf(&HostControl::SetError), 5);
    EXPECT_EQ(slotOf(&HostControl::Send), 7);
    EXPECT_EQ(slotOf(&HostControl::SendDirect), 8);
    EXPECT_EQ(slotOf(&HostControl::PumpMessages), 19);
    EXPECT_EQ(slotOf(&HostControl::AllocTemp), 20);
    EXPECT_EQ(slotOf(&HostControl::GetValue), 21);
    EXPECT_EQ(slotOf(&HostControl::SetValue), 22);
    EXPECT_EQ(slotOf(&HostControl::BeginThread), 29);
    EXPECT_EQ(slotOf(&HostControl::IsMainThread), 31);
    EXPECT_EQ(slotOf(&HostControl::HasColumn), 33);
}

namespace {

// A Host bound to the simulated host's control for one (inert) copy.
struct HostFixture : ::testing::Test {
    SimHost sim;
    HostControl* control = nullptr;
    Host host;
    void SetUp() override {
        // The copy answers 0 to every message and only keeps the control pointer that arrives in
        // p1 of HM_INIT.
        size_t copy = sim.addInstance([this](HostMessage* m) {
            if (m->id == HM_INIT) control = reinterpret_cast<HostControl*>(m->p1);
            return HostResult(0);
        });
        sim.call(copy, HM_INIT, 0);
        sim.start(copy);
        // Failing here skips the test body, which would otherwise run against an unbound Host.
        ASSERT_NE(control, nullptr);
        host.setControl(control);
    }
    LogEntry last(const std::string& name) {
        // A missing entry is recorded as a failure and replaced by an empty one, so the caller's
        // checks go on without reading an empty optional.
        auto entry = sim.waitFor(name, "", 0);
        EXPECT_TRUE(entry.has_value()) << name;
        return entry.value_or(LogEntry{});
    }
};

}  // namespace

TEST_F(HostFixture, LogLinesKeepAtMost255Characters) {
    host.log("disconnect() %d", 7);
    EXPECT_EQ(last("HM_LOG").text("text"), "disconnect() 7");
    // Without this the lookup below could find the first line instead of the long one.
    sim.clearLog();
    host.log("%s", std::string(400, 'x').c_str());
    LogEntry entry = last("HM_LOG");
    EXPECT_EQ(entry.text("text"), std::string(255, 'x'));
    EXPECT_EQ(entry.number("p2"), 256);  // sent as p2 = the buffer size
}

TEST_F(HostFixture, ColumnNumbersAndNamesFollowTheSlot) {
    // A number is 1944000 plus 1000 for each slot plus the column: slot 0 column 1 gives 1944001,
    // slot 2 column 39 gives 1946039.
    EXPECT_EQ(host.column(1), 1944001u);
    host.setSlot(2);
    EXPECT_EQ(host.column(39), 1946039u);
    EXPECT_EQ(host.columnName("login"), "GG/slot2/login");
    EXPECT_EQ(slotNumber(1, 15), 1945015u);
}

TEST_F(HostFixture, TextCellsReadWholeOrThroughSixteenBytes) {
    // Twenty characters, more than a 16-byte buffer holds, so the short and the whole read give
    // different results.
    int32_t row = sim.addContact("12345678901234567890", 10, toHost("Łukasz"));
    EXPECT_EQ(host.contactUid(row), "123456789012345");  // 15 characters and the NUL
    EXPECT_EQ(host.contactText(row, 0), "12345678901234567890");
    EXPECT_EQ(fromHost(host.contactText(row, 8)), "Łukasz");
    EXPECT_EQ(host.contactInt(row, 1), 10);

    // The column has to be defined before it is written, as an undefined one is a fault. With the
    // slot still 0, plug-in column 4 is 1944004.
    sim.defineColumn(TABLE_CONFIG, 1944004, "GG/slot0/description", true);
    EXPECT_TRUE(host.setPluginText(4, toHost("zajęty")));
    EXPECT_EQ(fromHost(host.pluginText(4)), "zajęty");
    // Six CP1250 characters fit the 16-byte buffer, so the short read agrees with the whole one
    // here.
    EXPECT_EQ(fromHost(host.pluginShortText(4)), "zajęty");
    EXPECT_TRUE(host.setInt(TABLE_CONFIG, 0, 20, 1));
    EXPECT_EQ(host.hostInt(20), 1);
    // A column nobody defined is a fault the host reports; the calls answer nothing.
    std::vector<std::string> faults;
    // The handler writes into the local vector by reference, while sim belongs to the fixture and
    // lives longer; it is therefore removed again once the faults are checked.
    sim.setFaultHandler(
        [&](size_t, const std::string& call, const std::string&) { faults.push_back(call); });
    EXPECT_FALSE(host.setInt(TABLE_CONFIG, 0, 424242, 1));
    EXPECT_EQ(host.getInt(TABLE_CONFIG, 0, 424242), 0);
    EXPECT_EQ(faults, (std::vector<std::string>{"SetValue", "GetValue"}));
    sim.setFaultHandler(nullptr);

    EXPECT_EQ(host.findContact(10, "12345678901234567890"), row);
    // "1" is a prefix of the stored number, so this also shows that the whole text has to match.
    // Not found is a negative row.
    EXPECT_LT(host.findContact(10, "1"), 0);
    // Rows count from 0 and the new contact is the last, so the count is one more than its row.
    EXPECT_EQ(host.contactCount(), row + 1);
    EXPECT_EQ(last("HM_CONTACT_COUNT").number("sender"), 0xFFFFFFFF);
}

TEST_F(HostFixture, NotificationsUseTheirRecord) {
    host.notify(toHost("Logowanie nieudane"), 0x40A00000);
    LogEntry entry = last("HM_NOTIFY");
    EXPECT_EQ(entry.text("text"), "Logowanie nieudane");
    EXPECT_EQ(entry.number("icon"), 0x40A00000);
    EXPECT_EQ(entry.number("type"), 774);
    EXPECT_EQ(entry.number("sender"), 0xFFFFFFFF);
    // The record carries its own size, so this value follows the struct when its fields change.
    EXPECT_EQ(entry.number("size"), int64_t(sizeof(NotifyMessage)));
}

TEST_F(HostFixture, TempCopiesLiveInTheHostsBuffer) {
    const char* copy = host.tempCopy("abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    Host unbound;
    EXPECT_EQ(unbound.tempCopy("abc"), nullptr);  // no host: nothing, and no crash
    EXPECT_EQ(unbound.send(HM_LOG), 0);
    EXPECT_EQ(unbound.getText(0, 0, 1), "");
}

TEST(HostTexts, Utf8SourceTextsBecomeCp1250) {
    // Each of the four Polish letters takes two bytes in UTF-8 and one in CP1250, so 10 bytes
    // become 6.
    EXPECT_EQ(toHost("zażółć"), "za\xBF\xF3\xB3\xE6");
    EXPECT_EQ(fromHost("za\xBF\xF3\xB3\xE6"), "zażółć");
    EXPECT_EQ(toHost(""), "");
}
