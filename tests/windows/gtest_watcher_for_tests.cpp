// Linked into every GoogleTest program of the Windows build.
//
// On Windows GoogleTest keeps its per-thread data (the SCOPED_TRACE stack, the result
// reporter of a failing assertion) with a watcher thread that it starts the first time a
// thread touches that data. Under wine a process that ends while such a thread is still
// starting dies of SIGSEGV inside NtTerminateProcess, after every test has passed (about
// one run in two hundred of a quick test with SCOPED_TRACE, on a loaded machine). So the
// main thread's watcher is started before the first test, and the tests begin only once
// that thread runs Windows code (its thread-attach notification), with a bounded wait.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

namespace {

std::atomic<HANDLE> threadAttached{nullptr};

void NTAPI onThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_ATTACH) return;
    if (HANDLE event = threadAttached.load()) ::SetEvent(event);
}

class StartGTestWatcher : public ::testing::Environment {
  public:
    void SetUp() override {
        HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!event) return;
        threadAttached.store(event);
        { ::testing::ScopedTrace trace(__FILE__, __LINE__, "starts the watcher thread"); }
        ::WaitForSingleObject(event, 10000);
        threadAttached.store(nullptr);
        ::CloseHandle(event);
    }
};

const ::testing::Environment* const watcher =
    ::testing::AddGlobalTestEnvironment(new StartGTestWatcher);

}  // namespace

// The loader calls the callbacks between the C runtime's .CRT$XLA and .CRT$XLZ markers for
// every thread of the program.
extern "C" {
__attribute__((section(".CRT$XLP"), used)) PIMAGE_TLS_CALLBACK ploverOnThreadEvent = onThreadEvent;
}
