// The simulated hub: answers the HTTP/1.0 "appmsg4.asp" query with the login server's
// address, and on request with a system message, "notoperating", another status line, a
// bare-LF reply or any raw bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/network/tcp_server.h"

namespace plover::sim {

struct HubReply {
    std::string statusLine = "HTTP/1.0 200 OK";
    int sysmsgNumber = 0;
    std::string hostToken;  // third token of the first body line, e.g. "127.0.0.1:8074"
    std::string sysmsg;     // lines that follow the first body line (only with a number)
    bool bareLf = false;    // header lines end in LF alone
    std::string raw;        // when not empty, sent as it is instead of all of the above
};

class HubServer {
  public:
    bool start();
    void stop() { server_.stop(); }
    uint16_t port() const { return server_.port(); }
    TcpServer& tcp() { return server_; }

    // Answer with the given server (dotted address and port).
    void setServer(const std::string& address, uint16_t port);
    void setReply(const HubReply& reply);
    HubReply reply() const;

    // Every request received, as received (request line, headers, empty line).
    std::vector<std::string> requests() const;

  private:
    void serve(Connection& c);

    TcpServer server_;
    mutable std::mutex mutex_;
    HubReply reply_;                     // under mutex_
    std::vector<std::string> requests_;  // under mutex_
};

}  // namespace plover::sim
