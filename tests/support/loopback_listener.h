// The listening half of the tests' own servers: a socket on 127.0.0.1 with a port the system
// picks, one thread that accepts, a thread of its own for each connection, and a stop that
// shuts every connection still open down and joins every thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace plover::test {

class LoopbackListener {
  public:
    // Serves one accepted connection (numbered from 1 in the order accepted) on its own
    // thread; it ends the connection with forget().
    using Serve = std::function<void(int fd, size_t number)>;

    LoopbackListener() = default;
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool start(Serve serve);
    // Stops accepting, shuts every tracked connection down and joins every thread. Safe to
    // call twice.
    void stop();

    uint16_t port() const { return port_; }
    bool stopping() const { return stopping_.load(); }
    size_t accepted() const { return accepted_.load(); }

    // A connection of the server's own (one it opened to a far end): shut down by stop()
    // like the accepted ones, at once when stop() has begun.
    void track(int fd);
    // Closes a connection and no longer tracks it.
    void forget(int fd);

  private:
    void acceptLoop();

    Serve serve_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> accepted_{0};
    std::thread acceptThread_;

    std::mutex mutex_;
    std::vector<int> open_;  // connections not yet forgotten
    std::vector<std::thread> workers_;
};

}  // namespace plover::test
