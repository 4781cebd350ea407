// Threads, events and thread message queues on Win32: thread handles are the kernel's
// HANDLEs, events are kernel events, and the wait for an event or input is
// MsgWaitForMultipleObjectsEx over the thread's own message queue.
#include "platform/thread.h"

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/clock.h"

namespace plover::platform {

namespace {

// Taken before main, when no test can have installed a clock of its own yet.
Clock* const systemClock = &clock();

// A posted ThreadMessage travels as this private message with lParam pointing at a heap
// copy. Only copies this process made are accepted: any program on the desktop can post
// to a thread, so lParam is checked against the live copies before it is used.
constexpr UINT kPostedMessage = WM_APP + 0x2A7;

// The live copies with the thread each was posted to. A copy still queued when its thread
// ends is released by a later post (no thread-exit hook: those run under the loader lock,
// where they can deadlock against the thread library's own exit work).
std::mutex postedMutex;
std::unordered_map<ThreadMessage*, DWORD>& posted() {
    static auto* live = new std::unordered_map<ThreadMessage*, DWORD>;
    return *live;
}

bool threadEnded(DWORD id) {
    HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, id);
    if (!thread) return true;
    const bool ended = ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    ::CloseHandle(thread);
    return ended;
}

// Releases the copies queued to threads that have ended. Lock held.
void releaseCopiesOfEndedThreads() {
    std::unordered_map<DWORD, bool> ended;
    for (auto it = posted().begin(); it != posted().end();) {
        auto [known, inserted] = ended.try_emplace(it->second, false);
        if (inserted) known->second = threadEnded(it->second);
        if (known->second) {
            delete it->first;
            it = posted().erase(it);
        } else {
            ++it;
        }
    }
}

// Takes a posted copy back; null when lParam is not one of ours.
std::unique_ptr<ThreadMessage> claimPosted(LPARAM lParam) {
    auto* message = reinterpret_cast<ThreadMessage*>(lParam);
    std::lock_guard lock(postedMutex);
    if (posted().erase(message) == 0) return nullptr;
    return std::unique_ptr<ThreadMessage>(message);
}

// Whether the calling thread has made its queue, in the system's own thread storage
// (nothing to run at the thread's end).
DWORD queueFlag() {
    static const DWORD index = ::TlsAlloc();
    return index;
}

void ensureQueue() {
    const DWORD flag = queueFlag();
    if (flag != TLS_OUT_OF_INDEXES && ::TlsGetValue(flag)) return;
    // A thread's first look at its queue creates it.
    MSG m;
    ::PeekMessageA(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (flag != TLS_OUT_OF_INDEXES) ::TlsSetValue(flag, reinterpret_cast<void*>(1));
}

// One wait on kernel objects (and the thread's input when `input`). Alertable waits let
// queued asynchronous calls run and then go on waiting for the rest of the time.
DWORD waitHandles(DWORD count, const HANDLE* handles, uint32_t timeoutMs, bool alertable,
                  bool input) {
    const ULONGLONG start = ::GetTickCount64();
    DWORD remaining = timeoutMs;
    for (;;) {
        const DWORD r =
            input ? ::MsgWaitForMultipleObjectsEx(
                        count, handles, remaining, QS_ALLINPUT,
                        MWMO_INPUTAVAILABLE | (alertable ? MWMO_ALERTABLE : 0))
                  : ::WaitForMultipleObjectsEx(count, handles, FALSE, remaining, alertable);
        if (r != WAIT_IO_COMPLETION) return r;
        if (timeoutMs != INFINITE) {
            const ULONGLONG elapsed = ::GetTickCount64() - start;
            if (elapsed >= timeoutMs) return WAIT_TIMEOUT;
            remaining = static_cast<DWORD>(timeoutMs - elapsed);
        }
    }
}

// Runs `once(ms)` as a wait of timeoutMs on the installed clock. The system clock is the
// kernel's own, so the kernel waits the whole time; under another clock (a test's fake
// one) the objects are looked at without blocking while that clock passes the time.
template <class Once>
WaitResult timedWait(uint32_t timeoutMs, Once once) {
    Clock& c = clock();
    if (timeoutMs == kInfinite || timeoutMs == 0 || &c == systemClock) return once(timeoutMs);
    const int64_t deadline = c.monotonicMs() + timeoutMs;
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    for (;;) {
        const WaitResult r = once(0);
        if (r != WaitResult::Timeout) return r;
        if (c.monotonicMs() >= deadline) return WaitResult::Timeout;
        c.waitUntil(never, lock, deadline);
    }
}

WaitResult objectResult(DWORD r) {
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) return WaitResult::Signalled;
    if (r == WAIT_TIMEOUT) return WaitResult::Timeout;
    return WaitResult::Failed;
}

WaitResult waitObject(HANDLE handle, uint32_t timeoutMs, bool alertable) {
    if (!handle) return WaitResult::Failed;
    return timedWait(timeoutMs, [&](uint32_t ms) {
        return objectResult(waitHandles(1, &handle, ms, alertable, false));
    });
}

}  // namespace

// --- Events -----------------------------------------------------------------------------

struct Event::Impl {
    HANDLE handle = nullptr;
    ~Impl() {
        if (handle) ::CloseHandle(handle);
    }
};

Event::Event(bool manualReset, bool initiallySet) : impl_(std::make_shared<Impl>()) {
    impl_->handle = ::CreateEventA(nullptr, manualReset, initiallySet, nullptr);
}

Event::~Event() = default;

void Event::set() {
    if (impl_->handle) ::SetEvent(impl_->handle);
}

void Event::reset() {
    if (impl_->handle) ::ResetEvent(impl_->handle);
}

WaitResult Event::wait(uint32_t timeoutMs, bool alertable) {
    return waitObject(impl_->handle, timeoutMs, alertable);
}

// --- Message queues -------------------------------------------------------------------

WaitResult waitForEventOrMessage(Event* event, uint32_t timeoutMs, bool alertable) {
    ensureQueue();
    HANDLE handle = event ? event->impl().handle : nullptr;
    if (event && !handle) return WaitResult::Failed;
    const DWORD count = handle ? 1 : 0;
    return timedWait(timeoutMs, [&](uint32_t ms) {
        const DWORD r = waitHandles(count, &handle, ms, alertable, true);
        if (count && r == WAIT_OBJECT_0) return WaitResult::Signalled;
        if (r == WAIT_OBJECT_0 + count) {
            // Input and the event at once: the event wins (and is taken).
            if (count && ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) {
                return WaitResult::Signalled;
            }
            return WaitResult::Input;
        }
        return r == WAIT_TIMEOUT ? WaitResult::Timeout : WaitResult::Failed;
    });
}

void ensureMessageQueue() {
    ensureQueue();
}

void releaseMessageQueue() {
    // The system's queue goes with the thread.
}

bool postThreadMessage(ThreadId thread, ThreadMessage message) {
    auto* copy = new ThreadMessage(std::move(message));
    {
        std::lock_guard lock(postedMutex);
        releaseCopiesOfEndedThreads();
        posted().emplace(copy, static_cast<DWORD>(thread));
    }
    // Fails when the thread has no queue or has ended.
    if (::PostThreadMessageA(static_cast<DWORD>(thread), kPostedMessage, 0,
                             reinterpret_cast<LPARAM>(copy))) {
        return true;
    }
    claimPosted(reinterpret_cast<LPARAM>(copy));
    return false;
}

bool peekMessage(ThreadMessage& message) {
    ensureQueue();
    MSG m;
    while (::PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == kPostedMessage && !m.hwnd) {
            std::unique_ptr<ThreadMessage> copy = claimPosted(m.lParam);
            if (!copy) continue;  // not ours: dropped
            message = std::move(*copy);
            return true;
        }
        // A window message: dispatching it runs the pump step of a Windows message loop.
        // A dialog on top takes its own keyboard messages; everything else is translated
        // (keys to characters) and dispatched to its window.
        message.number = m.message;
        message.wParam = m.wParam;
        message.lParam = m.lParam;
        message.handler = [m] {
            HWND foreground = ::GetForegroundWindow();
            if (!foreground || !::IsDialogMessageA(foreground, const_cast<MSG*>(&m))) {
                ::TranslateMessage(&m);
                ::DispatchMessageA(&m);
            }
        };
        return true;
    }
    return false;
}

void dispatchMessage(const ThreadMessage& message) {
    if (message.handler) message.handler();
}

// --- Threads ----------------------------------------------------------------------------

ThreadHandle startThread(ThreadProc procedure, void* argument) {
    if (!procedure) return nullptr;
    // ThreadProc is the system's own thread procedure type: one pointer in, 32 bits out,
    // stdcall on this target.
    return ::CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(procedure), argument,
                          0, nullptr);
}

WaitResult waitThread(ThreadHandle thread, uint32_t timeoutMs, bool alertable) {
    return waitObject(static_cast<HANDLE>(thread), timeoutMs, alertable);
}

ThreadHandle duplicateThread(ThreadHandle thread) {
    if (!thread) return nullptr;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), static_cast<HANDLE>(thread),
                           ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

void closeThread(ThreadHandle thread) {
    if (thread) ::CloseHandle(static_cast<HANDLE>(thread));
}

bool threadResult(ThreadHandle thread, uint32_t* result) {
    if (!thread || ::WaitForSingleObject(static_cast<HANDLE>(thread), 0) != WAIT_OBJECT_0) {
        return false;
    }
    DWORD code = 0;
    if (!::GetExitCodeThread(static_cast<HANDLE>(thread), &code)) return false;
    if (result) *result = code;
    return true;
}

ThreadId currentThreadId() {
    return ::GetCurrentThreadId();
}

void sleepMs(uint32_t milliseconds) {
    if (&clock() == systemClock || milliseconds == kInfinite) {
        ::Sleep(milliseconds);
        return;
    }
    timedWait(milliseconds, [](uint32_t) { return WaitResult::Timeout; });
}

}  // namespace plover::platform
