// A small HTTP/1.1 forward proxy for the tests, written from HTTP's own rules (message
// syntax, absolute-form requests, CONNECT with an authority-form target, Proxy-Authorization
// with the Basic scheme, 407 with Proxy-Authenticate, a 2xx to CONNECT opening a tunnel)
// and nothing else: it shares no code with the plug-in or the simulated network. It listens
// on 127.0.0.1 on a port the system picks.
//
// It reaches nothing beyond loopback: every "host:port" a client names is looked up in the
// routes the test gave and goes to 127.0.0.1 on the port given there; a name without a
// route gets 502. Every request head it receives is recorded as it came.
//
// One thread accepts, one thread serves each connection (a tunnel or a forwarded request
// has a second one for the way back). Every wait is bounded: a head must come within
// idleMs, a tunnel or an answer idle for relayIdleMs ends, a quiet proxy holds a connection
// at most quietMs, and stop() cuts every connection and joins every thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_listener.h"

namespace plover::test {

class LiteralProxy {
  public:
    // What the proxy does with a CONNECT request (after the credentials were checked).
    enum class Tunnel {
        Open,                 // "HTTP/1.1 200 Connection established", then the tunnel
        OpenWithFields,       // the same with field lines after the status line
        OpenHttp10,           // "HTTP/1.0 200 Connection established", then the tunnel
        Forbidden,            // 403 with a body, connection closed
        AuthenticationAsked,  // 407 with Proxy-Authenticate whatever the credentials
        BadGateway,           // 502 with a body, connection closed
        CloseAtOnce,          // the connection is closed without a word
        Quiet,                // nothing is ever answered; the connection is held
    };

    // One request head as it was received.
    struct Request {
        std::string method, target, version;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string head;       // the bytes of the head, as they came
        size_t connection = 0;  // which accepted connection (1, 2, ...) carried it
        // The value of the first field of this name (names compare without letter case), or
        // "" when there is none.
        std::string field(const std::string& name) const;
        bool has(const std::string& name) const;
    };

    LiteralProxy() = default;
    ~LiteralProxy();
    LiteralProxy(const LiteralProxy&) = delete;
    LiteralProxy& operator=(const LiteralProxy&) = delete;

    bool start();
    // Cuts every connection and joins every thread. Safe to call twice.
    void stop();
    uint16_t port() const { return listener_.port(); }

    // Requests for host:port (the host compared without letter case; port 80 when an
    // absolute URL gives none) go to 127.0.0.1:localPort.
    void route(const std::string& host, uint16_t port, uint16_t localPort);
    // Every request must then carry these credentials, else it gets 407.
    void requireCredentials(const std::string& user, const std::string& password);
    void setTunnel(Tunnel tunnel);

    std::vector<Request> requests() const;
    size_t connections() const { return listener_.accepted(); }
    size_t tunnelsOpened() const { return tunnels_.load(); }
    // Bytes carried through tunnels, both ways together.
    size_t tunnelBytes() const { return tunnelBytes_.load(); }

    int idleMs = 5000;
    int relayIdleMs = 60000;
    int quietMs = 30000;

  private:
    void serve(int fd, size_t number);
    bool readHead(int fd, std::string& head, std::string& early);
    bool authorised(const Request& request) const;
    // The local port of the route for an authority "host:port", or 0.
    uint16_t lookUp(const std::string& host, uint16_t port) const;
    void tunnel(int fd, const Request& request, const std::string& early);
    void forward(int fd, const Request& request, const std::string& early);
    // Carries bytes both ways until either side ends; counts them when `counted`.
    void relay(int client, int far, bool counted);
    void answer(int fd, int status, const std::string& extraFields);
    void hold(int fd);
    int connectLocal(uint16_t localPort);

    std::atomic<size_t> tunnels_{0};
    std::atomic<size_t> tunnelBytes_{0};

    mutable std::mutex mutex_;
    std::map<std::string, uint16_t> routes_;  // "host:port", host in lower case
    bool authRequired_ = false;
    std::string credentials_;  // "user:password"
    Tunnel tunnel_ = Tunnel::Open;
    std::vector<Request> requests_;
    // Last: its connections' threads end before the rest goes.
    LoopbackListener listener_;
};

}  // namespace plover::test
