/*
 * Logs in as a second client and carries a file transfer by hand, from the offer to the last byte.
 * run() on the session thread takes queued offers and reads the session; onPacket() passes control
 * packets to handle(), which moves record_ along until handleInfo() has a connected socket, direct
 * or through the relay. startTransfer() then hands that socket to transferBody() on the second
 * thread, which stores the outcome. Queues, trace and results are shared with the test under
 * mutex_; record_ has no lock and relies on this hand-over. sendFile() only queues, so nothing
 * goes out before start() has run.
 */
#include "literal_peer.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/socket.h"
#include "protocol/protocol.h"

namespace plover::test {

namespace net = plover::net;

namespace {

// The control packets and their sizes.
constexpr uint32_t kInfo = 0x1f, kNew = 0x20, kAccept = 0x21, kReject = 0x22, kIdRequest = 0x23,
                   kIdReply = 0x23;
constexpr uint32_t kKindFile = 4, kTypeP2p = 1, kTypeServer = 2;
// put32 writes the low byte first, so this goes out as the bytes be ba de c0.
constexpr uint32_t kGreeting = 0xC0DEBABE;

// Reads a little-endian word: 1f 00 00 00 gives 31. The unsigned cast keeps a byte of 0x80 or more
// from sign-extending over the others. Callers check the length before they call.
uint32_t u32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}
uint64_t u64(const std::string& s, size_t at) {
    return uint64_t{u32(s, at)} | uint64_t{u32(s, at + 4)} << 32;
}
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}
void put64(std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
}
// Writes exactly `width` bytes, cutting longer text and filling shorter text with zeros, so the
// fields behind it keep their offsets. Text that fills the width has no terminating zero; field()
// copes with that by taking the whole width.
void putText(std::string& s, const std::string& text, size_t width) {
    s += text.substr(0, width);
    s.append(width - std::min(width, text.size()), '\0');
}
std::string field(const std::string& s, size_t at, size_t width) {
    const std::string f = s.substr(at, width);
    return f.substr(0, f.find('\0'));
}

// One send may take just a part of the bytes, so it goes on from where the last one stopped. False
// means the connection failed, perhaps with some bytes already gone.
bool writeAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const long n = net::sendSome(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}
// The ten seconds apply to each wait, not to the whole read, so a slow but steady sender is not
// cut off. On failure *out still has n bytes, with zeros where nothing arrived.
bool readAll(int fd, std::string* out, size_t n) {
    out->assign(n, '\0');
    size_t at = 0;
    while (at < n) {
        if (net::waitReadable(fd, 10000) <= 0) return false;
        const long got = net::recvSome(fd, out->data() + at, n - at);
        if (got <= 0) return false;
        at += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

// State of the peer's single transfer. It is created by a queued offer or an incoming one and goes
// away on a refusal before the transfer starts, or in the destructor. While it exists, further
// offers stay queued and incoming ones are ignored.
struct LiteralPeer::Record {
    uint64_t id = 0;
    uint32_t peer = 0;
    bool incoming = false;
    std::string bytes;  // the file sent, or received so far
    uint32_t size = 0;
    std::string name;
    uint32_t localAddr = 0;  // network order; 0: none
    uint16_t localPort = 0;
    uint32_t relayAddr = 0;
    uint16_t relayPort = 0;
    bool relay = false;
    bool busy = false;
    int fd = -1;
};

LiteralPeer::LiteralPeer(Options options) : options_(std::move(options)) {}

// The session thread is joined first because it is the one that assigns transfer_. Once both
// threads have ended nothing else touches the record or the session, and they can be freed.
LiteralPeer::~LiteralPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (transfer_.joinable()) transfer_.join();
    if (record_) {
        if (record_->fd >= 0) net::closeSocket(record_->fd);
        delete record_;
    }
    if (session_) {
        gg_logoff(session_);
        gg_free_session(session_);
    }
}

bool LiteralPeer::start() {
    gg_login_params p{};
    p.uin = options_.uin;
    p.password = options_.password.c_str();
    p.server_addr = net::kLoopback;
    p.server_port = options_.serverPort;
    session_ = gg_login(&p);
    if (!session_) return false;
    // Owner and handler are set before the thread starts, so the first control packet read already
    // finds them.
    session_->dcc8_owner = this;
    session_->dcc8_handler = &LiteralPeer::onPacket;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The two vectors run in step: entry i of files_ belongs to entry i of commands_. Both change
// under one lock, so run() cannot see a name without its bytes.
void LiteralPeer::sendFile(uint32_t receiver, const std::string& name, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    commands_.push_back({receiver, name});
    files_.push_back(bytes);
}

int LiteralPeer::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}
std::string LiteralPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}
std::vector<std::string> LiteralPeer::trace() const {
    std::lock_guard lock(mutex_);
    return trace_;
}
uint32_t LiteralPeer::refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
}

// Takes mutex_, which is not recursive, so neither this nor send() may be called with the lock
// held.
void LiteralPeer::note(const std::string& line) {
    std::lock_guard lock(mutex_);
    trace_.push_back(line);
}

void LiteralPeer::run() {
    while (!stop_) {
        {
            std::unique_lock lock(mutex_);
            if (!commands_.empty() && !record_) {
                // `auto` copies the pair, so receiver and name stay valid after the erase below.
                auto [receiver, name] = commands_.front();
                std::string bytes = files_.front();
                commands_.erase(commands_.begin());
                files_.erase(files_.begin());
                // Unlocked before send(), which locks the same mutex in note() and would otherwise
                // deadlock.
                lock.unlock();
                // gg_dcc8_send_file: a record, then the id request.
                record_ = new Record;
                record_->peer = receiver;
                record_->bytes = std::move(bytes);
                record_->size = static_cast<uint32_t>(record_->bytes.size());
                record_->name = name;
                // From here on localAddr alone decides the role: nonzero means this side listens,
                // zero means it announces defaultInfo and connects.
                if (options_.address) {
                    record_->localAddr = net::kLoopback;
                    record_->localPort = options_.startPort;
                }
                std::string body;
                put32(body, kKindFile);
                send(kIdRequest, body);
            }
        }
        // The short wait lets the loop look at stop_ and the queue again about every 20 ms when
        // the session is quiet.
        if (!gg_recv_held(session_) && net::waitReadable(session_->fd, 20) <= 0) continue;
        gg_event* e = gg_watch_fd(session_);
        if (!e) break;
        gg_event_free(e);
    }
}

int LiteralPeer::onPacket(gg_session* session, uint32_t type, const char* body, size_t length,
                          gg_event*) {
    static_cast<LiteralPeer*>(session->dcc8_owner)->handle(type, std::string(body, length));
    return 0;
}

// The packet is noted before it is sent, so the trace cannot show an answer ahead of its question.
// A kInfo body must already be complete, since its type and text are read back from offsets 4 and
// 16.
void LiteralPeer::send(uint32_t type, const std::string& body) {
    char line[160];
    std::snprintf(line, sizeof line, "peer > 0x%02x", type);
    std::string text = line;
    if (type == kInfo)
        text += " type " + std::to_string(u32(body, 4)) + " \"" + field(body, 16, 32) + "\"";
    note(text);
    gg_send_packet(session_, type, body.data(), body.size(), nullptr);
}

// Drives the record by packet type. Each branch checks the length before reading at fixed offsets,
// so a short packet is noted in the trace and otherwise ignored.
void LiteralPeer::handle(uint32_t type, const std::string& body) {
    char line[160];
    std::snprintf(line, sizeof line, "peer < 0x%02x", type);
    std::string text = line;
    if (type == kInfo && body.size() >= 80) {
        text += " type " + std::to_string(u32(body, 4)) + " \"" + field(body, 16, 32) + "\"";
    }
    note(text);
    Record* rec = record_;
    // Request and reply share the number 0x23; one that arrives here is taken as the reply, with
    // the kind at 0 and the new id at 4.
    if (type == kIdReply && body.size() >= 12) {
        if (!rec || u32(body, 0) != kKindFile) return;
        rec->id = u64(body, 4);
        // The offer has 8+4+4+4+255+8+20 = 303 bytes, the length the kNew branch asks for. The
        // name starts at 20 and the size at 20+255 = 275.
        std::string offer;
        put64(offer, rec->id);
        put32(offer, options_.uin);
        put32(offer, rec->peer);
        put32(offer, kKindFile);
        putText(offer, rec->name, 255);
        put64(offer, rec->size);
        offer.append(20, '\0');
        send(kNew, offer);
    } else if (type == kNew && body.size() >= 303) {
        if (u32(body, 16) != kKindFile || rec) return;
        rec = record_ = new Record;
        rec->id = u64(body, 0);
        rec->peer = u32(body, 8);
        rec->incoming = true;
        rec->size = static_cast<uint32_t>(u64(body, 275));
        rec->name = field(body, 20, 255);
        // With an address the announcement waits until handleInfo() has bound a port, since
        // startPort may be taken. Without one there is nothing to wait for, and it goes out before
        // the acceptance.
        if (options_.address) {
            rec->localAddr = net::kLoopback;
            rec->localPort = options_.startPort;
        }
        // The user says yes: gg_dcc8_accept.
        if (!rec->localAddr) sendInfo();
        std::string accept;
        put32(accept, rec->peer);
        put64(accept, rec->id);
        put32(accept, 0);
        put32(accept, 0);
        send(kAccept, accept);
    } else if (type == kAccept && body.size() >= 20) {
        if (!rec) return;
        if (!rec->localAddr) sendInfo();
    } else if (type == kReject && body.size() >= 16) {
        {
            std::lock_guard lock(mutex_);
            refusal_ = u32(body, 12);
        }
        // Once busy, the transfer thread holds a pointer to the record, so it must not be deleted
        // here. Otherwise dropping it lets run() take the next queued offer.
        if (rec && !rec->busy) {
            delete rec;
            record_ = nullptr;
        }
    } else if (type == kInfo && body.size() >= 80) {
        if (!rec) return;
        handleInfo(u32(body, 4), u64(body, 8), field(body, 16, 32));
    }
}

// gg_dcc8_send_info: relay query (kind 8), the announcement, relay query (kind 1).
void LiteralPeer::sendInfo() {
    // Needs rec->id, and a bound localPort when there is an address. The results of both relay
    // queries are ignored: without a relay the announcement still goes out and relayAddr just
    // stays 0.
    Record* rec = record_;
    relayQuery(8);
    char info[64];
    if (rec->localAddr) {
        char dotted[16];
        std::snprintf(info, sizeof info, "%s %d", net::formatAddress(rec->localAddr, dotted),
                      rec->localPort);
    } else {
        std::snprintf(info, sizeof info, "%s", options_.defaultInfo.c_str());
    }
    char hash[64];
    std::snprintf(hash, sizeof hash, "%u%u", static_cast<unsigned>(std::rand()),
                  static_cast<unsigned>(std::rand()));
    // 4+4+8+32+32 = 80 bytes, the least handle() accepts for this type.
    std::string body;
    put32(body, rec->peer);
    put32(body, kTypeP2p);
    put64(body, rec->id);
    putText(body, info, 32);
    putText(body, hash, 32);
    send(kInfo, body);
    relayQuery(1);
}

void LiteralPeer::handleInfo(uint32_t type, uint64_t id, const std::string& info) {
    Record* rec = record_;
    if (rec->busy) return;  // already connected, no more info needed
    if (type == kTypeP2p) {
        if (rec->localAddr) {
            // gg_dcc8_listen: bind from the start port up, announce, then listen and accept.
            const int fd = net::tcpSocket();
            // Held in 32 bits so that stepping past 65535 gives 65536 and ends the search, where
            // 16 bits would wrap to 0. With start port 5000 in use, 5001 is bound and announced.
            uint32_t port = rec->localPort ? rec->localPort : 4137;
            while (port <= 65535 && net::bindTo(fd, net::kLoopback, static_cast<uint16_t>(port)))
                ++port;
            if (port > 65535) {
                net::closeSocket(fd);
                return;
            }
            rec->localPort = static_cast<uint16_t>(port);
            sendInfo();
            // The port is announced before it listens, and sendInfo() makes another relay query in
            // between, so a quick connect can be refused. The wait blocks the session thread: a
            // relay request sent meanwhile is handled after it ends, as busy is still false.
            if (net::listenOn(fd, 1) != 0 || net::waitReadable(fd, options_.acceptWaitMs) <= 0) {
                net::closeSocket(fd);
                return;  // could not listen: no event
            }
            rec->fd = net::acceptFrom(fd);
            net::closeSocket(fd);
            if (rec->fd < 0) return;
            startTransfer();
            return;
        }
        const size_t space = info.find(' ');
        const int port = space == std::string::npos ? 0 : std::atoi(info.c_str() + space + 1);
        uint32_t address = 0;
        if (port <= 0 || space > 16 || !net::parseAddress(info.substr(0, space).c_str(), &address))
            return;  // error event 10
        rec->id = id;
        const int fd = net::tcpSocket();
        if (net::connectWithin(fd, address, static_cast<uint16_t>(port), 3000) == 0) {
            rec->fd = fd;
            startTransfer();
            return;
        }
        net::closeSocket(fd);
        // gg_dcc8_request_relay.
        rec->relay = true;
        // For id 124 the text is "GG124CH9358". The longest 64-bit id has 20 digits, making 28
        // characters, which fits the 32-byte field.
        char text[40];
        std::snprintf(text, sizeof text, "GG%" PRIu64 "CH9358", rec->id);
        std::string body;
        put32(body, rec->peer);
        put32(body, kTypeServer);
        put64(body, rec->id);
        putText(body, text, 32);
        body.append(32, '\0');
        send(kInfo, body);
        return;
    }
    if (type == kTypeServer) {
        // relayAddr comes from the queries in sendInfo(), so this route opens only after this side
        // has announced itself.
        if (!rec->relayAddr) return;  // no proxy address: error event 10
        const int fd = net::tcpSocket();
        rec->relay = true;
        if (net::connectWithin(fd, rec->relayAddr, rec->relayPort, 3000) != 0) {
            net::closeSocket(fd);
            return;  // relay connection failed
        }
        rec->fd = fd;
        startTransfer();
    }
}

// relay_get_proxy: the 20-byte query, the 12-byte head, the 7-byte entries.
int LiteralPeer::relayQuery(uint16_t kind) {
    if (!options_.relayPort) return -1;
    Record* rec = record_;
    const int fd = net::tcpSocket();
    if (net::connectWithin(fd, net::kLoopback, options_.relayPort, 3000) != 0) {
        net::closeSocket(fd);
        return -1;
    }
    std::string query;
    put32(query, 10);
    put32(query, 20);
    put64(query, rec->id);
    query += static_cast<char>(kind & 0xff);
    query += static_cast<char>(kind >> 8);
    query += '\x02';
    query += '\0';
    std::string head;
    // The third word of the head is the entry count; more than 50 is treated as a failed answer
    // instead of being read entry by entry.
    if (!writeAll(fd, query) || !readAll(fd, &head, 12) || u32(head, 8) > 50) {
        net::closeSocket(fd);
        return -1;
    }
    for (uint32_t i = 0; i < u32(head, 8); ++i) {
        std::string entry;
        if (!readAll(fd, &entry, 7)) {
            net::closeSocket(fd);
            return -1;
        }
        const uint16_t port = static_cast<uint16_t>(static_cast<unsigned char>(entry[4]) |
                                                    static_cast<unsigned char>(entry[5]) << 8);
        // Entries with another port are skipped, and the last match wins. The four address bytes
        // are copied as they came, which keeps them in network order.
        if (port == options_.proxyPort) {
            std::memcpy(&rec->relayAddr, entry.data(), 4);
            rec->relayPort = port;
        }
    }
    net::closeSocket(fd);
    return 0;
}

void LiteralPeer::startTransfer() {
    // Set before the thread starts: from now on handleInfo() ignores further information and a
    // refusal leaves the record alone. The join is needed because assigning to a joinable
    // std::thread terminates the program.
    record_->busy = true;
    if (transfer_.joinable()) transfer_.join();
    transfer_ = std::thread([this] { transferBody(); });
}

// The transfer thread: identification (or the relay greeting), then the file in pieces of
// at most 1024 bytes.
void LiteralPeer::transferBody() {
    Record* rec = record_;
    bool ok = true;
    std::string id;
    put64(id, rec->id);
    std::string got;
    // The relay is tested first because a side with its own address can end up there too. On a
    // direct connection the listening side reads the id first and the connecting side writes
    // first, so they do not both wait.
    if (rec->relay) {
        std::string greeting;
        put32(greeting, kGreeting);
        greeting += id;
        ok = writeAll(rec->fd, greeting) && readAll(rec->fd, &got, 12);
    } else if (rec->localAddr) {
        ok = readAll(rec->fd, &got, 8) && got == id && writeAll(rec->fd, id);
    } else {
        ok = writeAll(rec->fd, id) && readAll(rec->fd, &got, 8) && got == id;
    }
    uint32_t done = 0;
    std::string received;
    // `want` never exceeds what is left, and a receive counts the bytes that really came. An empty
    // file skips the loop and counts as complete.
    while (ok && done < rec->size) {
        const size_t want = std::min<size_t>(1024, rec->size - done);
        if (rec->incoming) {
            std::string piece(want, '\0');
            if (net::waitReadable(rec->fd, 10000) <= 0) break;
            const long n = net::recvSome(rec->fd, piece.data(), want);
            if (n <= 0) break;
            received.append(piece.data(), static_cast<size_t>(n));
            done += static_cast<uint32_t>(n);
        } else {
            if (!writeAll(rec->fd, rec->bytes.substr(done, want))) break;
            done += static_cast<uint32_t>(want);
        }
    }
    net::closeSocket(rec->fd);
    rec->fd = -1;
    // Bytes and result are published under one lock, so a test that sees a result other than -1
    // also gets the final bytes.
    std::lock_guard lock(mutex_);
    received_ = received;
    result_ = ok && done == rec->size ? 0 : 1;
}

}  // namespace plover::test
