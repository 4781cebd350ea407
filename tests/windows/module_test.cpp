// Plover.dll as the host loads it: LoadLibrary, IMessageProc through GetProcAddress, a
// HostControl whose stdcall virtuals the module calls back, and the host's start sequence.
#include "plugin/module.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/library.h"
#include "sim/host/sim_host.h"

using plover::sim::LogEntry;
using plover::sim::SimHost;

namespace {

using EntryPoint = HostResult(PLOVER_STDCALL*)(HostMessage*);

// The module's path, next to this program's folder as the build lays them out.
std::string modulePath() {
    char exe[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string path(exe, n);
    path.erase(path.find_last_of('\\') + 1);
    path += PLOVER_MODULE_RELATIVE;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// Calls entry(message) the way the host's compiler does for a stdcall callee: one push,
// one call, nothing popped afterwards. Answers how many bytes the call left on the stack:
// 0 when the callee popped its 4-byte argument itself, 4 when it left it there.
int32_t bytesLeftByCall(void* entry, HostMessage* message, HostResult* result) {
    uint32_t before, after;
    HostResult r;
    void* argument = message;
    asm volatile(
        "movl %%esp, %[before]\n\t"
        "pushl %[argument]\n\t"
        "call *%[entry]\n\t"
        "movl %%esp, %[after]\n\t"
        "movl %[before], %%esp\n\t"
        : [before] "=&S"(before), [after] "=&D"(after), "=a"(r), [argument] "+c"(argument)
        : [entry] "b"(entry)
        : "edx", "memory", "cc");
    *result = r;
    return static_cast<int32_t>(before - after);
}

// A callee that leaves its argument on the stack: the check must see it.
extern "C" __attribute__((noinline, cdecl)) HostResult leavesItsArgument(HostMessage* m) {
    return m ? 7 : 0;
}

class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        library = plover::platform::Library::open(modulePath(), &error);
        ASSERT_TRUE(library) << error;
        entry = library->symbol("IMessageProc");
        ASSERT_NE(entry, nullptr);
    }

    // A host copy that calls the module through the stack check.
    size_t addCheckedCopy(SimHost& host) {
        return host.addInstance([this](HostMessage* m) {
            HostResult result = 0;
            moves.push_back(bytesLeftByCall(entry, m, &result));
            return result;
        });
    }

    std::unique_ptr<plover::platform::Library> library;
    void* entry = nullptr;
    std::vector<int32_t> moves;
};

// The decoded traffic of the start sequence and a few identity queries, one line each.
std::vector<std::string> startTraffic(SimHost& host, size_t copy) {
    host.start(copy);
    for (uint32_t id : {HM_GET_SIGNATURE, HM_GET_VERSION, HM_GET_UID_NAME, HM_GET_STATUS}) {
        host.call(copy, id);
    }
    std::vector<std::string> lines;
    for (const LogEntry& e : host.log()) {
        // HM_INIT carries the host's own HostControl address, which differs per host.
        if (e.id == HM_INIT && e.direction == LogEntry::Direction::ToPlugin) continue;
        lines.push_back(e.describe());
    }
    return lines;
}

}  // namespace

TEST_F(ModuleTest, StackCheckSeesACalleeThatLeavesItsArgument) {
    HostMessage m;
    HostResult result = 0;
    EXPECT_EQ(bytesLeftByCall(reinterpret_cast<void*>(&leavesItsArgument), &m, &result), 4);
    EXPECT_EQ(result, 7);
}

TEST_F(ModuleTest, EntryPointPopsItsArgumentThroughStartCallbacksAndEnd) {
    SimHost host;
    const size_t copy = addCheckedCopy(host);
    host.start(copy);  // HM_SET_COLUMNS, HM_UI_PREPARE, HM_START call back into the host
    EXPECT_EQ(host.call(copy, HM_GET_NET), static_cast<HostResult>(NET_GG));
    host.call(copy, 33004);  // refused: SetError(1) from inside the module
    EXPECT_TRUE(host.lastError(copy));
    host.stop(copy);
    ASSERT_GE(moves.size(), 10u);
    for (size_t i = 0; i < moves.size(); ++i) EXPECT_EQ(moves[i], 0) << "call " << i;
}

TEST_F(ModuleTest, StartSequenceMatchesTheLinkedPlugin) {
    SimHost dllHost;
    const size_t dllCopy = addCheckedCopy(dllHost);
    const std::vector<std::string> fromDll = startTraffic(dllHost, dllCopy);

    Module linked;
    SimHost linkedHost;
    const size_t linkedCopy =
        linkedHost.addInstance([&](HostMessage* m) { return linked.handle(m); });
    const std::vector<std::string> fromLinked = startTraffic(linkedHost, linkedCopy);

    // Identity, slot and columns, icons, actions, start: the same traffic, line by line.
    EXPECT_GT(fromDll.size(), 50u);
    EXPECT_EQ(fromDll, fromLinked);
    EXPECT_TRUE(dllHost.columnByName("GG/slot0/login").has_value());
    EXPECT_FALSE(dllHost.icons().empty());
    EXPECT_FALSE(dllHost.actions().empty());
    dllHost.stop(dllCopy);
    linkedHost.stop(linkedCopy);
}

// The module finds the host program's UI bridge by name among the program's exports.
TEST_F(ModuleTest, SimulatedHostExportsItsUiBridge) {
    EXPECT_NE(plover::platform::findProcessSymbol("plover_ui_bridge"), nullptr);
}

TEST_F(ModuleTest, TwoLoadedCopiesAreIndependent) {
    SimHost host;
    std::string error;
    auto first = host.loadModule(modulePath(), &error);
    ASSERT_TRUE(first) << error;
    auto second = host.loadModule(modulePath(), &error);
    ASSERT_TRUE(second) << error;
    host.start(*first);
    host.start(*second);
    // Each copy has its own slot, so its own column numbers and names.
    EXPECT_TRUE(host.columnByName("GG/slot0/login").has_value());
    EXPECT_TRUE(host.columnByName("GG/slot1/login").has_value());
    host.stop(*second);
    host.stop(*first);
}
