// What the Win32 half of the platform layer adds to the shared contract: the pump of real
// window messages, alertable waits, POSIX-like socket endings, read-only files, and the
// lookup of the program's exports.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/socket.h"
#include "platform/thread.h"

using namespace plover::platform;
namespace net = plover::net;

namespace {

std::atomic<int> windowMessages{0};
std::atomic<WPARAM> lastWParam{0};

LRESULT CALLBACK countingWindow(HWND window, UINT number, WPARAM w, LPARAM l) {
    if (number == WM_USER + 7) {
        windowMessages++;
        lastWParam = w;
        return 0;
    }
    return ::DefWindowProcA(window, number, w, l);
}

}  // namespace

TEST(Win32Pump, WindowMessagesDispatchToTheirWindowAndThreadMessagesKeepTheirFields) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = countingWindow;
    windowClass.hInstance = ::GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "PloverPumpTest";
    ASSERT_TRUE(::RegisterClassA(&windowClass));
    HWND window = ::CreateWindowExA(0, "PloverPumpTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    windowClass.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    ensureMessageQueue();

    ASSERT_TRUE(::PostMessageA(window, WM_USER + 7, 99, 0));
    ASSERT_EQ(waitForEventOrMessage(nullptr, 1000), WaitResult::Input);
    ThreadMessage message;
    ASSERT_TRUE(peekMessage(message));
    EXPECT_EQ(message.number, WM_USER + 7u);
    EXPECT_EQ(windowMessages.load(), 0);  // nothing runs before the dispatch
    dispatchMessage(message);
    EXPECT_EQ(windowMessages.load(), 1);
    EXPECT_EQ(lastWParam.load(), 99u);

    // A message posted to the thread by other code keeps its number and parameters.
    ASSERT_TRUE(::PostThreadMessageA(::GetCurrentThreadId(), WM_USER + 20, 5, 6));
    ASSERT_TRUE(peekMessage(message));
    EXPECT_EQ(message.number, WM_USER + 20u);
    EXPECT_EQ(message.wParam, 5u);
    EXPECT_EQ(message.lParam, 6);
    dispatchMessage(message);  // no window: nothing to run, nothing breaks

    ::DestroyWindow(window);
    ::UnregisterClassA("PloverPumpTest", windowClass.hInstance);
    while (peekMessage(message)) {
    }
}

// Any program on the desktop may post to a thread. Whatever number and parameter it
// chooses, the pump hands out at most a plain message and never takes the parameter for
// one of its own queued copies.
TEST(Win32Pump, ForeignMessagesWithAnyNumberAreNeverTakenForOurOwn) {
    ensureMessageQueue();
    ThreadMessage message;
    for (UINT number = WM_APP; number <= 0xBFFF; ++number) {
        ASSERT_TRUE(::PostThreadMessageA(::GetCurrentThreadId(), number, 0, 0x1234));
        if (peekMessage(message)) {
            EXPECT_EQ(message.number, number);
            EXPECT_EQ(message.lParam, 0x1234);
        }
    }
    // Our own posts still arrive.
    ASSERT_TRUE(postThreadMessage(currentThreadId(), ThreadMessage{42, 1, 2, {}}));
    ASSERT_TRUE(peekMessage(message));
    EXPECT_EQ(message.number, 42u);
}

namespace {

struct AlertableWaiter {
    Event stop;
    Event apcRan;
    std::atomic<int> result{-1};
};

uint32_t PLOVER_STDCALL waitAlertably(void* raw) {
    auto* w = static_cast<AlertableWaiter*>(raw);
    w->result = static_cast<int>(waitForEventOrMessage(&w->stop, 10000, true));
    return 0;
}

void CALLBACK markApc(ULONG_PTR raw) {
    reinterpret_cast<AlertableWaiter*>(raw)->apcRan.set();
}

}  // namespace

// A queued asynchronous call runs inside the alertable wait, which then goes on waiting:
// it ends with the event, not with the call.
TEST(Win32Waits, AlertableWaitRunsQueuedCallsAndGoesOnWaiting) {
    AlertableWaiter waiter;
    ThreadHandle thread = startThread(waitAlertably, &waiter);
    ASSERT_NE(thread, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(
        ::QueueUserAPC(markApc, static_cast<HANDLE>(thread), reinterpret_cast<ULONG_PTR>(&waiter)));
    EXPECT_EQ(waiter.apcRan.wait(5000), WaitResult::Signalled);
    EXPECT_EQ(waitThread(thread, 100), WaitResult::Timeout);
    waiter.stop.set();
    EXPECT_EQ(waitThread(thread, 5000), WaitResult::Signalled);
    EXPECT_EQ(waiter.result.load(), static_cast<int>(WaitResult::Signalled));
    closeThread(thread);
}

// Socket endings that Winsock reports differently from POSIX read the same here.
class Win32Sockets : public ::testing::Test {
  protected:
    void SetUp() override {
        listener = net::tcpSocket();
        ASSERT_GE(listener, 0);
        ASSERT_EQ(net::bindTo(listener, net::kLoopback, 0), 0);
        ASSERT_EQ(net::listenOn(listener, 4), 0);
        ASSERT_EQ(net::localEndpoint(listener, nullptr, &port), 0);
    }
    void TearDown() override { net::closeSocket(listener); }

    int listener = -1;
    uint16_t port = 0;
};

TEST_F(Win32Sockets, ShutdownEndsABlockedAcceptWithInvalid) {
    std::atomic<int> result{0}, code{0};
    std::thread acceptor([&] {
        result = net::acceptFrom(listener);
        code = errno;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(net::shutdownBoth(listener), 0);
    acceptor.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(code.load(), net::kSockInvalid);
}

TEST_F(Win32Sockets, ReceiveTimeoutReadsAsWouldBlockAndShutdownAsEndOfStream) {
    int client = net::tcpSocket();
    ASSERT_EQ(net::connectTo(client, net::kLoopback, port), 0);
    int server = net::acceptFrom(listener);
    ASSERT_GE(server, 0);

    char byte = 0;
    ASSERT_EQ(net::setReceiveTimeout(client, 100), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net::recvSome(client, &byte, 1), -1);
    EXPECT_EQ(errno, net::kSockWouldBlock);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

    // Data sent before a timed-out receive is cancelled is not lost.
    ASSERT_EQ(net::sendSome(server, "x", 1), 1);
    EXPECT_EQ(net::recvSome(client, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');

    // The peer's orderly close is the end of the stream; a shut-down socket stays ended.
    ASSERT_EQ(net::shutdownSend(server), 0);
    EXPECT_EQ(net::recvSome(client, &byte, 1), 0);
    ASSERT_EQ(net::shutdownBoth(client), 0);
    EXPECT_EQ(net::recvSome(client, &byte, 1), 0);
    net::closeSocket(server);
    net::closeSocket(client);
}

// Receives reuse the events they complete on: one that must wait, after one that found
// its data at once (and left its event signalled), still waits for its own data or its
// whole timeout.
TEST_F(Win32Sockets, ReceiveAfterAnImmediateOneWaitsForItsOwnData) {
    int client = net::tcpSocket();
    ASSERT_EQ(net::connectTo(client, net::kLoopback, port), 0);
    int server = net::acceptFrom(listener);
    ASSERT_GE(server, 0);
    char byte = 0;
    for (char c : {'a', 'b', 'c'}) {
        ASSERT_EQ(net::sendSome(server, "x", 1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(net::recvSome(client, &byte, 1), 1);  // there already
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            net::sendSome(server, &c, 1);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(net::recvSome(client, &byte, 1), 1) << errno;
        EXPECT_EQ(byte, c);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
        later.join();
    }
    ASSERT_EQ(net::sendSome(server, "y", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(net::recvSome(client, &byte, 1), 1);
    ASSERT_EQ(net::setReceiveTimeout(client, 100), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net::recvSome(client, &byte, 1), -1);
    EXPECT_EQ(errno, net::kSockWouldBlock);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    net::closeSocket(server);
    net::closeSocket(client);
}

TEST_F(Win32Sockets, ErrorsUseTheCommonNumbers) {
    // Nothing listens on the port once the listener is closed.
    net::closeSocket(listener);
    listener = net::tcpSocket();
    int client = net::tcpSocket();
    EXPECT_EQ(net::connectTo(client, net::kLoopback, port), -1);
    EXPECT_EQ(errno, net::kSockRefused);
    net::closeSocket(client);

    uint32_t address = 0;
    const char* notAddresses[] = {"1.2.3",    "1.2.3.4.5", "256.1.1.1",
                                  "01.2.3.4", "1.2.3.4 ",  "0x7f.0.0.1"};
    for (const char* text : notAddresses) EXPECT_FALSE(net::parseAddress(text, &address)) << text;
    ASSERT_TRUE(net::parseAddress("127.0.0.1", &address));
    EXPECT_EQ(address, net::kLoopback);
}

// A server that stops and starts again takes its old port back, even while a connection
// it closed first still waits out its TIME_WAIT there; but never while another listens.
TEST_F(Win32Sockets, ReusedAddressRebindsAPortInTimeWaitButNotAListenedOne) {
    int client = net::tcpSocket();
    ASSERT_EQ(net::connectTo(client, net::kLoopback, port), 0);
    int server = net::acceptFrom(listener);
    ASSERT_GE(server, 0);
    net::closeSocket(server);  // the server side closes first: its end waits in TIME_WAIT
    char byte;
    EXPECT_EQ(net::recvSome(client, &byte, 1), 0);
    net::closeSocket(client);

    int second = net::tcpSocket();
    ASSERT_EQ(net::setReuseAddress(second), 0);
    EXPECT_EQ(net::bindTo(second, net::kLoopback, port), -1);  // still listened on
    EXPECT_EQ(errno, net::kSockAddressInUse);
    net::closeSocket(second);

    net::closeSocket(listener);
    listener = net::tcpSocket();
    ASSERT_EQ(net::setReuseAddress(listener), 0);
    EXPECT_EQ(net::bindTo(listener, net::kLoopback, port), 0);
}

TEST(Win32Files, RemoveTreeRemovesReadOnlyFiles) {
    const std::string root = makeTempDirectory("plover-ro-");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(makeDirectory(root + "\\sub"), 0);
    const std::string file = root + "\\sub\\locked.txt";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_TRUE(::SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(removeTree(root));
    EXPECT_FALSE(isDirectory(root));
    EXPECT_TRUE(removeTree(root));  // nothing left to remove is no failure
}

TEST(Win32Libraries, MissingLibraryExplainsAndProgramExportsAreFound) {
    std::string error;
    EXPECT_EQ(Library::open("no-such-library.dll", &error), nullptr);
    EXPECT_NE(error.find("no-such-library.dll"), std::string::npos) << error;
    // Exported by the system library every program has loaded.
    EXPECT_NE(findProcessSymbol("GetTickCount"), nullptr);
    EXPECT_EQ(findProcessSymbol("no_such_symbol_anywhere"), nullptr);
}
