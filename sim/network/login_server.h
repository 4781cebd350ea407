// The simulated login server: sends GG_SEED, checks GG_LOGIN80 field by field against its
// account table and answers with a verdict; then serves the connected state through a
// table of packet handlers (GG_PING answered with GG_PONG by default). Records every frame
// it received.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/network/tcp_server.h"

namespace plover::sim {

enum class LoginMode {
    Normal,            // 0x35 on success
    AnswerAlt,         // 0x14 on success
    WrongFirstPacket,  // a GG_STATUS packet instead of the seed
    CloseEarly,        // close before sending anything
    CloseAfterSeed,    // close right after the seed
    CloseMidVerdict,   // send half a verdict header, then close
    UnknownVerdict,    // answer the login with packet type 0x42
    Silent,            // accept, then send nothing until the client closes (or stop())
};

// A logged-in client as the connected-state handlers see it. Frames sent through send()
// never interleave with frames pushed by LoginServer::sendTo.
class ClientSession {
  public:
    // A session that holds what is sent to it until answer() is called: the server takes a
    // login (routes its number to it) before it answers the login, so nothing sent to the
    // number after the client has its answer goes to an older connection, and nothing
    // reaches the client before the answer.
    ClientSession(Connection& c, uint32_t uin) : connection_(c), uin_(uin) {}
    uint32_t uin() const { return uin_; }
    bool send(uint32_t type, const std::string& body) { return sendRaw(encodeFrame(type, body)); }
    // Any bytes, whole frames or not, under the same write lock.
    bool sendRaw(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(writeLock_);
        if (!answered_) {
            held_ += bytes;
            return true;
        }
        return connection_.send(bytes);
    }
    // Sends the login's answer, then whatever was held, and from then on sends at once.
    bool answer(uint32_t verdict) {
        std::lock_guard<std::mutex> lock(writeLock_);
        answered_ = true;
        const std::string held = encodeFrame(verdict, "") + held_;
        held_.clear();
        return connection_.send(held);
    }
    // Ends the connection from the server's side.
    void close();

  private:
    Connection& connection_;
    uint32_t uin_;
    std::mutex writeLock_;
    bool answered_ = false;  // under writeLock_
    std::string held_;       // under writeLock_
};

class LoginServer {
  public:
    using PacketHandler = std::function<void(ClientSession&, const Frame&)>;
    // Called on the client's thread right after a login was accepted (with the GG_LOGIN80
    // frame) and when its connection has ended, before the ClientSession goes away.
    using LoginHook = std::function<void(ClientSession&, const Frame& login)>;
    using LogoutHook = std::function<void(ClientSession&)>;

    LoginServer();
    bool start(uint16_t port = 0);
    void stop() { server_.stop(); }
    uint16_t port() const { return server_.port(); }
    TcpServer& tcp() { return server_; }

    void addAccount(uint32_t uin, const std::string& password);
    void setMode(LoginMode mode);
    // Wrong passwords allowed per account before every further attempt gets 0x0b.
    void setMaxWrongAttempts(int n);
    // The image size byte the login must carry; -1 accepts any.
    void setExpectedImageSize(int size);
    // Sets the handler of one packet type of the connected state (null removes it).
    void setHandler(uint32_t type, PacketHandler handler);
    // Sets the login and logout hooks (null removes them).
    void setSessionHooks(LoginHook onLogin, LogoutHook onLogout);
    // Refuse new connections (the listener is closed) or accept them again.
    bool setRefusing(bool refusing) { return server_.setRefusing(refusing); }

    // Every frame received from every client, in arrival order.
    std::vector<Frame> frames() const;
    // Waits until at least n frames were received; false after the timeout.
    bool waitForFrames(size_t n, int timeoutMs) const;
    // Why the last login packet did not match (empty when it did).
    std::vector<std::string> loginProblems() const;
    // Seed sent on the last connection.
    uint32_t lastSeed() const;
    // Sends a frame to every logged-in client of this uin; false when there is none.
    bool sendTo(uint32_t uin, uint32_t type, const std::string& body);

  private:
    void serve(Connection& c);
    void record(const Frame& f);
    // Checks a GG_LOGIN80 body; fills problems; returns the verdict type to send.
    uint32_t judge(const Frame& f, uint32_t seed, uint32_t* uin,
                   std::vector<std::string>* problems);

    TcpServer server_;
    mutable std::mutex mutex_;
    mutable std::condition_variable framesChanged_;
    std::map<uint32_t, std::string> accounts_;         // under mutex_
    std::map<uint32_t, int> wrongAttempts_;            // under mutex_
    std::map<uint32_t, PacketHandler> handlers_;       // under mutex_
    LoginHook onLogin_;                                // under mutex_
    LogoutHook onLogout_;                              // under mutex_
    std::multimap<uint32_t, ClientSession*> clients_;  // under mutex_: logged-in clients
    std::vector<Frame> frames_;                        // under mutex_
    std::vector<std::string> problems_;                // under mutex_
    LoginMode mode_ = LoginMode::Normal;               // under mutex_
    int maxWrong_ = 3;                                 // under mutex_
    int expectedImageSize_ = -1;                       // under mutex_
    uint32_t lastSeed_ = 0;                            // under mutex_
};

// The reference hashes the server checks against.
uint32_t referenceGg32(const std::string& password, uint32_t seed);
std::string referenceSha1(const std::string& password, uint32_t seed);

}  // namespace plover::sim
