/*
 * Plays a small GG server on the loopback address for tests, with one listener for the HTTP hub
 * query and one for the binary protocol. Each accepted connection gets its own thread; a session
 * thread reads frames, lets a handler change the state under mutex_, and sends the handler's list
 * of outgoing frames after that lock is released. mutex_ guards accounts, sessions, lists and the
 * records of what was received and sent, while a session's writeMutex keeps frames on its socket
 * whole. Where both locks are held at once, mutex_ is taken first. Tests script the behaviour
 * through the setters, then wait on the records with waitUntil.
 */
#include "literal_server.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/socket.h"

namespace plover::test {

namespace net = plover::net;
using namespace lit;

namespace {

// Reads a little-endian value, so the bytes 21 00 00 00 in hex give 33. Nothing checks the range:
// the caller must know that four bytes exist at this offset.
uint32_t u32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}
// Appends the low byte first, the reverse of u32: 0x01020304 becomes 04 03 02 01.
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}
void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
}
// Only the low byte is compared, so bits above it do not change the answer. The invisible codes
// are not tested here; shownStatus turns them into kNotAvail first.
bool offline(uint32_t status) {
    const uint32_t code = status & 0xFF;
    return code == kNotAvail || code == kNotAvailDescr;
}

using Clock = std::chrono::steady_clock;
// The longest a blocked wait goes on before its loop looks at the stop and closed flags again.
constexpr int kPollMs = 100;
constexpr int kFrameMs = 5000;  // the rest of a frame once its first byte is there

}  // namespace

// The three shifts leave only the last character in x, in its top byte, so each character is mixed
// with the one before it: for "ab" the second round starts from x = 0x61000062. An empty password
// returns the seed unchanged.
uint32_t literalGg32Hash(const std::string& password, uint32_t seed) {
    uint32_t x = 0, y = seed;
    for (unsigned char c : password) {
        x = (x & 0xFFFFFF00u) | c;
        y ^= x;
        y += x;
        x <<= 8;
        y ^= x;
        x <<= 8;
        y -= x;
        x <<= 8;
        y ^= x;
        const uint32_t z = y & 0x1F;
        // A rotation by zero is handled apart because shifting a 32-bit value right by 32 is
        // undefined.
        y = z ? (y << z) | (y >> (32 - z)) : y;
    }
    return y;
}

// SHA-1 as FIPS 180-1 gives it.
std::string literalSha1(const std::string& bytes) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string m = bytes;
    // Taken from the unpadded input, since the trailing length must not count the padding.
    const uint64_t bits = uint64_t{bytes.size()} * 8;
    // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the 8-byte length. Three bytes get
    // 52 zeros and fill one block; 56 bytes no longer fit and take two.
    m += '\x80';
    while (m.size() % 64 != 56) m += '\0';
    // The bit length goes in high byte first, unlike the little-endian numbers of the protocol.
    for (int i = 7; i >= 0; --i) m += static_cast<char>(bits >> (8 * i));
    const auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) {
            w[t] = 0;
            for (int k = 0; k < 4; ++k)
                w[t] = w[t] << 8 | static_cast<unsigned char>(m[block + 4 * t + k]);
        }
        for (int t = 16; t < 80; ++t) w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d), k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d, k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d, k = 0xCA62C1D6;
            }
            const uint32_t temp = rol(a, 5) + f + e + w[t] + k;
            // The order matters: each variable takes its neighbour's old value, so a is
            // overwritten last.
            e = d, d = c, c = rol(b, 30), b = a, a = temp;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    // The digest is 20 raw bytes, each word high byte first, so put32 would give the wrong order
    // here.
    std::string digest;
    for (uint32_t v : h) {
        for (int i = 3; i >= 0; --i) digest += static_cast<char>(v >> (8 * i));
    }
    return digest;
}

// One client connection. Its thread reads fd; senders use it, and the thread closes it,
// under writeMutex. The rest is under the server's mutex_.
struct LiteralServer::Session {
    int fd = -1;
    std::mutex writeMutex;
    // Atomic because readFrame and sendNow look at it without mutex_. Once set, sessionOf no
    // longer finds the session and its thread leaves the read loop at its next look.
    std::atomic<bool> closed{false};
    // Sent in the welcome frame and mixed into the password hash that the login is checked
    // against.
    uint32_t seed = 0;
    uint32_t uin = 0;  // 0 until logged in
    bool loggedIn = false;
    // Its first watched list has come: only then does the server know whom it blocks, so
    // only from then on is its presence shown to others.
    bool listed = false;
    // Kept as the client sent it, with the friends-only flag; shownStatus works out what a given
    // watcher may see.
    uint32_t status = 0;
    std::string description;
    uint8_t imageSize = 0;
    // A list can arrive in several frames. The pieces gather in pendingWatched and replace watched
    // only when the last one comes.
    std::map<uint32_t, uint8_t> watched, pendingWatched;  // uin -> contact type
};

LiteralServer::LiteralServer() = default;
// The threads use this object, so they must be joined before its members go.
LiteralServer::~LiteralServer() {
    stop();
}

// Both sockets are bound to port 0, so the system picks free ports that are then read back. Both
// listen before a thread starts, because the hub's answer contains port_. After a failure the
// sockets already opened are left for stop() to close.
bool LiteralServer::start() {
    const auto listen = [](int* fd, uint16_t* port) {
        *fd = net::tcpSocket();
        if (*fd < 0) return false;
        uint32_t address = 0;
        return net::bindTo(*fd, net::kLoopback, 0) == 0 && net::listenOn(*fd, 16) == 0 &&
               net::localEndpoint(*fd, &address, port) == 0;
    };
    if (!listen(&listener_, &port_) || !listen(&hubListener_, &hubPort_)) return false;
    acceptThread_ = std::thread([this] { acceptLoop(listener_, false); });
    hubThread_ = std::thread([this] { acceptLoop(hubListener_, true); });
    return true;
}

// The accept threads are joined first, so that threads_ can no longer grow and nobody polls the
// listeners when they are closed. A second call finds nothing to join or close.
void LiteralServer::stop() {
    stopping_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    if (hubThread_.joinable()) hubThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that the joins run without the lock: a session thread takes mutex_ on its
        // way out and would otherwise wait forever.
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    for (int* fd : {&listener_, &hubListener_}) {
        if (*fd >= 0) net::closeSocket(*fd);
        *fd = -1;
    }
}

void LiteralServer::acceptLoop(int listener, bool hub) {
    while (!stopping_) {
        const int ready = net::waitReadable(listener, kPollMs);
        if (ready < 0) break;
        if (ready == 0) continue;
        const int fd = net::acceptFrom(listener);
        if (fd < 0) continue;
        // Without a limit, a client that stops reading could hold a sender, and with it stop(),
        // indefinitely.
        net::setSendTimeout(fd, kFrameMs);
        // Covers threads_, sessions_ and the draw from random_. A new session thread that needs
        // the lock waits until its entry is complete.
        std::lock_guard lock(mutex_);
        if (hub) {
            threads_.emplace_back([this, fd] { serveHub(fd); });
            continue;
        }
        auto s = std::make_shared<Session>();
        s->fd = fd;
        s->seed = static_cast<uint32_t>(random_());
        // Ended sessions are not taken out again, which is why lookups filter on loggedIn and
        // closed.
        sessions_.push_back(s);
        threads_.emplace_back([this, s] { serveSession(s); });
    }
}

// The hub: one HTTP/1.0 query, answered with this server's address and closed.
void LiteralServer::serveHub(int fd) {
    std::string request;
    // One deadline for the whole request, not for each read, so a slow trickle of bytes cannot
    // extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kFrameMs);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192 && !stopping_ &&
           Clock::now() < deadline) {
        const int ready = net::waitReadable(fd, kPollMs);
        if (ready < 0) break;
        if (ready == 0) continue;
        char buffer[1024];
        const long n = net::recvSome(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    std::string line;  // the first body line and what follows it
    {
        std::lock_guard lock(mutex_);
        // Whatever has arrived is recorded, even when the request was cut short by the deadline,
        // the size limit or a stop.
        hubQueries_.push_back(request);
        const std::string host = hubDown_ ? "notoperating" : "127.0.0.1:" + std::to_string(port_);
        line = std::to_string(hubNumber_) + " 0 " + host + " 127.0.0.1\r\n";
        if (hubNumber_ != 0) line += hubText_;
    }
    changed();
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    if (request.rfind("GET /appsvc/appmsg4.asp?", 0) == 0) {
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + line;
        size_t at = 0;
        while (at < reply.size()) {
            const long n = net::sendSome(fd, reply.data() + at, reply.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    } else {
        const std::string reply = "HTTP/1.0 404 Not Found\r\n\r\n";
        net::sendSome(fd, reply.data(), reply.size());
    }
    net::shutdownBoth(fd);
    net::closeSocket(fd);
}

// Reads one frame. Between frames it waits for as long as the connection lives (in polls
// that look at the stop flag); a begun frame must be complete within kFrameMs.
bool LiteralServer::readFrame(Session& s, uint32_t* type, std::string* body) {
    std::string header;
    Clock::time_point deadline{};
    const auto readUpTo = [&](std::string* into, size_t n) {
        while (into->size() < n) {
            if (stopping_ || s.closed) return false;
            // An idle connection has no deadline. It starts once part of the header is there, or
            // at the body, and is then shared by both, so a slow header leaves less time for the
            // body.
            if (!into->empty() || into == body) {
                if (deadline == Clock::time_point{})
                    deadline = Clock::now() + std::chrono::milliseconds(kFrameMs);
                if (Clock::now() >= deadline) return false;
            }
            const int ready = net::waitReadable(s.fd, kPollMs);
            if (ready < 0) return false;
            if (ready == 0) continue;
            char buffer[4096];
            // Asks for no more than is missing, so bytes of the next frame stay in the socket.
            const long got = net::recvSome(s.fd, buffer, std::min(sizeof buffer, n - into->size()));
            if (got <= 0) return false;
            into->append(buffer, static_cast<size_t>(got));
        }
        return true;
    };
    body->clear();
    if (!readUpTo(&header, 8)) return false;
    *type = u32(header, 0);
    const uint32_t length = u32(header, 4);
    // Checked before a byte of the body is read; a greater length ends the connection. A length of
    // zero is fine and returns at once with an empty body.
    if (length > kMaxBody) return false;
    return readUpTo(body, length);
}

// Must be called without mutex_, which it takes itself. In quiet mode, or for a closed session,
// the frame is dropped and not recorded either.
void LiteralServer::sendNow(const Out& out) {
    if (quiet_ || out.to->closed) return;
    std::string frame;
    put32(frame, out.type);
    put32(frame, static_cast<uint32_t>(out.body.size()));
    frame += out.body;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the first byte goes out, so a test may see the entry before the client
        // has the frame, or even if the send then fails. Before a login the uin is 0.
        sent_.push_back({out.to->uin, out.type, out.body});
    }
    // Held for the whole frame, because several session threads may be sending to the same client
    // and their bytes must not mix.
    std::lock_guard lock(out.to->writeMutex);
    // The session's thread has closed the socket, and the system may already have given its number
    // to another connection.
    if (out.to->fd < 0) return;
    size_t at = 0;
    while (at < frame.size()) {
        const long n = net::sendSome(out.to->fd, frame.data() + at, frame.size() - at);
        if (n <= 0) {
            out.to->closed = true;
            // Only shut down here, not closed: the session's own thread may be polling the handle
            // and closes it when it leaves its loop.
            net::shutdownBoth(out.to->fd);
            return;
        }
        at += static_cast<size_t>(n);
    }
    if (out.thenClose) {
        out.to->closed = true;
        net::shutdownBoth(out.to->fd);
    }
}

void LiteralServer::sendAll(const Outs& outs) {
    for (const Out& out : outs) sendNow(out);
}

// The welcome goes out before anything is read, since the client needs its seed to hash the
// password. Each frame is then recorded and handled under mutex_, and the answers are sent after
// the lock is dropped.
void LiteralServer::serveSession(std::shared_ptr<Session> s) {
    std::string seed;
    put32(seed, s->seed);
    sendNow({s, kWelcome, seed});
    uint32_t type = 0;
    std::string body;
    while (readFrame(*s, &type, &body)) {
        Outs outs;
        {
            std::lock_guard lock(mutex_);
            // Logged before it is judged, so a frame refused for coming before the login is
            // recorded too, with uin 0.
            frames_.push_back({s->uin, type, body});
            if (s->loggedIn) {
                outs = handle(s, type, body);
            } else if (type == kLogin80) {
                outs = handleLogin(s, body);
            } else {
                s->closed = true;  // nothing but a login before the login
            }
        }
        changed();
        sendAll(outs);
        if (s->closed) break;
    }
    // Set before ended() runs, so that other threads stop finding or sending to this session while
    // its watchers are being told.
    s->closed = true;
    Outs outs;
    {
        std::lock_guard lock(mutex_);
        outs = ended(s);
    }
    changed();
    sendAll(outs);
    std::lock_guard lock(s->writeMutex);  // no sender holds the handle any more
    net::shutdownBoth(s->fd);
    net::closeSocket(s->fd);
    // Others may still hold the shared pointer; the -1 tells sendNow, inject and closeConnection
    // that the socket is gone.
    s->fd = -1;
}

LiteralServer::Outs LiteralServer::handleLogin(const std::shared_ptr<Session>& s,
                                               const std::string& body) {
    // The size test comes first, as u32 does no check. The description length is compared with
    // what remains after the 138-byte head, which avoids an overflowing addition. A malformed body
    // closes the session with no reply and no entry in logins_, whereas a wrong password gets
    // both.
    if (body.size() < 138 || u32(body, 97) != 33 || body.size() - 138 < u32(body, 134)) {
        s->closed = true;
        return {};
    }
    Login login;
    login.uin = u32(body, 0);
    login.hashType = static_cast<uint8_t>(body[6]);
    login.status = u32(body, 71);
    login.imageSize = static_cast<uint8_t>(body[95]);
    login.flags = u32(body, 75);
    login.features = u32(body, 79);
    login.addresses = body.substr(83, 12);
    login.fixedByte = static_cast<uint8_t>(body[96]);
    // The version field has the fixed length of 33 demanded above: it starts at 101 and ends at
    // 134, where the description length begins.
    login.version = body.substr(101, 33);
    login.description = body.substr(138, u32(body, 134));

    bool good = false;
    const auto account = accounts_.find(login.uin);
    if (account != accounts_.end() && body.compare(4, 2, "pl") == 0) {
        const std::string& password = account->second;
        // The hash field is 64 bytes and is compared whole, so the unused rest after the 4 or 20
        // hash bytes must be zero.
        std::string expected(64, '\0');
        if (login.hashType == 1) {
            const uint32_t hash = literalGg32Hash(password, s->seed);
            for (int i = 0; i < 4; ++i) expected[i] = static_cast<char>(hash >> (8 * i));
            good = body.compare(7, 64, expected) == 0;
        } else if (login.hashType == 2) {
            std::string seed;
            put32(seed, s->seed);
            // Hashes the password followed by the four seed bytes in the order they had in the
            // welcome frame.
            expected.replace(0, 20, literalSha1(password + seed));
            good = body.compare(7, 64, expected) == 0;
        }
    }
    // A non-zero refuse_ wins even over a correct password. The verdict is stored with the login,
    // refused or not.
    login.verdict = refuse_ ? refuse_ : good ? accept_ : kLoginFailed;
    logins_.push_back(login);
    if (login.verdict != accept_) return {{s, login.verdict, ""}};

    Outs outs;
    // A second login of the account ends the first one, with the warning.
    if (const auto old = sessionOf(login.uin)) {
        outs.push_back({old, kDisconnecting, "", true});
        // Cleared at once, so that ended() stays silent when the old thread finishes and watchers
        // do not see the account go offline while the new session is using it.
        old->loggedIn = false;
    }
    s->uin = login.uin;
    s->loggedIn = true;
    s->status = login.status;
    s->description = login.description;
    s->imageSize = login.imageSize;
    // Put in front, so the new client has its answer before the old one is told to go.
    outs.insert(outs.begin(), {s, accept_, ""});
    return outs;  // its watchers are told once its list has come
}

// Runs under mutex_ and only collects frames, since sending takes that lock again. Bodies too
// short for their type are ignored, and the connection stays open.
LiteralServer::Outs LiteralServer::handle(const std::shared_ptr<Session>& s, uint32_t type,
                                          const std::string& body) {
    switch (type) {
        case kPing:
            return {{s, kPong, ""}};
        case kNewStatus80: {
            if (body.size() < 12 || body.size() - 12 < u32(body, 8)) return {};
            s->status = u32(body, 0);
            s->description = body.substr(12, u32(body, 8));
            return tellWatchers(*s);
        }
        case kNotifyFirst:
        case kNotifyLast:
        case kAddNotify:
        case kRemoveNotify: {
            std::map<uint32_t, uint8_t> entries;
            // Five bytes an entry, a uin and its type; an incomplete tail is dropped, so 12 bytes
            // give two entries. If a uin repeats within one body, its last type counts.
            for (size_t at = 0; at + 5 <= body.size(); at += 5) {
                entries[u32(body, at)] = static_cast<uint8_t>(body[at + 4]);
            }
            const auto blocked = [&] {
                std::set<uint32_t> out;
                for (const auto& [uin, kind] : s->watched) {
                    if (kind == kUserBlocked) out.insert(uin);
                }
                return out;
            };
            // Taken before the list changes, to be compared with the result afterwards.
            const std::set<uint32_t> blockedBefore = blocked();
            Outs outs;
            if (type == kRemoveNotify) {
                for (const auto& e : entries) s->watched.erase(e.first);
            } else if (type == kAddNotify) {
                for (const auto& e : entries) s->watched[e.first] = e.second;
            } else {
                // insert keeps what is already there, so a uin repeated in a later piece keeps its
                // first type.
                s->pendingWatched.insert(entries.begin(), entries.end());
                if (type == kNotifyFirst) return {};
                // The new list replaces the old one entirely; the old entries land in
                // pendingWatched and are cleared.
                s->watched.swap(s->pendingWatched);
                s->pendingWatched.clear();
            }
            if (type != kRemoveNotify) {
                std::string reply;
                // An addition is answered for the added contacts only, a complete list for
                // everyone on it.
                for (const auto& e : type == kAddNotify ? entries : s->watched) {
                    const auto contact = sessionOf(e.first);
                    if (contact) reply += notifyEntry(*contact, s->uin);
                }
                // After the whole list the reply comes also when nobody on it is online.
                if (type == kNotifyLast || !reply.empty())
                    outs.push_back({s, kNotifyReply80, reply});
            }
            // Who may see this session's status follows its list: with friends only, and
            // where a contact is blocked or no longer is.
            const bool first = type == kNotifyLast && !s->listed;
            // Must follow the computation of first and precede tellWatchers, which returns nothing
            // for a session not yet listed.
            s->listed = s->listed || type == kNotifyLast;
            if (first || (s->status & kFriendsMask) || blocked() != blockedBefore) {
                for (const Out& o : tellWatchers(*s)) outs.push_back(o);
            }
            return outs;
        }
        case kListEmpty: {
            // Read before the list is cleared: contacts that were blocked may now see the status
            // and have to be told.
            const bool blockedAny =
                std::any_of(s->watched.begin(), s->watched.end(),
                            [](const auto& e) { return e.second == kUserBlocked; });
            s->watched.clear();
            s->pendingWatched.clear();
            const bool first = !s->listed;
            s->listed = true;
            if (first || (s->status & kFriendsMask) || blockedAny) return tellWatchers(*s);
            return {};
        }
        case kSendMsg80:
        case kSendMsg:
            return relay(s, type, body);
        case kUserlistRequest80:
            return userList(s, body);
        default:
            return {};  // not a packet this server knows: ignored
    }
}

// Turns the send form into the receive form: the recipient's uin gives way to the sender's, and
// the server's time is put in before the class. The sender comes from the session, not from the
// client's data.
LiteralServer::Outs LiteralServer::relay(const std::shared_ptr<Session>& s, uint32_t type,
                                         const std::string& body) {
    const size_t head = type == kSendMsg80 ? 20 : 12;
    if (body.size() < head) return {};
    const uint32_t recipient = u32(body, 0), seq = u32(body, 4), msgClass = u32(body, 8);
    std::string out;
    put32(out, s->uin);
    put32(out, seq);
    put32(out, static_cast<uint32_t>(std::time(nullptr)));
    put32(out, msgClass);
    if (type == kSendMsg80) {
        const uint32_t plain = u32(body, 12), options = u32(body, 16);
        // Both offsets count from the start of the body, so the text cannot begin inside the
        // 20-byte head, and the options may not start before it or past the end.
        if (plain < 20 || plain > options || options > body.size()) return {};
        // The receive form's head is 4 bytes longer: the offsets move with it.
        put32(out, plain + 4);
        // Offsets of 40 and 60 become 44 and 64.
        put32(out, options + 4);
    }
    out += body.substr(head);
    Outs outs;
    // A message to someone not online is not kept for later; with acks on, the sender learns that
    // it was not delivered.
    const auto to = sessionOf(recipient);
    if (to) outs.push_back({to, type == kSendMsg80 ? kRecvMsg80 : kRecvMsg, out});
    if (!acks_) return outs;
    std::string ack;
    // Decided by the lookup alone, before the message is sent.
    put32(ack, to ? kAckDelivered : kAckNotDelivered);
    put32(ack, recipient);
    put32(ack, seq);
    outs.push_back({s, kMsgAck, ack});
    return outs;
}

LiteralServer::Outs LiteralServer::userList(const std::shared_ptr<Session>& s,
                                            const std::string& body) {
    if (body.empty()) return {};
    if (body[0] == static_cast<char>(kListPut)) {
        // Stored as it came, without the leading type byte, and keyed by uin, so it outlives the
        // session.
        lists_[s->uin] = body.substr(1);
        return {{s, kUserlistReply80, std::string(1, static_cast<char>(kListPutReply))}};
    }
    if (body[0] != static_cast<char>(kListGet)) return {};
    const std::string& list = lists_[s->uin];
    Outs outs;
    size_t at = 0;
    // An empty list still yields one final part holding only the reply byte. With a part size of
    // 4, ten bytes go out as 4, 4 and 2; eight go as 4 and 4, with no empty part after them. A
    // part size of at least 1 keeps the loop moving.
    do {
        const size_t n = std::min(partSize_, list.size() - at);
        const bool last = at + n == list.size();
        outs.push_back(
            {s, kUserlistReply80,
             static_cast<char>(last ? kListGetReply : kListGetMoreReply) + list.substr(at, n)});
        at += n;
    } while (at < list.size());
    return outs;
}

// Gives the status as one watcher sees it, judged by the owner's list and not the watcher's.
// Invisibility goes first, so it hides the owner from friends as well.
uint32_t LiteralServer::shownStatus(const Session& s, uint32_t watcher) const {
    const uint32_t code = s.status & 0xFF;
    if (code == kInvisible || code == kInvisibleDescr) return kNotAvail;
    // A contact the owner blocks sees it not available whatever else it shows.
    const auto entry = s.watched.find(watcher);
    if (entry != s.watched.end() && entry->second == kUserBlocked) return kNotAvail;
    // Friends only: shown to the contacts on its own list as normal ones; one the owner
    // hides its status from (or blocks) sees it not available, as does everybody else.
    if (s.status & kFriendsMask) {
        const auto friendly = s.watched.find(watcher);
        if (friendly == s.watched.end() || friendly->second != kUserNormal) return kNotAvail;
    }
    // The friends-only flag is stripped, so callers must strip it too before comparing this with
    // the stored status.
    return s.status & ~kFriendsMask;
}

// An empty result means nothing to show, which lets the caller join the entries without a test. An
// entry is 28 bytes plus the description, so ten bytes of text make 38.
std::string LiteralServer::notifyEntry(const Session& s, uint32_t watcher) const {
    if (!s.listed) return {};
    const uint32_t status = shownStatus(s, watcher);
    if (offline(status)) return {};
    // A status shown for what it is carries its description.
    const std::string text = status == (s.status & ~kFriendsMask) ? s.description : "";
    std::string e;
    put32(e, s.uin);
    put32(e, status);
    put32(e, 0);  // not used
    put32(e, 0);  // remote address
    put16(e, 0);  // remote port
    e += static_cast<char>(s.imageSize);
    e.append(5, '\0');  // not used
    put32(e, static_cast<uint32_t>(text.size()));
    return e + text;
}

// GG_STATUS80 to every session watching this one.
LiteralServer::Outs LiteralServer::tellWatchers(const Session& s) {
    // Unlike notifyEntry, this also sends a not available status, as that is how watchers learn
    // that a contact has gone. The fixed part is 28 bytes; a description adds itself, a zero byte
    // and a 4-byte time, so ten characters make 43.
    Outs outs;
    if (!s.listed) return outs;
    for (const auto& w : sessions_) {
        // Needs mutex_, as it walks the other sessions' lists.
        if (!w->loggedIn || w->closed || w.get() == &s || !w->watched.count(s.uin)) continue;
        const uint32_t status = shownStatus(s, w->uin);
        const bool hidden = status != (s.status & ~kFriendsMask);
        std::string body;
        put32(body, s.uin);
        put32(body, status);
        put32(body, 0);  // not used
        put32(body, 0);  // remote address
        put16(body, 0);  // remote port
        body += static_cast<char>(s.imageSize);
        body.append(9, '\0');  // not used
        if (!hidden && !s.description.empty()) {
            body += s.description;
            body += '\0';
            put32(body, static_cast<uint32_t>(std::time(nullptr)));
        }
        outs.push_back({w, kStatus80, body});
    }
    return outs;
}

LiteralServer::Outs LiteralServer::ended(const std::shared_ptr<Session>& s) {
    if (!s->loggedIn) return {};
    s->loggedIn = false;
    if (offline(s->status)) return {};  // its watchers saw it go already
    // Replacing the whole status also drops the friends-only flag, so each watcher is told of the
    // end, including those who were shown nothing before.
    s->status = kNotAvail;
    s->description.clear();
    return tellWatchers(*s);
}

// The caller must hold mutex_. At most one session can match, because a new login clears loggedIn
// on the old one.
std::shared_ptr<LiteralServer::Session> LiteralServer::sessionOf(uint32_t uin) const {
    for (const auto& s : sessions_) {
        if (s->loggedIn && !s->closed && s->uin == uin) return s;
    }
    return nullptr;
}

void LiteralServer::changed() const {
    changed_.notify_all();
}

void LiteralServer::addAccount(uint32_t uin, const std::string& password) {
    std::lock_guard lock(mutex_);
    accounts_[uin] = password;
}
// Only sendNow obeys this: incoming frames are still handled and recorded, and inject still sends.
void LiteralServer::setQuiet(bool quiet) {
    quiet_ = quiet;
}
void LiteralServer::setHubMessage(int number, const std::string& text) {
    std::lock_guard lock(mutex_);
    hubNumber_ = number;
    hubText_ = text;
}
void LiteralServer::setHubNotOperating(bool down) {
    std::lock_guard lock(mutex_);
    hubDown_ = down;
}
// Zero lifts the refusal, and passwords decide again.
void LiteralServer::refuseLogins(uint32_t verdict) {
    std::lock_guard lock(mutex_);
    refuse_ = verdict;
}
void LiteralServer::acceptWith(uint32_t verdict) {
    std::lock_guard lock(mutex_);
    accept_ = verdict;
}
// Behaves like a lost connection: the session's thread sees the shutdown, tells the watchers and
// closes the socket itself.
bool LiteralServer::closeConnection(uint32_t uin) {
    std::lock_guard lock(mutex_);
    const auto s = sessionOf(uin);
    if (!s) return false;
    s->closed = true;
    std::lock_guard write(s->writeMutex);
    if (s->fd >= 0) net::shutdownBoth(s->fd);
    return true;
}
void LiteralServer::setListPartSize(size_t bytes) {
    std::lock_guard lock(mutex_);
    // Zero would stop the loop in userList from advancing, and the upper bound leaves room for the
    // reply byte within kMaxBody.
    partSize_ = std::clamp<size_t>(bytes, 1, kMaxBody - 1);
}
void LiteralServer::setAcks(bool on) {
    std::lock_guard lock(mutex_);
    acks_ = on;
}
// Sends a frame as given, outside the normal handling. A length passed in replaces the true one in
// the header, so a test can announce more or less than it sends. The frame is recorded even if the
// send then fails.
bool LiteralServer::inject(uint32_t uin, uint32_t type, const std::string& body, size_t piece,
                           int pauseMs, std::optional<uint32_t> length) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mutex_);
        s = sessionOf(uin);
        if (!s) return false;
        sent_.push_back({uin, type, body});
    }
    std::string frame;
    put32(frame, type);
    put32(frame, length.value_or(static_cast<uint32_t>(body.size())));
    frame += body;
    // Zero means in one go. A 12-byte body makes a 20-byte frame, which a piece size of 8 splits
    // into 8, 8 and 4.
    if (piece == 0) piece = frame.size();
    // The whole frame under the write lock: nothing the server relays meanwhile cuts in.
    std::lock_guard write(s->writeMutex);
    // Checked again because the session may have ended after mutex_ was released.
    if (s->fd < 0 || s->closed) return false;
    if (piece < frame.size()) net::setNoDelay(s->fd);  // each piece its own segment
    for (size_t at = 0; at < frame.size(); at += piece) {
        if (at > 0 && pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const size_t n = std::min(piece, frame.size() - at);
        size_t done = 0;
        while (done < n) {
            const long k = net::sendSome(s->fd, frame.data() + at + done, n - done);
            if (k <= 0) return false;
            done += static_cast<size_t>(k);
        }
    }
    return true;
}
bool LiteralServer::online(uint32_t uin) const {
    std::lock_guard lock(mutex_);
    return sessionOf(uin) != nullptr;
}
// Returns the stored status with its flag, not what a watcher would see, and 0 when the account is
// not online.
uint32_t LiteralServer::statusOf(uint32_t uin) const {
    std::lock_guard lock(mutex_);
    const auto s = sessionOf(uin);
    return s ? s->status : 0;
}
std::string LiteralServer::descriptionOf(uint32_t uin) const {
    std::lock_guard lock(mutex_);
    const auto s = sessionOf(uin);
    return s ? s->description : "";
}
std::map<uint32_t, uint8_t> LiteralServer::watchedBy(uint32_t uin) const {
    std::lock_guard lock(mutex_);
    const auto s = sessionOf(uin);
    return s ? s->watched : std::map<uint32_t, uint8_t>{};
}
std::string LiteralServer::storedList(uint32_t uin) const {
    std::lock_guard lock(mutex_);
    const auto it = lists_.find(uin);
    return it == lists_.end() ? "" : it->second;
}
void LiteralServer::storeList(uint32_t uin, const std::string& compressed) {
    std::lock_guard lock(mutex_);
    lists_[uin] = compressed;
}
std::vector<LiteralServer::Frame> LiteralServer::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}
std::vector<LiteralServer::Frame> LiteralServer::framesOf(uint32_t type) const {
    std::vector<Frame> out;
    // frames() locks and returns a copy, so the filtering itself runs without mutex_.
    for (const Frame& f : frames()) {
        if (f.type == type) out.push_back(f);
    }
    return out;
}
// A uin of 0 finds what was sent before a login, such as the welcome frame.
std::vector<LiteralServer::Frame> LiteralServer::sentTo(uint32_t uin, uint32_t type) const {
    std::lock_guard lock(mutex_);
    std::vector<Frame> out;
    for (const Frame& f : sent_) {
        if (f.uin == uin && f.type == type) out.push_back(f);
    }
    return out;
}
std::vector<LiteralServer::Login> LiteralServer::logins() const {
    std::lock_guard lock(mutex_);
    return logins_;
}
std::vector<std::string> LiteralServer::hubQueries() const {
    std::lock_guard lock(mutex_);
    return hubQueries_;
}
bool LiteralServer::waitUntil(const std::function<bool()>& done, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Called without mutex_, because the getters a condition is likely to use take that lock
        // themselves.
        if (done()) return true;
        std::unique_lock lock(mutex_);
        // A change between the test and this wait would go unnoticed, so each wait lasts at most
        // 20 ms before the condition is tested again.
        if (changed_.wait_until(lock,
                                std::min(deadline, Clock::now() + std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            Clock::now() >= deadline) {
            lock.unlock();
            // One last test, for a change that came just as the time ran out.
            return done();
        }
    }
}

}  // namespace plover::test
