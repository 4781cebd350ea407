// The simulated relay service of file transfers, on loopback ports chosen by the system.
//
// RelayServer answers the 20-byte proxy query with a scripted reply: a 12-byte head whose
// third word is the entry count, then 7-byte entries (address in network order, port
// little-endian, one more byte). It records every query.
//
// RelayProxy pairs the two connections that greet it with the same transfer id (12 bytes:
// 0xC0DEBABE and the id), sends each side the other's greeting and then carries the bytes
// both ways until either side ends its stream. A greeting that is not one, or a partner
// that does not come within the pairing time, ends the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/network/tcp_server.h"

namespace plover::sim {

struct RelayEntry {
    uint32_t address = 0;  // network order
    uint16_t port = 0;
    uint8_t last = 0;
};

class RelayServer {
  public:
    struct Query {
        uint32_t type = 0, length = 0;
        uint64_t id = 0;
        uint16_t kind = 0, last = 0;
    };

    RelayServer() = default;
    ~RelayServer() { stop(); }
    bool start();
    void stop() { server_.stop(); }
    uint16_t port() const { return server_.port(); }

    void setEntries(std::vector<RelayEntry> entries);
    // Announce this many entries in the head whatever the list holds (-1: the list's size).
    void setAnnouncedCount(int count);
    // Accept and read the query, then send nothing (a relay server that hangs).
    void setSilent(bool silent);
    // Send the reply one byte at a time, this many milliseconds apart (0: at once).
    void setByteInterval(int ms);
    std::vector<Query> queries() const;

  private:
    void serve(Connection& c);

    TcpServer server_;
    mutable std::mutex mutex_;
    std::vector<RelayEntry> entries_;  // under mutex_
    int announced_ = -1;               // under mutex_
    bool silent_ = false;              // under mutex_
    int byteIntervalMs_ = 0;           // under mutex_
    std::vector<Query> queries_;       // under mutex_
};

class RelayProxy {
  public:
    RelayProxy() = default;
    ~RelayProxy() { stop(); }
    bool start(int pairingTimeoutMs = 10000);
    void stop() { server_.stop(); }
    uint16_t port() const { return server_.port(); }
    // Pairs that met and carried their bytes to the end.
    int pairsCompleted() const;
    // Carries at most this many bytes a second each way (0: no limit), so a test can act
    // in the middle of a transfer.
    void setBytesPerSecond(int64_t rate) { rate_ = rate; }

  private:
    struct Pair;
    void serve(Connection& c);

    TcpServer server_;
    int pairingTimeoutMs_ = 10000;
    std::atomic<int64_t> rate_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, std::shared_ptr<Pair>> waiting_;  // under mutex_
    int completed_ = 0;                                  // under mutex_
};

}  // namespace plover::sim
