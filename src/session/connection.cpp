/*
 * Runs the threads that features start and ties the release of protocol sessions to their end.
 * Each worker has a shared record in a locked list; stopping flags and cancels the workers, then
 * waits for them up to a deadline. A session is released at once when that succeeds, and otherwise
 * parked until the destructor has waited for the last worker. Ended workers leave the list when
 * the next start or stop sweeps it.
 */
#include "session/connection.h"

#include <exception>
#include <stdexcept>

#include "platform/clock.h"
#include "protocol/session.h"
#include "session/feature.h"

namespace pf = plover::platform;

struct Connection::Worker {
    Connection* owner = nullptr;
    WorkerBody body;
    std::function<void()> cancel;
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    pf::ThreadHandle handle = nullptr;
    std::atomic<pf::ThreadId> id{0};
};

namespace {

// Transfer-control packets of a Connection's session: the first feature that takes them.
int transferPacket(gg_session* session, uint32_t type, const char* body, size_t length,
                   gg_event* event) {
    auto* connection = static_cast<Connection*>(session->dcc8_owner);
    if (!connection) return 0;
    // The order of the features decides: the first one that answers with a value ends the walk,
    // even when that value is 0.
    for (Feature* feature : connection->features()) {
        if (auto result =
                feature->transferPacket(*connection, session, type, body, length, event)) {
            return *result;
        }
    }
    return 0;
}

}  // namespace

Connection::Connection(Host& host, std::vector<Feature*> features, gg_endpoints endpoints)
    : host_(host), features_(std::move(features)), endpoints_(std::move(endpoints)), state_(host) {}

Connection::~Connection() {
    std::vector<gg_session*> kept;
    if (!stopWorkers()) {
        // Whatever a worker uses lives here: it must end before this goes.
        plover::MutexLock lock(workersMutex_);
        // This wait has no bound, since a worker still running uses the Connection's members and
        // perhaps a kept session.
        for (const auto& w : workers_) pf::waitThread(w->handle, pf::kInfinite);
        for (const auto& w : workers_) pf::closeThread(w->handle);
        workers_.clear();
    }
    {
        plover::MutexLock lock(workersMutex_);
        kept.swap(keptSessions_);
    }
    // Comes after the workers' end, because their bodies or cancel functions may still reach these
    // sessions.
    for (gg_session* s : kept) gg_free_session(s);
}

void Connection::releaseSession(gg_session* s, uint32_t timeoutMs) {
    if (!s) return;
    if (stopWorkers(timeoutMs)) {
        gg_free_session(s);
        return;
    }
    plover::MutexLock lock(workersMutex_);
    keptSessions_.push_back(s);
}

void Connection::setPhase(Phase phase) {
    phase_.store(phase, std::memory_order_release);
}

bool Connection::withLoggedInSession(const std::function<void(gg_session&)>& fn) {
    plover::MutexLock lock(sessionMutex);
    gg_session* current = session.load();
    // The pointer alone is not enough: the session must also have reached the connected state.
    if (!current || current->state.load() != GG_STATE_CONNECTED) return false;
    fn(*current);
    return true;
}

void Connection::attachTransferHandler(gg_session* s) {
    if (!s) return;
    s->dcc8_owner = this;
    s->dcc8_handler = transferPacket;
}

uint32_t PLOVER_STDCALL Connection::workerMain(void* raw) {
    auto* worker = static_cast<Worker*>(raw);
    // Stored before the body runs, so a body that calls stopWorkers() is recognised there and not
    // made to wait for itself.
    worker->id = pf::currentThreadId();
    try {
        worker->body(worker->stop);
    } catch (const std::exception& e) {
        worker->owner->host().log("worker thread: %s", e.what());
    } catch (...) {
        worker->owner->host().log("worker thread: unknown exception");
    }
    worker->ended = true;
    return 0;
}

void Connection::reapWorkers() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        Worker& w = **it;
        // The flag alone comes too early, as the thread sets it shortly before returning; the
        // zero-length wait confirms the exit without blocking.
        if (w.ended && pf::waitThread(w.handle, 0) == pf::WaitResult::Signalled) {
            pf::closeThread(w.handle);
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Connection::startWorker(WorkerBody body, std::function<void()> cancel) {
    auto worker = std::make_shared<Worker>();
    worker->owner = this;
    worker->body = std::move(body);
    worker->cancel = std::move(cancel);
    // Held across the thread's start, so no sweep or stop sees the record before its handle is
    // stored.
    plover::MutexLock lock(workersMutex_);
    reapWorkers();
    worker->handle = host_.beginThread(workerMain, worker.get());
    if (!worker->handle) return false;
    workers_.push_back(std::move(worker));
    return true;
}

bool Connection::stopWorkers(uint32_t timeoutMs) {
    // Shared references keep the records alive after the lock is released, even if another sweep
    // drops them from the list.
    std::vector<std::shared_ptr<Worker>> stopping;
    {
        plover::MutexLock lock(workersMutex_);
        reapWorkers();
        const pf::ThreadId self = pf::currentThreadId();
        for (const auto& w : workers_) {
            if (w->id.load() != self) stopping.push_back(w);
        }
    }
    // Every flag is set before the first cancel, so a body whose blocking step is cut short
    // already finds its stop flag true.
    for (const auto& w : stopping) w->stop = true;
    for (const auto& w : stopping) {
        if (w->cancel) w->cancel();
    }
    // One deadline serves all workers: with 5000 ms, if the first uses up the whole time, each
    // later one still gets a single 10 ms wait.
    const int64_t deadline = pf::clock().monotonicMs() + timeoutMs;
    const bool alertable = !host_.isMainThread();
    bool allEnded = true;
    for (const auto& w : stopping) {
        while (pf::waitThread(w->handle, 10, alertable) == pf::WaitResult::Timeout) {
            host_.pumpMessages();
            if (pf::clock().monotonicMs() >= deadline) break;
        }
        // Goes by the flag, not the wait's result, so a worker that finished its body just after
        // the last timeout still counts as ended.
        if (!w->ended) allEnded = false;
    }
    {
        plover::MutexLock lock(workersMutex_);
        reapWorkers();
    }
    // After the lock: no host message goes out while it is held.
    if (!allEnded) host_.log("%u worker thread(s) did not stop in time", unsigned(stopping.size()));
    return allEnded;
}

size_t Connection::runningWorkers() const {
    plover::MutexLock lock(workersMutex_);
    size_t n = 0;
    for (const auto& w : workers_) {
        // Ended workers can stay listed until the next sweep, so the list's size would count too
        // many.
        if (!w->ended) ++n;
    }
    return n;
}
