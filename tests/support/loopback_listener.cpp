/*
 * Polls for connections on one thread and gives each a worker thread that runs the caller's serve
 * function. The mutex guards the descriptor and worker lists, which stop() uses to unblock workers
 * by shutting their sockets down. Descriptors are closed separately, in forget().
 */
#include "support/loopback_listener.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/socket.h"

namespace plover::test {

namespace net = plover::net;

namespace {
constexpr int kStepMs = 50;  // how often the accepting thread looks at stop()
}  // namespace

LoopbackListener::~LoopbackListener() {
    stop();
}

bool LoopbackListener::start(Serve serve) {
    serve_ = std::move(serve);
    listener_ = net::tcpSocket();
    if (listener_ < 0) return false;
    if (net::bindTo(listener_, net::kLoopback, 0) != 0 || net::listenOn(listener_, 16) != 0 ||
        net::localEndpoint(listener_, nullptr, &port_) != 0) {
        net::closeSocket(listener_);
        listener_ = -1;
        return false;
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void LoopbackListener::stop() {
    stopping_ = true;
    // Joined before the listener closes, so the loop never polls a closed descriptor and adds no
    // worker after the swap below.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listener_ >= 0) {
        net::closeSocket(listener_);
        listener_ = -1;
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_) net::shutdownBoth(fd);
        workers.swap(workers_);
    }
    // Joined without the lock, because a worker ending in forget() needs it.
    for (auto& t : workers) t.join();
}

void LoopbackListener::acceptLoop() {
    while (!stopping_) {
        const int ready = net::waitReadable(listener_, kStepMs);
        // A failed wait may return at once; the pause keeps the loop from spinning.
        if (ready < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ready <= 0) continue;
        const int fd = net::acceptFrom(listener_);
        if (fd < 0) continue;
        const size_t number = ++accepted_;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            net::closeSocket(fd);
            return;
        }
        // Listed before its worker starts, so forget() always finds it.
        open_.push_back(fd);
        workers_.emplace_back([this, fd, number] { serve_(fd, number); });
    }
}

void LoopbackListener::track(int fd) {
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    // stop() sets the flag before locking, so a descriptor added after its sweep is caught here.
    if (stopping_) net::shutdownBoth(fd);
}

void LoopbackListener::forget(int fd) {
    {
        std::lock_guard lock(mutex_);
        // Removed before closing, since the system may reuse the number and stop() would then shut
        // down an unrelated socket.
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    }
    net::closeSocket(fd);
}

}  // namespace plover::test
