/*
 * Answers each connection with one reply built from a stored HubReply, or with its raw bytes when
 * set, and records what was asked. serve() copies the reply under the mutex and sends outside it,
 * so a change affects later connections only.
 */
#include "sim/network/hub_server.h"

namespace plover::sim {

bool HubServer::start() {
    return server_.start([this](Connection& c) { serve(c); });
}

void HubServer::setServer(const std::string& address, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Resetting first drops everything an earlier setReply() left, raw bytes included.
    reply_ = HubReply{};
    reply_.hostToken = address + ":" + std::to_string(port);
}

void HubServer::setReply(const HubReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = reply;
}

HubReply HubServer::reply() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reply_;
}

std::vector<std::string> HubServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void HubServer::serve(Connection& c) {
    std::string request;
    const bool complete = c.recvUntil("\r\n\r\n", 8192, &request);
    HubReply r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the completeness check, so partial requests are listed too.
        requests_.push_back(request);
        r = reply_;
    }
    if (!complete) return;
    std::string out;
    if (!r.raw.empty()) {
        out = r.raw;
    } else {
        const std::string eol = r.bareLf ? "\n" : "\r\n";
        out =
            r.statusLine + eol + "Connection: close" + eol + "Content-Type: text/plain" + eol + eol;
        // The first body line: number, a token not used, host[:port], the address again.
        const std::string host = r.hostToken.substr(0, r.hostToken.find(':'));
        out += std::to_string(r.sysmsgNumber) + " 0 " + r.hostToken + " " + host + "\r\n";
        if (r.sysmsgNumber != 0) out += r.sysmsg;
    }
    c.send(out);
}

}  // namespace plover::sim
