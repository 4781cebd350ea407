// Threads, events, message queues, the injectable clock, files, the headless UI and the
// socket seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/ui.h"

using namespace plover::platform;

namespace {

// State shared between a test and its worker. It lives on the test's stack, so the worker has to
// finish before the test returns.
struct Gate {
    Event go;
    std::atomic<int> runs{0};
};

// Blocks until the test sets the gate, so the test decides how long the thread stays alive. The
// count goes up before the return, which makes it final once a wait on the thread reports
// Signalled. The 42 is an arbitrary value for threadResult to hand back.
uint32_t PLOVER_STDCALL waitForGate(void* raw) {
    auto* gate = static_cast<Gate*>(raw);
    gate->go.wait(kInfinite);
    gate->runs++;
    return 42;
}

}  // namespace

TEST(Threads, WaitTimesOutWhileRunningAndSignalsAtTheEnd) {
    Gate gate;
    ThreadHandle thread = startThread(waitForGate, &gate);
    ASSERT_NE(thread, nullptr);
    // The gate is still closed, so this wait can only time out. The short limit keeps the test
    // quick, while the 5000 ms waits elsewhere are upper bounds that end early on success.
    EXPECT_EQ(waitThread(thread, 10), WaitResult::Timeout);
    uint32_t result = 0;
    // A running thread has no result yet; the same call succeeds once the thread has ended.
    EXPECT_FALSE(threadResult(thread, &result));
    gate.go.set();
    EXPECT_EQ(waitThread(thread, 5000), WaitResult::Signalled);
    EXPECT_TRUE(threadResult(thread, &result));
    EXPECT_EQ(result, 42u);
    EXPECT_EQ(gate.runs.load(), 1);
    closeThread(thread);
}

TEST(Threads, DuplicateHandleOutlivesTheOriginal) {
    Gate gate;
    ThreadHandle thread = startThread(waitForGate, &gate);
    ThreadHandle copy = duplicateThread(thread);
    // The original handle is closed while the worker is still held at the gate, so the later wait
    // depends on the copy alone.
    closeThread(thread);
    gate.go.set();
    EXPECT_EQ(waitThread(copy, 5000), WaitResult::Signalled);
    closeThread(copy);
    // A null handle is reported as Failed, which callers can tell apart from a Timeout even with a
    // zero limit.
    EXPECT_EQ(waitThread(nullptr, 0), WaitResult::Failed);
}

TEST(Events, AutomaticResetWakesOnceManualStaysSet) {
    Event automatic;
    automatic.set();
    EXPECT_EQ(automatic.wait(0), WaitResult::Signalled);
    // The first successful wait consumed the signal, so the second finds the event unset.
    EXPECT_EQ(automatic.wait(0), WaitResult::Timeout);

    Event manual(true);
    manual.set();
    EXPECT_EQ(manual.wait(0), WaitResult::Signalled);
    EXPECT_EQ(manual.wait(0), WaitResult::Signalled);
    manual.reset();
    EXPECT_EQ(manual.wait(0), WaitResult::Timeout);
}

// A thread sets an event as its last act and the waiter destroys the event at once, as
// with a kernel event: set() must not touch the event after waking its waiter.
TEST(Events, WaiterMayDestroyTheEventAsSoonAsItIsSet) {
    // The overlap between set() returning and the delete depends on scheduling, so one pass would
    // prove little; many rounds give it a chance to occur.
    for (int round = 0; round < 200; ++round) {
        auto* event = new Event;
        std::thread setter([event] { event->set(); });
        ASSERT_EQ(event->wait(5000), WaitResult::Signalled);
        // Deleting before the join is the point: the setter may still be inside set(). Joining
        // first would rule out that overlap and the test would check nothing.
        delete event;
        setter.join();
    }
}

namespace {

// Shared by a test and its message-pumping thread. The thread publishes its id in target and then
// sets ready; the test sets stop to end the loop.
struct Poster {
    std::atomic<ThreadId> target{0};
    Event stop;
    Event ready;
    std::atomic<int> handled{0};
};

uint32_t PLOVER_STDCALL pumpUntilStopped(void* raw) {
    auto* poster = static_cast<Poster*>(raw);
    // The order matters: the queue exists and target is stored before ready is set, so a test that
    // has waited for ready can post at once to a valid id.
    ensureMessageQueue();
    poster->target = currentThreadId();
    poster->ready.set();
    for (;;) {
        // A timeout here is not an end: the loop just waits again. Only the stop event leaves it,
        // and input leads to one message being taken and dispatched per pass.
        WaitResult r = waitForEventOrMessage(&poster->stop, 5000);
        if (r == WaitResult::Signalled) return 0;
        ThreadMessage message;
        if (r == WaitResult::Input && peekMessage(message)) dispatchMessage(message);
    }
}

}  // namespace

TEST(MessageQueues, WaitReturnsOnInputAndOnTheEvent) {
    Poster poster;
    ThreadHandle thread = startThread(pumpUntilStopped, &poster);
    ASSERT_EQ(poster.ready.wait(5000), WaitResult::Signalled);
    Event handled;
    ThreadMessage message;
    message.number = 1024;
    // The handler captures the test's locals by reference, so the test waits for the handled
    // event, and then for the thread, before they go out of scope.
    message.handler = [&] {
        poster.handled++;
        handled.set();
    };
    ASSERT_TRUE(postThreadMessage(poster.target, message));
    EXPECT_EQ(handled.wait(5000), WaitResult::Signalled);
    poster.stop.set();
    EXPECT_EQ(waitThread(thread, 5000), WaitResult::Signalled);
    EXPECT_EQ(poster.handled.load(), 1);
    closeThread(thread);
    // The ended thread's queue is gone.
    EXPECT_FALSE(postThreadMessage(poster.target, ThreadMessage{}));
}

TEST(MessageQueues, InputAlreadyWaitingCountsAndTheEventWinsOverIt) {
    ensureMessageQueue();
    ASSERT_TRUE(postThreadMessage(currentThreadId(), ThreadMessage{7, 0, 0, {}}));
    Event event;
    // The wait only reports the input and leaves the message queued, which is why peekMessage
    // below still finds number 7.
    EXPECT_EQ(waitForEventOrMessage(&event, 0), WaitResult::Input);
    event.set();
    EXPECT_EQ(waitForEventOrMessage(&event, 0), WaitResult::Signalled);
    ThreadMessage message;
    ASSERT_TRUE(peekMessage(message));
    EXPECT_EQ(message.number, 7u);
    EXPECT_FALSE(peekMessage(message));
    // With no event given, the call waits for messages alone; the queue was emptied above, so a
    // zero limit gives Timeout.
    EXPECT_EQ(waitForEventOrMessage(nullptr, 0), WaitResult::Timeout);
}

TEST(FakeClocks, AutoAdvanceRunsLongWaitsInstantly) {
    FakeClock fake(1000, true);
    ScopedClock scoped(fake);
    Event never;
    // Each wait moves the fake time by its whole limit: 13 waits of 5000 ms make 65000 ms. The
    // clock started at 1000 seconds, so the wall time becomes 1065, and the sleep below adds one
    // more second.
    for (int i = 0; i < 13; ++i) EXPECT_EQ(never.wait(5000), WaitResult::Timeout);
    EXPECT_EQ(monotonicMs(), 65000);
    EXPECT_EQ(nowSeconds(), 1065);
    sleepMs(1000);
    EXPECT_EQ(nowSeconds(), 1066);
}

TEST(FakeClocks, ManualTimeEndsAWaitOnlyWhenAdvanced) {
    FakeClock fake(0, false);
    std::atomic<bool> done{false};
    ThreadHandle thread;
    {
        // The fake clock is installed before the thread starts, so the worker's wait is measured
        // by it from the beginning. The scope ends before the final waitThread, which no longer
        // runs under the fake clock.
        ScopedClock scoped(fake);
        thread = startThread(
            [](void* raw) PLOVER_STDCALL -> uint32_t {
                Event never;
                never.wait(5000);
                static_cast<std::atomic<bool>*>(raw)->store(true);
                return 0;
            },
            &done);
        // Real time passes, fake time does not: the wait goes on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load());
        // Fifty steps of 100 ms cover the 5000 ms wait. The far higher bound allows for a worker
        // that begins waiting late, since its limit counts from then, and the short real sleep
        // lets it run and notice the new time.
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            fake.advanceMs(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(done.load());
    }
    EXPECT_EQ(waitThread(thread, 5000), WaitResult::Signalled);
    closeThread(thread);
}

TEST(Files, MakeDirectoryBehavesLikeMkdir) {
    std::string root = makeTempDirectory("plover-files-");
    ASSERT_FALSE(root.empty());
    std::string sub = root + "/imgcache";
    EXPECT_EQ(makeDirectory(sub), 0);
    EXPECT_TRUE(isDirectory(sub));
    EXPECT_EQ(makeDirectory(sub), -1);
    EXPECT_EQ(errno, EEXIST);
    // Only the last component is created: a missing parent is an error, not something to fill in.
    EXPECT_EQ(makeDirectory(root + "/missing/child"), -1);
    EXPECT_EQ(errno, ENOENT);

    std::string file = nativePath(root + "\\imgcache\\a.png");
    // Backslashes become the platform's separator, so a path written in the Windows style can be
    // opened on either system.
    EXPECT_EQ(file, root + pathSeparator() + "imgcache" + pathSeparator() + "a.png");
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::fclose(f);
    EXPECT_TRUE(fileExists(file));
    EXPECT_EQ(fileSize(file), 3);
    EXPECT_TRUE(removeTree(root));
    EXPECT_FALSE(isDirectory(root));
}

TEST(HeadlessUis, RecordsRequestsAndAnswersInOrder) {
    HeadlessUi headless;
    headless.queueAnswer(std::string("/tmp/a.xml"));
    // An empty answer stands for a dialog the user cancelled, and takes its turn in the queue like
    // a chosen path.
    headless.queueAnswer(std::nullopt);
    FileDialogRequest request;
    request.title = "Wybierz plik z listą";
    EXPECT_EQ(headless.fileDialog(request), std::optional<std::string>("/tmp/a.xml"));
    EXPECT_EQ(headless.fileDialog(request), std::nullopt);
    EXPECT_EQ(headless.fileDialog(request), std::nullopt);  // nothing queued: cancelled
    EXPECT_TRUE(headless.openUrl("https://example.invalid/ngg/"));
    // Requests are recorded even when the answer was a cancellation, so all three calls show up.
    ASSERT_EQ(headless.dialogs().size(), 3u);
    EXPECT_EQ(headless.dialogs()[0].title, "Wybierz plik z listą");
    EXPECT_EQ(headless.urls(), std::vector<std::string>{"https://example.invalid/ngg/"});
}

#ifndef _WIN32
// Web pages go to the desktop's handler only in a desktop session; the address reaches it
// as one argument, whatever it holds. A stand-in xdg-open on PATH records what it got.
TEST(DesktopUrls, XdgOpenGetsTheAddressAsOneArgumentOnlyInADesktopSession) {
    namespace p = plover::platform;
    const std::string dir = p::makeTempDirectory("plover-xdg");
    ASSERT_FALSE(dir.empty());
    const std::string got = dir + "/got.txt";
    {
        FILE* script = std::fopen((dir + "/xdg-open").c_str(), "w");
        ASSERT_NE(script, nullptr);
        // The script writes its first argument, a bar and the argument count to a side file, then
        // renames it, so the polling loop never reads a half-written result. The doubled percent
        // signs leave plain %s for the shell's printf.
        std::fprintf(script,
                     "#!/bin/sh\nprintf '%%s|%%s' \"$1\" \"$#\" > '%s.part'\n"
                     "mv '%s.part' '%s'\n",
                     got.c_str(), got.c_str(), got.c_str());
        std::fclose(script);
        ASSERT_EQ(std::system(("chmod +x '" + dir + "/xdg-open'").c_str()), 0);
    }
    const std::string path = p::environmentValue("PATH");
    const std::string display = p::environmentValue("DISPLAY");
    const std::string wayland = p::environmentValue("WAYLAND_DISPLAY");
    // An empty value is treated as a variable that was not set, so it is removed instead of being
    // set to an empty string.
    auto restore = [&](const std::string& name, const std::string& value) {
        if (value.empty())
            p::unsetEnvironment(name);
        else
            p::setEnvironment(name, value);
    };

    p::unsetEnvironment("DISPLAY");
    p::unsetEnvironment("WAYLAND_DISPLAY");
    p::setEnvironment("PATH", dir + ":" + path);
    EXPECT_EQ(p::openUrlOnDesktop("https://example.invalid/"), std::nullopt);

    p::setEnvironment("DISPLAY", ":77");
    // The space, quotes and semicolon would split the address if a shell parsed it, and the touch
    // would then create the file "owned". That file's absence is checked below.
    const std::string url = "https://example.invalid/a b?x=\"y\";touch '" + dir + "/owned'";
    EXPECT_EQ(p::openUrlOnDesktop(url), std::optional<bool>(true));
    std::string text;
    // The script may finish after openUrlOnDesktop has returned, so the result is polled for up to
    // about five seconds.
    for (int i = 0; i < 500 && text.empty(); ++i) {
        if (FILE* f = std::fopen(got.c_str(), "r")) {
            char buffer[512] = {};
            text.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, f));
            std::fclose(f);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    restore("PATH", path);
    restore("DISPLAY", display);
    restore("WAYLAND_DISPLAY", wayland);
    EXPECT_EQ(text, url + "|1");
    FILE* owned = std::fopen((dir + "/owned").c_str(), "r");
    EXPECT_EQ(owned, nullptr);
    if (owned) std::fclose(owned);
    p::removeTree(dir);
}
#endif

// Sockets that reach no network: local pairs, and the seam that takes every socket and
// connect of the code above it (the fuzz targets run the protocol over it).
namespace {

// Stands in for the network: each socket handed out is one end of a local pair, and the other end
// is kept in peer so a test can read what was sent.
struct SeamPeer {
    int peer = -1;  // the far end of the last socket handed out
    int opened = 0;
    int answer = 0;  // what a connect answers
    uint32_t address = 0;
    uint16_t port = 0;
    static int open(void* raw) {
        auto* self = static_cast<SeamPeer*>(raw);
        int pair[2];
        if (plover::net::localSocketPair(pair) != 0) return -1;
        // Only the newest far end is kept. The near ends belong to whoever asked for the socket,
        // and the last far end is left for the test to close.
        if (self->peer >= 0) plover::net::closeSocket(self->peer);
        self->peer = pair[1];
        ++self->opened;
        return pair[0];
    }
    static int connect(void* raw, int, uint32_t address, uint16_t port) {
        auto* self = static_cast<SeamPeer*>(raw);
        self->address = address;
        self->port = port;
        return self->answer;
    }
};

}  // namespace

TEST(Sockets, ASeamTakesEverySocketAndConnectWhileLocalPairsCarryBytes) {
    namespace net = plover::net;
    int pair[2];
    ASSERT_EQ(net::localSocketPair(pair), 0);
    ASSERT_EQ(net::sendSome(pair[0], "abc", 3), 3);
    char got[8] = {};
    ASSERT_EQ(net::recvSome(pair[1], got, sizeof got), 3);
    EXPECT_STREQ(got, "abc");
    ASSERT_EQ(net::shutdownSend(pair[0]), 0);
    // Zero bytes means the end of the stream: shutting down the sending side is enough, with the
    // socket itself still open.
    EXPECT_EQ(net::recvSome(pair[1], got, sizeof got), 0);
    net::closeSocket(pair[0]);
    net::closeSocket(pair[1]);

    SeamPeer peer;
    const net::ConnectSeam seam{&SeamPeer::open, &SeamPeer::connect, &peer};
    net::setConnectSeam(&seam);
    const int s = net::tcpSocket();
    ASSERT_GE(s, 0);
    EXPECT_EQ(peer.opened, 1);
    EXPECT_EQ(net::connectWithin(s, 0x04030201u, 8074, 100), 0);
    // Four different bytes in the address would reveal any change of byte order on the way to the
    // seam.
    EXPECT_EQ(peer.address, 0x04030201u);
    EXPECT_EQ(peer.port, 8074);
    ASSERT_EQ(net::sendSome(s, "hej", 3), 3);  // reaches the seam's end, nothing else
    ASSERT_EQ(net::recvSome(peer.peer, got, sizeof got), 3);
    EXPECT_EQ(std::string(got, 3), "hej");
    peer.answer = net::kSockRefused;
    // Cleared first so that the code checked below can only come from this connect, whose nonzero
    // seam answer is turned into -1 and errno.
    errno = 0;
    EXPECT_EQ(net::connectTo(s, net::kLoopback, 1), -1);
    EXPECT_EQ(errno, net::kSockRefused);
    net::closeSocket(s);

    // The seam is removed while it and the peer are still alive, and later sockets no longer go
    // through them.
    net::setConnectSeam(nullptr);
    const int real = net::tcpSocket();
    EXPECT_GE(real, 0);
    EXPECT_EQ(peer.opened, 1) << "without the seam a socket is the system's";
    net::closeSocket(real);
    net::closeSocket(peer.peer);
}

TEST(Libraries, APinnedLibraryStaysLoadedWhenFreedAndAnUnpinnedOneGoes) {
    using plover::platform::Library;
    const std::string path = PLOVER_PIN_PROBE;
    std::string error;
    {
        // The library is held only within this block, so leaving it frees the library. This
        // unpinned case has to come first, since a pinned library would stay loaded and spoil the
        // check.
        auto probe = Library::open(path, &error);
        ASSERT_TRUE(probe) << error;
        EXPECT_TRUE(plover::platform::isLoaded(path));
    }
    EXPECT_FALSE(plover::platform::isLoaded(path)) << "freed and not pinned: unloaded";
    {
        auto probe = Library::open(path, &error);
        ASSERT_TRUE(probe) << error;
        // The pin is requested from inside the probe, because pinOwnModule acts on the module that
        // calls it. The function pointer is used while the probe is still held.
        auto pin = reinterpret_cast<int (*)()>(probe->symbol("probe_pin"));
        ASSERT_TRUE(pin);
        EXPECT_EQ(pin(), 1);
    }
    EXPECT_TRUE(plover::platform::isLoaded(path)) << "pinned: still loaded once freed";
}
