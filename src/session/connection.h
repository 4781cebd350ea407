// The owner of a copy's logins, from HM_START to HM_END: the phase (offline, logging in,
// connected, going offline), the protocol session and the session of a login in progress,
// the session and keep-alive threads, the worker threads that features start, and the
// session record (SessionState). Feature managers reach the logged-in session only through
// withLoggedInSession().
//
// Threads: the host's threads, the session thread, the keep-alive thread and the worker
// threads all use one Connection. The phase is atomic and written in setPhase() alone;
// the session pointers are published under sessionMutex; the thread fields are slots with
// their own locks. Never hold sessionMutex while sending a host message.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "host/host.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"
#include "protocol/settings.h"
#include "session/reconnection.h"
#include "session/session_state.h"

class Feature;
struct gg_session;

// A thread handle field shared between the thread it names and the threads that wait for
// it. The thread clears the field itself when it ends (finish()); waiters take their own
// handle (acquire()) so that the clearing cannot pull the handle from under their wait.
class ThreadSlot {
  public:
    ThreadSlot() = default;
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
    ~ThreadSlot() { plover::platform::closeThread(handle_); }

    // When the slot is empty, calls start() (which starts the thread and answers its handle
    // or null) with the slot locked, so the new thread cannot finish() before its handle is
    // stored. True when a thread was started.
    template <class Start>
    bool startIfEmpty(Start start) {
        plover::MutexLock lock(mutex_);
        if (handle_) return false;
        handle_ = start();
        return handle_ != nullptr;
    }
    bool running() const {
        plover::MutexLock lock(mutex_);
        return handle_ != nullptr;
    }
    // Called by the thread at its end: closes the handle and empties the slot.
    void finish() {
        plover::MutexLock lock(mutex_);
        plover::platform::closeThread(handle_);
        handle_ = nullptr;
    }
    // A handle of one's own to the thread (close it after use), or null when empty.
    plover::platform::ThreadHandle acquire() const {
        plover::MutexLock lock(mutex_);
        return plover::platform::duplicateThread(handle_);
    }
    // Runs fn(handle) with the slot locked: what fn decides is ordered against starting and
    // finishing the thread. fn may start a thread into an empty handle, or, called by the
    // thread itself at its end, close its handle and start its successor.
    template <class F>
    auto withLock(F fn) {
        plover::MutexLock lock(mutex_);
        return fn(handle_);
    }

  private:
    mutable plover::Mutex mutex_;
    plover::platform::ThreadHandle handle_ GUARDED_BY(mutex_) = nullptr;
};

// An event field that one thread creates, another signals and a third closes.
class EventSlot {
  public:
    // A new automatic-reset event, not signalled, replacing any earlier one.
    std::shared_ptr<plover::platform::Event> create() {
        auto event = std::make_shared<plover::platform::Event>();
        plover::MutexLock lock(mutex_);
        event_ = event;
        return event;
    }
    // The current event (stays usable after reset()), or null.
    std::shared_ptr<plover::platform::Event> get() const {
        plover::MutexLock lock(mutex_);
        return event_;
    }
    // Signals the current event, if any; false when there was none.
    bool signal() const {
        auto event = get();
        if (event) event->set();
        return event != nullptr;
    }
    void reset() {
        plover::MutexLock lock(mutex_);
        event_.reset();
    }

  private:
    mutable plover::Mutex mutex_;
    std::shared_ptr<plover::platform::Event> event_ GUARDED_BY(mutex_);
};

// The account numbers whose contact rows this copy showed a presence for. Going offline
// shows only these rows offline: another copy in the same host (another account, the same
// contact table) keeps the presence it showed, and rows this copy never showed (a
// conference row) keep their status.
class ShownPresence {
  public:
    // Notes a number; the count of takes so far, for takenSince.
    uint64_t add(uint32_t uin) {
        plover::MutexLock lock(mutex_);
        uins_.insert(uin);
        return takes_;
    }
    // True when a take came after the add that answered `takes`: the row shown since then
    // may have been shown after the take had cleared it.
    bool takenSince(uint64_t takes) {
        plover::MutexLock lock(mutex_);
        return takes_ != takes;
    }
    // The numbers noted since the last take, each once, and forgets them.
    std::vector<uint32_t> take() {
        std::unordered_set<uint32_t> taken;
        {
            plover::MutexLock lock(mutex_);
            taken.swap(uins_);
            ++takes_;
        }
        std::vector<uint32_t> out(taken.begin(), taken.end());
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    plover::Mutex mutex_;
    // A set: a contact that changes its status all day is one entry, not one per change.
    std::unordered_set<uint32_t> uins_ GUARDED_BY(mutex_);
    uint64_t takes_ GUARDED_BY(mutex_) = 0;
};

class Connection {
  public:
    enum class Phase : int {
        Offline,       // no session thread
        LoggingIn,     // the session thread runs and has no logged-in session yet
        Connected,     // logged in: the session is published
        GoingOffline,  // the login was ended; the session thread is finishing
    };

    // `features` are the copy's managers (borrowed; they outlive the Connection);
    // `endpoints` the copy's overrides of the network's endpoints (CopyContext::endpoints).
    explicit Connection(Host& host, std::vector<Feature*> features = {},
                        gg_endpoints endpoints = {});
    // Stops the worker threads still registered (bounded; one that outlives the bound is
    // waited for), then releases the sessions kept for them.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Host& host() const { return host_; }
    SessionState& state() { return state_; }
    const std::vector<Feature*>& features() const { return features_; }
    const gg_endpoints& endpoints() const { return endpoints_; }

    Phase phase() const { return phase_.load(std::memory_order_acquire); }
    // HM_IS_CONNECTED: logged in and not yet disconnected.
    bool connected() const { return phase() == Phase::Connected; }

    // Runs fn with the logged-in session (published from the end of a successful login
    // until the disconnection withdraws it) while no other thread can withdraw or release
    // it (sessionMutex held: fn must not send host messages or wait). False, without
    // calling fn, when there is no logged-in session.
    bool withLoggedInSession(const std::function<void(gg_session&)>& fn);

    // --- Worker threads ------------------------------------------------------------
    // A feature's thread (a transfer, an avatar download). The body gets a flag that turns
    // true when the worker is asked to stop; `cancel`, when given, is called (from the
    // stopping thread) to cut a blocking step short, e.g. shut its socket down. An
    // exception leaving the body is logged and ends the worker. False when the thread
    // could not be started.
    using WorkerBody = std::function<void(const std::atomic<bool>& stop)>;
    bool startWorker(WorkerBody body, std::function<void()> cancel = {});
    // Asks every worker to stop and waits for them, at most timeoutMs in all (pumping
    // the host's messages in 10 ms steps). True when none is left running. A worker never
    // waits for itself.
    bool stopWorkers(uint32_t timeoutMs = kWorkerStopMs);
    // Workers started and not yet ended.
    size_t runningWorkers() const;
    // Releases a login's session (gg_free_session) once the workers, which may hold what it
    // handed them, are stopped (stopWorkers(timeoutMs)). When one is left running, the
    // session is kept until the Connection goes, after its last worker has ended: neither
    // that worker nor the cancel a later stop gives it ever reaches a released session.
    void releaseSession(gg_session* session, uint32_t timeoutMs = kWorkerStopMs);

    static constexpr uint32_t kWorkerStopMs = 5000;

    // --- The login's own fields, for the session code ------------------------------
    // Sets the phase: the only writer. Every change is made with the sessionThread slot
    // locked (ThreadSlot::withLock), so it is ordered against the start and the end of
    // the session thread: LoggingIn when the thread starts, Connected after its login,
    // GoingOffline when the login is ended (the disconnection, or going offline while it
    // logs in), Offline as the thread's last step or when no thread runs.
    void setPhase(Phase phase);
    // A status other than offline was chosen while the session thread was ending: its
    // last step starts a new one (set and read with the sessionThread slot locked).
    bool restartWanted = false;

    // The protocol session; null when there is none. The disconnect withdraws it; code
    // that uses it from another thread than the session thread holds sessionMutex.
    std::atomic<gg_session*> session{nullptr};
    plover::Mutex sessionMutex;
    // The session of a login in progress, published under sessionMutex only so that going
    // offline can cancel it (gg_session_cancel, with sessionMutex held); the session
    // thread alone owns it, withdraws it under sessionMutex and releases it.
    std::atomic<gg_session*> loginSession{nullptr};

    // Liveness of the logged-in session: when the server's last packet arrived (platform
    // clock, ms; stamped by the session thread) and how long the server may stay silent
    // before the keep-alive thread counts the connection as lost (ms; 0: no limit).
    std::atomic<int64_t> lastServerPacketMs{0};
    // Set by the keep-alive thread when it told the user that the server went silent and
    // ended the connection; the session thread takes it when the connection has ended.
    std::atomic<bool> silenceTold{false};
    std::atomic<int32_t> silenceLimitMs{0};

    // When the host's automatic reconnection may log in again.
    Reconnection reconnection;
    // The contacts whose presence this copy showed (the dispatch notes them).
    ShownPresence shownPresence;

    EventSlot pingStopEvent;  // stops the keep-alive thread
    ThreadSlot pingThread;
    ThreadSlot sessionThread;

    // The transfer-control packets of a session of this Connection go to the features
    // (set on each logged-in session by the session thread).
    void attachTransferHandler(gg_session* session);

  private:
    struct Worker;
    static uint32_t PLOVER_STDCALL workerMain(void* worker);
    // Closes and drops the workers that have ended (caller holds workersMutex_).
    void reapWorkers() REQUIRES(workersMutex_);

    Host& host_;
    std::vector<Feature*> features_;
    const gg_endpoints endpoints_;
    SessionState state_;
    std::atomic<Phase> phase_{Phase::Offline};

    mutable plover::Mutex workersMutex_;
    std::list<std::shared_ptr<Worker>> workers_ GUARDED_BY(workersMutex_);
    // Sessions kept for workers that outlived their login's end (releaseSession).
    std::vector<gg_session*> keptSessions_ GUARDED_BY(workersMutex_);
};
