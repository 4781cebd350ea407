#include "sim/network/login_server.h"

#include <bit>
#include <chrono>
#include <random>

#include "platform/sha1.h"
#include "platform/socket.h"

namespace plover::sim {

namespace {

constexpr uint32_t kSeed = 0x01, kStatus = 0x02, kPing = 0x08, kPong = 0x07;
constexpr uint32_t kLogin80 = 0x31, kOk = 0x35, kOkAlt = 0x14, kFailed = 0x09, kIntruder = 0x0b;
constexpr char kVersion[] = "Gadu-Gadu Client build 8.0.0.8713";

}  // namespace

// A round leaves its character in x's top byte, where it takes part in the next round, and rotates
// y by y's own low five bits. With "a" and seed 0, y runs through 0x61, 0xc2, 0x61c2, 0xff9f61c2
// and 0x9e9f61c2, then rotates by 2 to 0x7a7d870a. An empty password returns the seed.
uint32_t referenceGg32(const std::string& password, uint32_t seed) {
    uint32_t x = 0, y = seed;
    for (unsigned char c : password) {
        x = (x & 0xffffff00u) | c;
        y ^= x;
        y += x;
        x <<= 8;
        y ^= x;
        x <<= 8;
        y -= x;
        x <<= 8;
        y ^= x;
        y = std::rotl(y, static_cast<int>(y & 0x1f));
    }
    return y;
}

// Hashes the password followed directly by the seed's four little-endian bytes. The result is the
// raw digest, built with an explicit length because it may contain zero bytes.
std::string referenceSha1(const std::string& password, uint32_t seed) {
    std::string input = password;
    put32(input, seed);
    unsigned char digest[20];
    plover::crypto::sha1(input.data(), input.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), 20);
}

// Leaves the descriptor open, since the connection's thread still uses it; the receive loop in
// serve() then fails and the logout path runs.
void ClientSession::close() {
    plover::net::shutdownBoth(connection_.fd());
}

LoginServer::LoginServer() {
    handlers_[kPing] = [](ClientSession& c, const Frame&) { c.send(kPong, ""); };
}

bool LoginServer::start(uint16_t port) {
    return server_.start([this](Connection& c) { serve(c); }, port);
}

void LoginServer::addAccount(uint32_t uin, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_[uin] = password;
    // A fresh count also unlocks an account that had reached the limit.
    wrongAttempts_.erase(uin);
}

void LoginServer::setMode(LoginMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
}

void LoginServer::setMaxWrongAttempts(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxWrong_ = n;
}

void LoginServer::setExpectedImageSize(int size) {
    std::lock_guard<std::mutex> lock(mutex_);
    expectedImageSize_ = size;
}

void LoginServer::setHandler(uint32_t type, PacketHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handler) {
        handlers_[type] = std::move(handler);
    } else {
        handlers_.erase(type);
    }
}

void LoginServer::setSessionHooks(LoginHook onLogin, LogoutHook onLogout) {
    std::lock_guard<std::mutex> lock(mutex_);
    onLogin_ = std::move(onLogin);
    onLogout_ = std::move(onLogout);
}

std::vector<Frame> LoginServer::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

bool LoginServer::waitForFrames(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // frames_ is not cleared between connections and includes login frames, so n is a running
    // total: after one login, the client's next packet is frame 2.
    return framesChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return frames_.size() >= n; });
}

std::vector<std::string> LoginServer::loginProblems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

uint32_t LoginServer::lastSeed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastSeed_;
}

bool LoginServer::sendTo(uint32_t uin, uint32_t type, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool any = false;
    auto range = clients_.equal_range(uin);
    // send() stands before "|| any" so that it runs for each session; the other way round, the
    // first success would skip the rest. Holding mutex_ keeps the pointers valid, because serve()
    // removes a session under it before destroying it.
    for (auto it = range.first; it != range.second; ++it) any = it->second->send(type, body) || any;
    return any;
}

void LoginServer::record(const Frame& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(f);
    framesChanged_.notify_all();
}

// Collects the mismatches instead of stopping at the first, except for a short body. A malformed
// packet fails before the password is compared, so it does not count as a wrong attempt. Takes
// mutex_ itself, so the caller must not hold it.
uint32_t LoginServer::judge(const Frame& f, uint32_t seed, uint32_t* uin,
                            std::vector<std::string>* problems) {
    const std::string& b = f.body;
    if (f.type != kLogin80) problems->push_back("packet type " + std::to_string(f.type));
    // The fixed fields end at 134 + 4 = 138; a shorter body would be read past its end below.
    if (b.size() < 138) {
        problems->push_back("body of " + std::to_string(b.size()) + " bytes");
        return kFailed;
    }
    *uin = get32(b, 0);
    if (b.compare(4, 2, "pl") != 0) problems->push_back("language");
    const int hashType = static_cast<unsigned char>(b[6]);
    if (hashType != 1 && hashType != 2) problems->push_back("hash type");
    const size_t hashLength = hashType == 1 ? 4 : 20;
    // The hash field spans bytes 7 to 70. A 4-byte hash must be followed by zeros from 11, a
    // 20-byte one from 27; npos, when only zeros remain, also passes.
    if (b.find_first_not_of('\0', 7 + hashLength) < 71) problems->push_back("hash padding");
    if (get32(b, 75) != 0) problems->push_back("flags");
    if (get32(b, 79) != 0x17) problems->push_back("features");
    if (b.find_first_not_of('\0', 83) < 95) problems->push_back("addresses");
    if (b[96] != 0x64) problems->push_back("fixed byte");
    if (get32(b, 97) != 33 || b.compare(101, 33, kVersion) != 0) problems->push_back("version");
    if (get32(b, 134) != b.size() - 138) problems->push_back("description length");

    std::lock_guard<std::mutex> lock(mutex_);
    if (expectedImageSize_ >= 0 && static_cast<unsigned char>(b[95]) != expectedImageSize_) {
        problems->push_back("image size");
    }
    auto account = accounts_.find(*uin);
    if (account == accounts_.end()) {
        problems->push_back("unknown uin");
        return kFailed;
    }
    if (!problems->empty()) return kFailed;
    // With a limit of 3, three wrong passwords get kFailed and the fourth attempt gets kIntruder,
    // even with the right password.
    if (wrongAttempts_[*uin] >= maxWrong_) return kIntruder;
    std::string expected;
    if (hashType == 1) {
        put32(expected, referenceGg32(account->second, seed));
    } else {
        expected = referenceSha1(account->second, seed);
    }
    if (b.compare(7, hashLength, expected) != 0) {
        ++wrongAttempts_[*uin];
        return kFailed;
    }
    wrongAttempts_[*uin] = 0;
    // Reads the mode as it is now, not the copy serve() took when the connection began.
    return mode_ == LoginMode::AnswerAlt ? kOkAlt : kOk;
}

void LoginServer::serve(Connection& c) {
    LoginMode mode;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = mode_;
    }
    if (mode == LoginMode::CloseEarly) return;
    if (mode == LoginMode::Silent) {
        // Patient reads: only the client's close, an error or stop() end the silence.
        std::string ignored;
        while (c.recvExact(1, &ignored, true)) {
        }
        return;
    }
    if (mode == LoginMode::WrongFirstPacket) {
        c.sendFrame(kStatus, std::string(8, '\0'));
        c.drain();
        return;
    }
    std::random_device rd;
    const uint32_t seed = rd();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastSeed_ = seed;
    }
    std::string seedBody;
    put32(seedBody, seed);
    if (!c.sendFrame(kSeed, seedBody) || mode == LoginMode::CloseAfterSeed) return;

    Frame login;
    if (!c.recvFrame(&login)) return;
    record(login);
    uint32_t uin = 0;
    std::vector<std::string> problems;
    const uint32_t verdict = judge(login, seed, &uin, &problems);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        problems_ = problems;
    }
    if (mode == LoginMode::CloseMidVerdict) {
        c.send(encodeFrame(verdict, "").substr(0, 4));
        return;
    }
    if (mode == LoginMode::UnknownVerdict) {
        c.sendFrame(0x42, "");
        c.drain();
        return;
    }
    if (verdict != kOk && verdict != kOkAlt) {
        if (c.sendFrame(verdict, "")) c.drain();
        return;
    }
    // The login is taken before it is answered: once the client has its answer, messages
    // to its number reach this connection (an older one of the number is replaced first).
    ClientSession client(c, uin);
    LoginHook onLogin;
    LogoutHook onLogout;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.emplace(uin, &client);
        onLogin = onLogin_;
        onLogout = onLogout_;
    }
    if (onLogin) onLogin(client, login);
    client.answer(verdict);
    Frame f;
    while (c.recvFrame(&f, true)) {
        record(f);
        PacketHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = handlers_.find(f.type);
            if (it != handlers_.end()) handler = it->second;
        }
        if (handler) handler(client, f);
    }
    if (onLogout) onLogout(client);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->second == &client) {
            clients_.erase(it);
            break;
        }
    }
}

}  // namespace plover::sim
