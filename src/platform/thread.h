// Threads, events and per-thread message queues.
//
// Handles are opaque (void*), so a handle answered by the host's thread starter can be
// waited on and closed here. A thread handle stays valid until closeThread(); the thread
// itself may end earlier. duplicateThread() gives a second handle to the same thread, so
// one thread can wait on a handle while another closes its own copy.
//
// Timed waits run on the injectable clock (clock.h): under a fake clock they follow fake
// time. "Alertable" waits let queued asynchronous calls run on platforms that have them;
// the POSIX implementation has none, so the flag changes nothing there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/stdcall.h"

namespace plover::platform {

constexpr uint32_t kInfinite = 0xFFFFFFFF;

enum class WaitResult {
    Signalled,  // the event was set, or the thread ended
    Input,      // a message is waiting in the calling thread's queue
    Timeout,
    Failed,  // invalid handle
};

using ThreadHandle = void*;
using ThreadProc = uint32_t(PLOVER_STDCALL*)(void* argument);
using ThreadId = uint64_t;

// Starts procedure(argument) on a new thread; null when it cannot be started.
ThreadHandle startThread(ThreadProc procedure, void* argument);
// Waits until the thread has ended (Signalled) or timeoutMs has passed (Timeout).
WaitResult waitThread(ThreadHandle thread, uint32_t timeoutMs, bool alertable = false);
ThreadHandle duplicateThread(ThreadHandle thread);
void closeThread(ThreadHandle thread);
// The thread's result once it has ended, else false.
bool threadResult(ThreadHandle thread, uint32_t* result);

ThreadId currentThreadId();
// Sleeps on the injectable clock.
void sleepMs(uint32_t milliseconds);

// An event. Automatic reset (the default): a successful wait resets it, waking one waiter.
class Event {
  public:
    explicit Event(bool manualReset = false, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    WaitResult wait(uint32_t timeoutMs, bool alertable = false);

    struct Impl;
    Impl& impl() const { return *impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

// A message of a thread's queue. `handler`, when set, is what dispatching the message runs
// (on platforms with window messages a posted window message dispatches to its window).
struct ThreadMessage {
    uint32_t number = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    std::function<void()> handler;
};

// Makes sure the calling thread has a queue (it is created on first use, as the thread's
// first look at its queue does on Windows).
void ensureMessageQueue();
// Withdraws the calling thread's queue (posts to it fail from then on). A thread of this
// module that made one releases it before it ends: the thread may have been started by
// another module (the host), whose end-of-thread steps do not reach this module's queues,
// and whatever this module would do after that thread counts as ended races its exit.
void releaseMessageQueue();
// Posts to a thread's queue; false when that thread has no queue (any more).
bool postThreadMessage(ThreadId thread, ThreadMessage message);
// Removes the first message of the calling thread's queue; false when it is empty.
bool peekMessage(ThreadMessage& message);
// Runs the message's handler, if any.
void dispatchMessage(const ThreadMessage& message);

// Waits for the event (may be null), for input in the calling thread's queue (input
// already waiting counts), or for the timeout. Signalled wins over Input when both hold.
WaitResult waitForEventOrMessage(Event* event, uint32_t timeoutMs, bool alertable = true);

}  // namespace plover::platform
