#include "sim/network/relay.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/socket.h"

namespace net = plover::net;

namespace plover::sim {

namespace {
// Compared after a little-endian read, so the bytes on the wire are BE BA DE C0.
constexpr uint32_t kGreetingMagic = 0xC0DEBABE;

// The low word comes first; both halves are widened before the shift, which would otherwise
// overflow 32 bits.
uint64_t get64(const std::string& s, size_t at) {
    return uint64_t{get32(s, at)} | uint64_t{get32(s, at + 4)} << 32;
}
uint16_t get16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                                 static_cast<unsigned char>(s[at + 1]) << 8);
}
}  // namespace

bool RelayServer::start() {
    return server_.start([this](Connection& c) { serve(c); });
}

void RelayServer::setEntries(std::vector<RelayEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
}

void RelayServer::setAnnouncedCount(int count) {
    std::lock_guard lock(mutex_);
    announced_ = count;
}

void RelayServer::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void RelayServer::setByteInterval(int ms) {
    std::lock_guard lock(mutex_);
    byteIntervalMs_ = ms;
}

std::vector<RelayServer::Query> RelayServer::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

void RelayServer::serve(Connection& c) {
    std::string request;
    if (!c.recvExact(20, &request)) return;
    std::string reply;
    bool silent;
    int interval;
    {
        std::lock_guard lock(mutex_);
        interval = byteIntervalMs_;
        queries_.push_back({get32(request, 0), get32(request, 4), get64(request, 8),
                            get16(request, 16), get16(request, 18)});
        silent = silent_;
        put32(reply, 0);
        put32(reply, 0);
        put32(reply, announced_ >= 0 ? static_cast<uint32_t>(announced_)
                                     : static_cast<uint32_t>(entries_.size()));
        for (const RelayEntry& e : entries_) {
            for (int i = 0; i < 4; ++i) reply += static_cast<char>((e.address >> (8 * i)) & 0xff);
            reply += static_cast<char>(e.port & 0xff);
            reply += static_cast<char>(e.port >> 8);
            reply += static_cast<char>(e.last);
        }
    }
    if (silent) {
        c.drain();
        return;
    }
    if (interval > 0) {
        for (char byte : reply) {
            std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            if (!c.send(std::string(1, byte))) return;
        }
    } else {
        c.send(reply);
    }
    c.drain();
}

// Shared by the two connection threads; index 0 is the side that came first. The sockets are
// borrowed, not owned. Once met is set, the descriptors and greetings stay unchanged, so both
// threads read them without the lock.
struct RelayProxy::Pair {
    int fds[2] = {-1, -1};
    std::string greetings[2];
    bool met = false;
    int pumping = 0;  // sides still carrying bytes
    bool abandoned = false;
};

bool RelayProxy::start(int pairingTimeoutMs) {
    pairingTimeoutMs_ = pairingTimeoutMs;
    return server_.start([this](Connection& c) { serve(c); }, 0, pairingTimeoutMs);
}

int RelayProxy::pairsCompleted() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void RelayProxy::serve(Connection& c) {
    std::string greeting;
    if (!c.recvExact(12, &greeting) || get32(greeting, 0) != kGreetingMagic) return;
    const uint64_t id = get64(greeting, 4);
    std::shared_ptr<Pair> pair;
    int side;
    {
        std::unique_lock lock(mutex_);
        auto it = waiting_.find(id);
        if (it == waiting_.end()) {
            pair = std::make_shared<Pair>();
            side = 0;
            pair->fds[0] = c.fd();
            pair->greetings[0] = greeting;
            waiting_[id] = pair;
            // The wait releases mutex_ so the partner can get in. The condition is needed because
            // changed_ serves all pairs and may wake this thread for another one.
            if (!changed_.wait_for(lock, std::chrono::milliseconds(pairingTimeoutMs_),
                                   [&] { return pair->met; })) {
                pair->abandoned = true;
                // Still this pair's entry: a partner would have removed it and set met under the
                // same lock.
                waiting_.erase(id);
                return;
            }
        } else {
            pair = it->second;
            waiting_.erase(it);
            side = 1;
            pair->fds[1] = c.fd();
            pair->greetings[1] = greeting;
            pair->met = true;
            // Set before the first side can wake, so neither side can count down from zero.
            pair->pumping = 2;
            changed_.notify_all();
        }
    }
    const int other = pair->fds[1 - side];
    // Each side hears the other's greeting, then the bytes of the other side; both go to
    // it from this thread, which carries this side's bytes, so they cannot overtake.
    bool ok = Connection(other).send(pair->greetings[side]);
    // The loop below takes a timeout for the end of the stream, so the pairing time must not limit
    // pauses in a transfer.
    net::setReceiveTimeout(c.fd(), 0);
    static constexpr size_t kBuffer = 65536;
    std::unique_ptr<char[]> storage(new char[kBuffer]);
    char* const buffer = storage.get();
    while (ok) {
        // Read again for each piece, so a new rate applies to a transfer under way. At 50000 a
        // piece is 5000 bytes; at 1000000 it is capped at 65536.
        const int64_t rate = rate_.load();
        // Throttled, a piece is a tenth of a second's worth.
        const size_t piece =
            rate > 0 ? std::min<size_t>(kBuffer, std::max<int64_t>(1, rate / 10)) : kBuffer;
        if (rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long n = net::recvSome(c.fd(), buffer, piece);
        if (n < 0 && errno == net::kSockInterrupted) continue;
        if (n <= 0) break;
        for (long sent = 0; ok && sent < n;) {
            const long m = net::sendSome(other, buffer + sent, static_cast<size_t>(n - sent));
            if (m < 0 && errno == net::kSockInterrupted) continue;
            if (m <= 0) ok = false;
            sent += m;
        }
    }
    // Passes on the end of this stream while the opposite direction may go on.
    net::shutdownSend(other);
    // The partner's socket stays open until both directions have ended.
    std::unique_lock lock(mutex_);
    // The last side to finish counts the pair, once, and releases the one waiting below.
    if (--pair->pumping == 0) {
        ++completed_;
        changed_.notify_all();
    } else {
        changed_.wait(lock, [&] { return pair->pumping == 0; });
    }
}

}  // namespace plover::sim
