/*
 * Runs a loopback TCP server in which one thread accepts and each accepted connection gets a
 * worker thread that hands a Connection to the handler. The mutex guards the listener, the set of
 * live sockets and the worker list, which the accept thread, the workers, setRefusing() and stop()
 * share. A thread is ended in two steps: a shutdown under the mutex wakes its blocking call, then
 * the join runs with the mutex released, because the threads take it themselves. Connection adds
 * complete sends, exact reads and frames of two little-endian words, type and body length,
 * followed by the body.
 */
#include "sim/network/tcp_server.h"

#include "platform/socket.h"

namespace net = plover::net;

namespace plover::sim {

std::string encodeFrame(uint32_t type, const std::string& body) {
    std::string out;
    put32(out, type);
    put32(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

// Builds the value from the highest byte down, so the bytes 78 56 34 12 give 0x12345678.
// Precondition: at + 4 <= s.size().
uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool Connection::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const long n = net::sendSome(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == net::kSockInterrupted) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Connection::recvExact(size_t n, std::string* out, bool patient) {
    out->assign(n, '\0');
    size_t have = 0;
    while (have < n) {
        const long r = net::recvSome(fd_, out->data() + have, n - have);
        if (r < 0 && errno == net::kSockInterrupted) continue;
        // Once have > 0 a timeout fails even a patient read: only the wait for the first byte is
        // open-ended.
        if (r < 0 && errno == net::kSockWouldBlock && patient && have == 0) continue;
        if (r <= 0) return false;
        have += static_cast<size_t>(r);
    }
    return true;
}

bool Connection::recvFrame(Frame* out, bool patient) {
    std::string header;
    if (!recvExact(8, &header, patient)) return false;
    out->type = get32(header, 0);
    const uint32_t length = get32(header, 4);
    // Checked before the body is read, so a bad length word cannot make recvExact allocate up to 4
    // GB.
    if (length > 65535) return false;
    return recvExact(length, &out->body);
}

// Takes one byte at a time so that nothing after the terminator is consumed; it stays in the
// socket for the next receive.
bool Connection::recvUntil(const std::string& terminator, size_t limit, std::string* out) {
    out->clear();
    while (out->size() < limit) {
        char c;
        const long r = net::recvSome(fd_, &c, 1);
        if (r < 0 && errno == net::kSockInterrupted) continue;
        if (r <= 0) return false;
        *out += c;
        if (out->size() >= terminator.size() &&
            out->compare(out->size() - terminator.size(), terminator.size(), terminator) == 0) {
            return true;
        }
    }
    return false;
}

void Connection::drain() {
    char buf[256];
    for (;;) {
        const long r = net::recvSome(fd_, buf, sizeof buf);
        if (r < 0 && errno == net::kSockInterrupted) continue;
        if (r <= 0) return;
    }
}

// The caller holds mutex_. The holding socket goes first because it occupies the port;
// localEndpoint then stores the port really bound, so that listening again after a refusal takes
// the same one.
bool TcpServer::listen() {
    releaseHold();
    const int s = net::tcpSocket();
    if (s < 0) return false;
    if (net::setReuseAddress(s) < 0 || net::bindTo(s, net::kLoopback, port_) < 0 ||
        net::listenOn(s, 16) < 0 || net::localEndpoint(s, nullptr, &port_) < 0) {
        net::closeSocket(s);
        return false;
    }
    listener_ = s;
    acceptThread_ = std::thread([this, s] { acceptLoop(s); });
    return true;
}

bool TcpServer::start(Handler handler, uint16_t port, int receiveTimeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_ >= 0) return false;
    handler_ = std::move(handler);
    port_ = port;
    timeoutMs_ = receiveTimeoutMs;
    stopping_ = false;
    return listen();
}

void TcpServer::acceptLoop(int listener) {
    for (;;) {
        const int fd = net::acceptFrom(listener);
        if (fd < 0) {
            if (errno == net::kSockInterrupted) continue;
            return;  // the listener was shut down
        }
        net::setReceiveTimeout(fd, timeoutMs_);
        // Small answers (a seed, a forwarded control packet) leave at once, as the client's do.
        net::setNoDelay(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        // The connection may have been accepted just as stop() or setRefusing() took the listener
        // away; then it is dropped and the loop ends.
        if (stopping_ || listener_ != listener) {
            net::closeSocket(fd);
            return;
        }
        ++accepted_;
        live_.insert(fd);
        workers_.emplace_back([this, fd] {
            Connection c(fd);
            handler_(c);
            std::lock_guard<std::mutex> inner(mutex_);
            // Erased and closed under one lock, so stop() cannot shut down a number that already
            // belongs to another socket.
            live_.erase(fd);
            net::closeSocket(fd);
        });
    }
}

bool TcpServer::setRefusing(bool refusing) {
    std::thread old;
    int closing = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Already in the state asked for.
        if (refusing == (listener_ < 0)) return true;
        if (!refusing) return listen();
        // Shut down now, close only once the accept thread is gone: closed earlier, the
        // number could be reused before that thread's next accept on it.
        net::shutdownBoth(listener_);
        closing = listener_;
        listener_ = -1;
        old = std::move(acceptThread_);
        // The port stays bound (never listening) while refused: released, another
        // process's server could take it, or a connect to it could be given it as its own
        // local port and connect to itself, and either would be accepted.
        hold_ = net::tcpSocket();
        if (hold_ >= 0 &&
            (net::setReuseAddress(hold_) < 0 || net::bindTo(hold_, net::kLoopback, port_) < 0)) {
            net::closeSocket(hold_);
            hold_ = -1;
        }
    }
    if (old.joinable()) old.join();
    net::closeSocket(closing);
    return true;
}

void TcpServer::releaseHold() {
    if (hold_ < 0) return;
    net::closeSocket(hold_);
    hold_ = -1;
}

void TcpServer::stop() {
    std::thread acceptor;
    std::vector<std::thread> workers;
    int closing = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        if (listener_ >= 0) {
            net::shutdownBoth(listener_);  // closed after the accept thread is gone
            closing = listener_;
            listener_ = -1;
        }
        acceptor = std::move(acceptThread_);
        releaseHold();
        for (int fd : live_) net::shutdownBoth(fd);
    }
    // The acceptor is joined before workers_ is taken, so no worker can be added after the list
    // has been moved out.
    if (acceptor.joinable()) acceptor.join();
    if (closing >= 0) net::closeSocket(closing);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers = std::move(workers_);
        workers_.clear();
    }
    for (auto& w : workers) w.join();
}

}  // namespace plover::sim
