// Threads, events and message queues on POSIX threads.
#include "platform/thread.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace plover::platform {
namespace {

// Runs `ready` on the injectable clock until it holds or timeoutMs passes.
template <class Ready>
bool waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t timeoutMs,
            Ready ready) {
    if (timeoutMs == kInfinite) {
        cv.wait(lock, ready);
        return true;
    }
    Clock& c = clock();
    const int64_t deadline = c.monotonicMs() + timeoutMs;
    for (;;) {
        if (ready()) return true;
        if (c.monotonicMs() >= deadline) return false;
        c.waitUntil(cv, lock, deadline);
    }
}

struct ThreadObject {
    std::atomic<int> references{2};  // the caller's handle and the running thread
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    uint32_t result = 0;
    ThreadProc procedure = nullptr;
    void* argument = nullptr;
};

void release(ThreadObject* thread) {
    if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

void dropOwnQueue();

void* threadMain(void* raw) {
    auto* thread = static_cast<ThreadObject*>(raw);
    uint32_t result = thread->procedure(thread->argument);
    dropOwnQueue();  // the queue is gone once the thread counts as ended
    {
        std::lock_guard lock(thread->mutex);
        thread->done = true;
        thread->result = result;
    }
    thread->ended.notify_all();
    release(thread);
    return nullptr;
}

std::atomic<ThreadId> nextThreadId{1};
thread_local ThreadId thisThreadId = 0;

}  // namespace

// --- Message queues -------------------------------------------------------------------

struct MessageQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ThreadMessage> messages;
};

namespace {

std::mutex registryMutex;
using Registry = std::map<ThreadId, std::shared_ptr<MessageQueue>>;

// The registry goes with the program or the loaded module once no thread has a queue in
// it (a module's threads have all ended before it is unloaded); while threads still hold
// queues at exit it stays, so that they never reach a destroyed map.
struct RegistryHolder {
    Registry* queues = nullptr;  // under registryMutex
    ~RegistryHolder() {
        std::lock_guard lock(registryMutex);
        if (queues && queues->empty()) {
            delete queues;
            queues = nullptr;
        }
    }
};
RegistryHolder registryHolder;

// Called with registryMutex held.
Registry& registry() {
    if (!registryHolder.queues) registryHolder.queues = new Registry;
    return *registryHolder.queues;
}

// The calling thread's queue. The thread-local slot is a plain pointer, so nothing of this
// module runs at the thread's exit: a thread may have been started by another module (the
// host), and steps run after it counts as ended would race its end. Threads started here
// withdraw their queue in threadMain; other threads call releaseMessageQueue().
struct QueueOwner {
    std::shared_ptr<MessageQueue> queue;
};
thread_local QueueOwner* queueOwner = nullptr;

void dropOwnQueue() {
    QueueOwner* owner = queueOwner;
    if (!owner) return;
    queueOwner = nullptr;
    {
        std::lock_guard lock(registryMutex);
        registry().erase(currentThreadId());
    }
    delete owner;
}

MessageQueue& ownQueue() {
    if (!queueOwner) {
        auto* owner = new QueueOwner;
        owner->queue = std::make_shared<MessageQueue>();
        queueOwner = owner;
        std::lock_guard lock(registryMutex);
        registry()[currentThreadId()] = owner->queue;
    }
    return *queueOwner->queue;
}

}  // namespace

// --- Events -----------------------------------------------------------------------------

struct Event::Impl {
    std::mutex mutex;
    std::condition_variable changed;
    bool manualReset = false;
    bool signalled = false;
    // Queues of threads waiting for this event or their input (waitForEventOrMessage).
    std::vector<std::shared_ptr<MessageQueue>> observers;

    // Takes the signal (resetting an automatic event); true when it was set.
    bool consume() {
        if (!signalled) return false;
        if (!manualReset) signalled = false;
        return true;
    }
};

Event::Event(bool manualReset, bool initiallySet) : impl_(std::make_shared<Impl>()) {
    impl_->manualReset = manualReset;
    impl_->signalled = initiallySet;
}

Event::~Event() = default;

void Event::set() {
    // A woken waiter may destroy the event at once: keep its state alive until the end.
    const std::shared_ptr<Impl> impl = impl_;
    std::vector<std::shared_ptr<MessageQueue>> observers;
    {
        std::lock_guard lock(impl->mutex);
        impl->signalled = true;
        observers = impl->observers;
    }
    impl->changed.notify_all();
    for (auto& queue : observers) {
        std::lock_guard lock(queue->mutex);  // orders the wake-up after the waiter's check
        queue->changed.notify_all();
    }
}

void Event::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->signalled = false;
}

WaitResult Event::wait(uint32_t timeoutMs, bool) {
    std::unique_lock lock(impl_->mutex);
    return waitOn(impl_->changed, lock, timeoutMs, [&] { return impl_->consume(); })
               ? WaitResult::Signalled
               : WaitResult::Timeout;
}

WaitResult waitForEventOrMessage(Event* event, uint32_t timeoutMs, bool) {
    MessageQueue& queue = ownQueue();
    if (event) {
        std::lock_guard lock(event->impl().mutex);
        event->impl().observers.push_back(queueOwner->queue);
    }
    WaitResult result = WaitResult::Timeout;
    {
        std::unique_lock lock(queue.mutex);
        waitOn(queue.changed, lock, timeoutMs, [&] {
            if (event) {
                std::lock_guard eventLock(event->impl().mutex);
                if (event->impl().consume()) {
                    result = WaitResult::Signalled;
                    return true;
                }
            }
            if (!queue.messages.empty()) {
                result = WaitResult::Input;
                return true;
            }
            return false;
        });
    }
    if (event) {
        std::lock_guard lock(event->impl().mutex);
        auto& observers = event->impl().observers;
        for (auto it = observers.begin(); it != observers.end(); ++it) {
            if (it->get() == &queue) {
                observers.erase(it);
                break;
            }
        }
    }
    return result;
}

void ensureMessageQueue() {
    ownQueue();
}

void releaseMessageQueue() {
    dropOwnQueue();
}

bool postThreadMessage(ThreadId thread, ThreadMessage message) {
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard lock(registryMutex);
        auto it = registry().find(thread);
        if (it == registry().end()) return false;
        queue = it->second;
    }
    {
        std::lock_guard lock(queue->mutex);
        queue->messages.push_back(std::move(message));
    }
    queue->changed.notify_all();
    return true;
}

bool peekMessage(ThreadMessage& message) {
    MessageQueue& queue = ownQueue();
    std::lock_guard lock(queue.mutex);
    if (queue.messages.empty()) return false;
    message = std::move(queue.messages.front());
    queue.messages.pop_front();
    return true;
}

void dispatchMessage(const ThreadMessage& message) {
    if (message.handler) message.handler();
}

// --- Threads ----------------------------------------------------------------------------

ThreadHandle startThread(ThreadProc procedure, void* argument) {
    if (!procedure) return nullptr;
    auto* thread = new ThreadObject;
    thread->procedure = procedure;
    thread->argument = argument;
    pthread_t id;
    if (pthread_create(&id, nullptr, threadMain, thread) != 0) {
        delete thread;
        return nullptr;
    }
    pthread_detach(id);
    return thread;
}

WaitResult waitThread(ThreadHandle handle, uint32_t timeoutMs, bool) {
    if (!handle) return WaitResult::Failed;
    auto* thread = static_cast<ThreadObject*>(handle);
    std::unique_lock lock(thread->mutex);
    return waitOn(thread->ended, lock, timeoutMs, [&] { return thread->done; })
               ? WaitResult::Signalled
               : WaitResult::Timeout;
}

ThreadHandle duplicateThread(ThreadHandle handle) {
    if (!handle) return nullptr;
    static_cast<ThreadObject*>(handle)->references.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

void closeThread(ThreadHandle handle) {
    if (handle) release(static_cast<ThreadObject*>(handle));
}

bool threadResult(ThreadHandle handle, uint32_t* result) {
    if (!handle) return false;
    auto* thread = static_cast<ThreadObject*>(handle);
    std::lock_guard lock(thread->mutex);
    if (!thread->done) return false;
    if (result) *result = thread->result;
    return true;
}

ThreadId currentThreadId() {
    if (thisThreadId == 0) thisThreadId = nextThreadId.fetch_add(1);
    return thisThreadId;
}

void sleepMs(uint32_t milliseconds) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    waitOn(never, lock, milliseconds, [] { return false; });
}

}  // namespace plover::platform
