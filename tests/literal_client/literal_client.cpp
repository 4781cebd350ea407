/*
 * Runs a small chat client over a blocking loopback socket, with the calling thread and one reader
 * thread sharing the connection. start() connects and logs in on the caller's thread and only then
 * launches the reader, which takes whole frames off the socket and passes each to handle(). That
 * sorts them into acknowledgements, messages, picture requests and chunks, records them in state_
 * under mutex_ and wakes waitFor(). Both threads send, so frames go out through send() under
 * writeLock_. No method holds mutex_ while sending, and stop() joins the reader before it closes
 * the socket.
 */
#include "literal_client.h"

#include <chrono>
#include <random>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace plover::literal {

namespace {

using Clock = std::chrono::steady_clock;

// The client's own loopback socket, blocking, every read bounded by a deadline.
#ifdef _WIN32
struct WinsockUser {
    WinsockUser() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~WinsockUser() { WSACleanup(); }
};
void closeFd(int fd) {
    closesocket(static_cast<SOCKET>(fd));
}
#else
void closeFd(int fd) {
    ::close(fd);
}
#endif

int connectLoopback(uint16_t port) {
#ifdef _WIN32
    // The function-local static starts Winsock on the first connection and cleans it up at program
    // exit, not once per client.
    static WinsockUser winsock;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    const int fd = static_cast<int>(s);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closeFd(fd);
        return -1;
    }
    return fd;
}

// 1 readable, 0 not within ms, -1 error.
int waitReadable(int fd, int ms) {
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
    const int r = WSAPoll(&p, 1, ms);
#else
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
#endif
    // A hang-up or socket error also makes poll return above 0, so 1 can mean a closed connection;
    // the recv that follows then returns 0 or less.
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Reads exactly n bytes before the deadline.
bool readExactly(int fd, std::string& out, size_t n, Clock::time_point deadline) {
    out.assign(n, '\0');
    size_t at = 0;
    // With n of 0 the loop is skipped and the read succeeds, which is how a frame with an empty
    // body passes.
    while (at < n) {
        // The time left is worked out anew each round, so bytes arriving in small pieces cannot
        // stretch the deadline. Less than 1 ms left rounds down to 0 and counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || waitReadable(fd, static_cast<int>(left.count())) != 1)
            return false;
        const auto got = ::recv(fd, out.data() + at, static_cast<int>(n - at), 0);
        if (got <= 0) return false;
        at += static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
#ifdef _WIN32
        const int n = ::send(fd, bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
#else
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return;
        // without it SIGPIPE could end the whole test process.
        const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
#endif
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// One whole frame, its header and body read within 5 s of each other.
bool readFrame(int fd, uint32_t& type, std::string& body) {
    std::string header;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    if (!readExactly(fd, header, kHeader, deadline)) return false;
    type = get32(header, 0);
    const uint32_t length = get32(header, 4);
    // Checked before readExactly() allocates the body. The unread body would leave the stream out
    // of step, so run() ends on this failure instead of looking for the next frame.
    if (length > kMaxBody) return false;
    return readExactly(fd, body, length, deadline);
}

std::string areaPacket(uint32_t to, uint32_t seq, const std::string& area) {
    std::string b;
    put32(b, to);
    put32(b, seq);
    put32(b, kClassMsg);
    return b + area;
}

}  // namespace

LiteralClient::LiteralClient(Options options) : options_(std::move(options)) {}

LiteralClient::~LiteralClient() {
    stop();
}

bool LiteralClient::start() {
    fd_ = connectLoopback(options_.port);
    if (fd_ < 0) return false;
    if (!login()) {
        closeFd(fd_);
        fd_ = -1;
        return false;
    }
    reader_ = std::thread([this] { run(); });
    return true;
}

// Runs before the reader thread exists, so it may read the socket itself. The seed must come first
// because the password hash is computed from it; hash type 1 is sent as one 32-bit number, any
// other value as the SHA-1 hash.
bool LiteralClient::login() {
    uint32_t type = 0;
    std::string body;
    if (!readFrame(fd_, type, body) || type != kSeed || body.size() < 4) return false;
    const uint32_t seed = get32(body, 0);
    std::string hash;
    if (options_.hashType == 1) {
        put32(hash, hashGg32(options_.password, seed));
    } else {
        hash = hashSha1(options_.password, seed);
    }
    if (!send(kLogin80, login80(options_.uin, options_.hashType, hash, 0x02, options_.imageSize)))
        return false;
    if (!readFrame(fd_, type, body) || (type != kLogin80Ok && type != kLoginOkAlt)) return false;
    return send(kListEmpty, "");
}

void LiteralClient::stop() {
    stop_ = true;
    // Joined before writeLock_ is taken: the reader may be inside send() waiting for that lock,
    // and holding it here would deadlock. A second call finds nothing to join and fd_ at -1.
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(writeLock_);
    if (fd_ >= 0) {
        closeFd(fd_);
        fd_ = -1;
    }
}

void LiteralClient::run() {
    while (!stop_) {
        // The 50 ms wait bounds how long an idle reader takes to notice stop_; a frame already
        // begun is still read to its end or its deadline.
        const int r = waitReadable(fd_, 50);
        if (r == 0) continue;
        uint32_t type = 0;
        std::string body;
        if (r < 0 || !readFrame(fd_, type, body)) break;
        handle(type, body);
    }
    std::lock_guard lock(mutex_);
    state_.closed = true;
    changed_.notify_all();
}

uint32_t LiteralClient::nextSeq() {
    static thread_local std::mt19937 random{std::random_device{}()};
    std::lock_guard lock(seqLock_);
    // 0 means no number was handed out yet. The first falls in 0x01740000 to 0x0174FFFF, and a
    // returned number is never 0, which lets the senders use 0 for failure.
    if (seq_ == 0) seq_ = 0x01740000u | (random() & 0xFFFF);
    const uint32_t seq = seq_;
    seq_ += 768 + random() % 768;
    return seq;
}

bool LiteralClient::send(uint32_t type, const std::string& body) {
    // Guards fd_ against stop() closing it midway and keeps frames from the reader and the caller
    // from interleaving.
    std::lock_guard lock(writeLock_);
    return fd_ >= 0 && writeAll(fd_, frame(type, body));
}

uint32_t LiteralClient::sendText(uint32_t to, const std::string& html, const std::string& plain,
                                 const std::string& options) {
    const uint32_t seq = nextSeq();
    return send(kSendMsg80, sendMsg80(to, seq, kClassChat, html, plain, options)) ? seq : 0;
}

namespace {
std::vector<uint32_t> othersThan(const std::vector<uint32_t>& members, uint32_t one) {
    std::vector<uint32_t> others;
    for (uint32_t m : members) {
        if (m != one) others.push_back(m);
    }
    return others;
}
}  // namespace

uint32_t LiteralClient::sendConference(const std::vector<uint32_t>& members,
                                       const std::string& text, const std::string& moreOptions) {
    const uint32_t seq = nextSeq();
    // Members {1001, 1003} give 1001 a block listing 1003, and 1003 one listing 1001. A failed
    // send ends the loop with 0, though earlier members may already have been sent theirs.
    for (uint32_t to : members) {
        const std::string options = conferenceBlock(othersThan(members, to)) + moreOptions;
        if (!send(kSendMsg, sendMsg(to, seq, kClassChat, text, options))) return 0;
    }
    return seq;
}

uint32_t LiteralClient::sendConference80(const std::vector<uint32_t>& members,
                                         const std::string& html, const std::string& plain,
                                         const std::string& moreOptions) {
    const uint32_t seq = nextSeq();
    for (uint32_t to : members) {
        const std::string options = conferenceBlock(othersThan(members, to)) + moreOptions;
        if (!send(kSendMsg80, sendMsg80(to, seq, kClassChat, html, plain, options))) return 0;
    }
    return seq;
}

void LiteralClient::offerImage(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    // Offering the same bytes again replaces the earlier name, as the key is size and CRC-32
    // alone.
    offered_[{static_cast<uint32_t>(bytes.size()), crc32(bytes)}] = {name, bytes};
}

void LiteralClient::setChunker(Chunker chunker) {
    std::lock_guard lock(mutex_);
    chunker_ = std::move(chunker);
}

bool LiteralClient::requestImage(uint32_t from, uint32_t size, uint32_t crc) {
    {
        // Registered before the request goes out, so a fast reply handled on the reader thread
        // already finds its entry.
        std::lock_guard lock(mutex_);
        Wanted w;
        w.sender = from;
        w.size = size;
        w.crc = crc;
        wanted_.push_back(w);
    }
    return send(kSendMsg, sendMsg(from, 0, kClassMsg, "", imageRequestBlock(size, crc)));
}

LiteralClient::State LiteralClient::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool LiteralClient::waitFor(const std::function<bool(const State&)>& done, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    // `done` is tested at once and after each wake-up, with mutex_ held, so it must not call
    // state() or anything else that locks mutex_.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return done(state_); });
}

void LiteralClient::handle(uint32_t type, const std::string& body) {
    // An acknowledgement shorter than its three 32-bit fields falls through to the type check
    // below and is dropped without counting as malformed.
    if (type == kMsgAck && body.size() >= 12) {
        std::lock_guard lock(mutex_);
        state_.acks.push_back({get32(body, 0), get32(body, 4), get32(body, 8)});
        changed_.notify_all();
        return;
    }
    if (type != kRecvMsg && type != kRecvMsg80) return;
    std::optional<Message> m = readMessage(type, body);
    if (!m) {
        std::lock_guard lock(mutex_);
        ++state_.malformed;
        changed_.notify_all();
        return;
    }
    if (m->imageRequest) {
        // Answered before it is recorded, so a test that sees the request in state_ knows the
        // sending of chunks is over. The lock comes after because answerRequest() takes mutex_
        // itself.
        answerRequest(*m);
        std::lock_guard lock(mutex_);
        state_.imageRequests.push_back(*m);
        changed_.notify_all();
        return;
    }
    if (m->chunkKind) {
        onChunk(*m);
        return;
    }
    // The last picture the message announces is asked for.
    const Entry* image = nullptr;
    // `image` points into this list, so the list has to outlive the loop.
    const std::vector<Entry> list = readEntries(m->attributes);
    for (const Entry& e : list) {
        if (e.flags & kImage) image = &e;
    }
    if (image && options_.requestImages) requestImage(m->sender, image->imageSize, image->imageCrc);
    std::lock_guard lock(mutex_);
    state_.messages.push_back(*m);
    changed_.notify_all();
}

void LiteralClient::answerRequest(const Message& m) {
    std::vector<std::string> areas;
    {
        std::lock_guard lock(mutex_);
        auto it = offered_.find({m.imageSize, m.imageCrc});
        if (it == offered_.end()) return;
        // The chunker runs under mutex_ and must not call back into methods that lock it. The
        // areas are kept in a local so that sending happens after the lock is released.
        areas = chunker_ ? chunker_(it->second.first, it->second.second)
                         : imageChunks(it->second.first, it->second.second);
    }
    for (const std::string& area : areas) {
        if (!send(kSendMsg, areaPacket(m.sender, nextSeq(), area))) return;
    }
}

void LiteralClient::onChunk(const Message& m) {
    std::lock_guard lock(mutex_);
    state_.chunks.push_back(m);
    // Waiters cannot look until mutex_ is released on return, so they also see a picture completed
    // further down.
    changed_.notify_all();
    for (auto it = wanted_.begin(); it != wanted_.end(); ++it) {
        if (it->sender != m.sender || it->size != m.imageSize || it->crc != m.imageCrc) continue;
        if (m.chunkKind == kOptImageReply) {
            // A first chunk restarts the picture from offset 0, so a sender that begins again
            // overwrites what came before.
            it->received = 0;
            it->name = m.chunkName;
        }
        if (it->bytes.size() != it->size) it->bytes.assign(it->size, '\0');
        // Clamped to the room left: with size 4000 and 3900 received, a 700-byte chunk adds only
        // 100. So `received` never passes `size` and the subtraction cannot wrap.
        const size_t n = std::min(m.chunkData.size(), size_t{it->size} - it->received);
        it->bytes.replace(it->received, n, m.chunkData, 0, n);
        it->received += n;
        if (it->received == it->size) {
            state_.images.push_back({it->sender, it->size, it->crc, it->name, it->bytes});
            // Later chunks of this picture no longer match this entry. The erase invalidates `it`,
            // which is why the loop must not continue past the return below.
            wanted_.erase(it);
        }
        return;
    }
}

}  // namespace plover::literal
