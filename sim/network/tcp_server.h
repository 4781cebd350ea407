// In-process TCP servers on loopback for tests: each accepted connection runs on a thread
// of its own; stop() ends every connection and joins every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plover::sim {

// One frame of the protocol: type and body.
struct Frame {
    uint32_t type = 0;
    std::string body;
};

std::string encodeFrame(uint32_t type, const std::string& body);
uint32_t get32(const std::string& s, size_t at);
void put32(std::string& s, uint32_t v);  // appends little-endian

// One accepted connection (server side). Every receive is bounded by the timeout given
// to the server, so a silent client can never hold a server thread for ever.
class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    bool send(const std::string& bytes);
    bool sendFrame(uint32_t type, const std::string& body) { return send(encodeFrame(type, body)); }
    // Exactly n bytes, or false (closed, error or timed out).
    bool recvExact(size_t n, std::string* out, bool patient = false);
    // One frame. `patient`: a timeout before the frame's first byte is waited out (only a
    // close, an error or stop() ends the wait), for idle logged-in clients.
    bool recvFrame(Frame* out, bool patient = false);
    // Bytes up to and including `terminator`, at most `limit` bytes; false otherwise.
    bool recvUntil(const std::string& terminator, size_t limit, std::string* out);
    // Waits for the peer to close (or the timeout); discards what arrives.
    void drain();

  private:
    int fd_;
};

class TcpServer {
  public:
    using Handler = std::function<void(Connection&)>;

    TcpServer() = default;
    ~TcpServer() { stop(); }
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Listens on 127.0.0.1 (port 0: a free port) and serves each connection with `handler`.
    // false when the port could not be bound.
    bool start(Handler handler, uint16_t port = 0, int receiveTimeoutMs = 10000);
    // Closes the listener, shuts every live connection down and joins every thread.
    void stop();
    // Stops listening (connections are refused) or listens again on the same port.
    bool setRefusing(bool refusing);
    uint16_t port() const { return port_; }
    int connectionsAccepted() const { return accepted_.load(); }

  private:
    bool listen();
    void acceptLoop(int listener);
    void reap();
    void releaseHold();  // mutex_ held

    Handler handler_;
    uint16_t port_ = 0;
    int timeoutMs_ = 10000;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    int listener_ = -1;                 // under mutex_
    int hold_ = -1;                     // under mutex_: keeps the port bound while refusing
    std::thread acceptThread_;          // under mutex_
    std::set<int> live_;                // under mutex_: sockets of running connections
    std::vector<std::thread> workers_;  // under mutex_
    bool stopping_ = false;             // under mutex_
};

}  // namespace plover::sim
