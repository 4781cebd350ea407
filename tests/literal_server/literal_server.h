// A Gadu-Gadu server (and the hub in front of it) that follows the protocol's description to
// the letter, for the tests to meet Plover with. It is written from the description alone:
// what it sends is what the client is said to read, what it accepts is what the client is
// said to send. It keeps accounts, checks the login hash, keeps each session's status and
// watched list, tells watchers about status changes, answers pings, relays messages with
// their acknowledgement and stores the account's contact list. A test may also make it send
// what a server may send unasked: any frame, whole or in small pieces.
//
// Notify types, read as the description names them: a contact the owner hides its status
// from (1) sees the owner not available while the owner shows its status to friends only; a
// blocked contact (4) never sees it. The description says nothing of a server holding back
// a blocked contact's messages, so this one relays them and leaves the verdict to the client.
// Whom an owner blocks the server learns only from the owner's list, which follows the
// login: a session's presence is shown to others once its first list has come.
//
// Threads: one accepts on each listener (server and hub), one serves each connection. Every
// wait is bounded (100 ms polls that look at the stop flag, 5 s for the rest of a frame once
// it began, 5 s for a send); stop() ends and joins every thread. Everything a test reads is
// under the server's lock; waitUntil() wakes whenever the server's state changes.
//
// Only the socket primitives of platform/socket.h are borrowed; the protocol is its own code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plover::test {

// The packets this server knows, as the description numbers them.
namespace lit {
// Server to client.
inline constexpr uint32_t kWelcome = 0x01;  // the seed for the password hash, u32
inline constexpr uint32_t kStatus80 = 0x36;
inline constexpr uint32_t kNotifyReply80 = 0x37;
inline constexpr uint32_t kLoginOk = 0x35;
inline constexpr uint32_t kLoginOkAlt = 0x14;
inline constexpr uint32_t kLoginFailed = 0x09;
inline constexpr uint32_t kTooManyAttempts = 0x0b;  // answers a login only
inline constexpr uint32_t kDisconnecting = 0x0b;    // while logged in
inline constexpr uint32_t kRecvMsg = 0x0a;
inline constexpr uint32_t kRecvMsg80 = 0x2e;
inline constexpr uint32_t kMsgAck = 0x05;
inline constexpr uint32_t kPong = 0x07;
inline constexpr uint32_t kUserlistReply80 = 0x30;
// Client to server.
inline constexpr uint32_t kLogin80 = 0x31;
inline constexpr uint32_t kNewStatus80 = 0x38;
inline constexpr uint32_t kSendMsg80 = 0x2d;
inline constexpr uint32_t kSendMsg = 0x0b;
inline constexpr uint32_t kNotifyFirst = 0x0f;
inline constexpr uint32_t kNotifyLast = 0x10;
inline constexpr uint32_t kAddNotify = 0x0d;
inline constexpr uint32_t kRemoveNotify = 0x0e;
inline constexpr uint32_t kListEmpty = 0x12;
inline constexpr uint32_t kPing = 0x08;
inline constexpr uint32_t kUserlistRequest80 = 0x2f;
// User-list request and reply types.
inline constexpr uint8_t kListPut = 0x00, kListGet = 0x02;
inline constexpr uint8_t kListPutReply = 0x00, kListGetMoreReply = 0x04, kListGetReply = 0x06;
// The description does not number the delivery statuses of an acknowledgement (the client
// ignores them); these are this server's own.
inline constexpr uint32_t kAckDelivered = 0x02, kAckNotDelivered = 0x03;
// Network statuses the server looks at.
inline constexpr uint32_t kNotAvail = 0x01, kNotAvailDescr = 0x15, kInvisible = 0x14,
                          kInvisibleDescr = 0x16, kFriendsMask = 0x8000;
// Notify types: how the owner of a list treats the contact.
inline constexpr uint8_t kUserOffline = 1, kUserNormal = 3, kUserBlocked = 4;
inline constexpr uint32_t kMaxBody = 65535;
}  // namespace lit

class LiteralServer {
  public:
    // A frame a client sent (uin 0 before its login).
    struct Frame {
        uint32_t uin = 0;
        uint32_t type = 0;
        std::string body;
    };
    // A login packet as it arrived, and the verdict it got.
    struct Login {
        uint32_t uin = 0;
        uint8_t hashType = 0;
        uint32_t status = 0;
        uint8_t imageSize = 0;
        uint32_t flags = 0, features = 0;
        uint8_t fixedByte = 0;  // 0x64 as the client sends it
        std::string addresses;  // the local and external address and port, 12 bytes
        std::string version, description;
        uint32_t verdict = 0;
    };

    LiteralServer();
    ~LiteralServer();
    LiteralServer(const LiteralServer&) = delete;
    LiteralServer& operator=(const LiteralServer&) = delete;

    // Listens on 127.0.0.1 (free ports) for the server and the hub. false when it cannot.
    bool start();
    void stop();
    uint16_t port() const { return port_; }
    uint16_t hubPort() const { return hubPort_; }

    void addAccount(uint32_t uin, const std::string& password);
    // Quiet: reads on, sends nothing at all (the connections stay open).
    void setQuiet(bool quiet);
    // What the hub's first body line begins with: "0 0" (no system message) by default; a
    // number other than 0 makes the hub send `text` as the system message after the line.
    // notOperating: the hub names no server but "notoperating".
    void setHubMessage(int number, const std::string& text);
    void setHubNotOperating(bool down);
    // Every login gets this verdict whatever its hash (kLoginFailed or kTooManyAttempts;
    // 0: the hash decides).
    void refuseLogins(uint32_t verdict);
    // The verdict a good login gets: kLoginOk (the default) or kLoginOkAlt.
    void acceptWith(uint32_t verdict);
    // Closes the connection of the account's session; false when it has none.
    bool closeConnection(uint32_t uin);
    // The largest piece of a stored list in one user-list reply (the description leaves it
    // to the server; a body may carry at most 65534 bytes of it).
    void setListPartSize(size_t bytes);
    // Whether relayed messages are acknowledged (they are unless a test says otherwise).
    void setAcks(bool on);
    // Sends the account's session a frame as a server may unasked, of any type and any
    // announced length (`length`: the header's length field, the body's size when absent).
    // In pieces of `piece` bytes (0: at once) with pauseMs between them. false when the
    // account has no session or the frame could not be sent whole.
    bool inject(uint32_t uin, uint32_t type, const std::string& body, size_t piece = 0,
                int pauseMs = 0, std::optional<uint32_t> length = std::nullopt);

    // What the server holds, copied out under its lock.
    bool online(uint32_t uin) const;
    uint32_t statusOf(uint32_t uin) const;  // as the client last set it; 0 when offline
    std::string descriptionOf(uint32_t uin) const;
    std::map<uint32_t, uint8_t> watchedBy(uint32_t uin) const;  // uin -> contact type
    std::string storedList(uint32_t uin) const;
    void storeList(uint32_t uin, const std::string& compressed);
    std::vector<Frame> frames() const;
    std::vector<Frame> framesOf(uint32_t type) const;
    // Frames the server sent, with the account they went to (0 before its login).
    std::vector<Frame> sentTo(uint32_t uin, uint32_t type) const;
    std::vector<Login> logins() const;
    std::vector<std::string> hubQueries() const;  // whole requests, head lines and all
    // Waits until `done` (called under no lock) holds, at most timeoutMs.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) const;

  private:
    struct Session;
    struct Out {
        std::shared_ptr<Session> to;
        uint32_t type;
        std::string body;
        bool thenClose = false;  // the connection ends once the frame is sent
    };
    using Outs = std::vector<Out>;

    void acceptLoop(int listener, bool hub);
    void serveHub(int fd);
    void serveSession(std::shared_ptr<Session> s);
    bool readFrame(Session& s, uint32_t* type, std::string* body);
    void sendNow(const Out& out);
    void sendAll(const Outs& outs);
    // Handlers run under mutex_ and return what to send once it is released.
    Outs handleLogin(const std::shared_ptr<Session>& s, const std::string& body);
    Outs handle(const std::shared_ptr<Session>& s, uint32_t type, const std::string& body);
    Outs relay(const std::shared_ptr<Session>& s, uint32_t type, const std::string& body);
    Outs userList(const std::shared_ptr<Session>& s, const std::string& body);
    Outs tellWatchers(const Session& s);
    Outs ended(const std::shared_ptr<Session>& s);
    std::shared_ptr<Session> sessionOf(uint32_t uin) const;
    // The status word the watcher is shown for the session (offline when it may not see it).
    uint32_t shownStatus(const Session& s, uint32_t watcher) const;
    std::string notifyEntry(const Session& s, uint32_t watcher) const;
    void changed() const;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> quiet_{false};
    int listener_ = -1, hubListener_ = -1;
    uint16_t port_ = 0, hubPort_ = 0;
    std::thread acceptThread_, hubThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> threads_;                // connection threads, joined by stop()
    std::vector<std::shared_ptr<Session>> sessions_;  // every connection ever made
    std::map<uint32_t, std::string> accounts_;        // uin -> password (CP1250 bytes)
    std::map<uint32_t, std::string> lists_;           // uin -> stored contact list
    std::vector<Frame> frames_, sent_;
    std::vector<Login> logins_;
    std::vector<std::string> hubQueries_;
    uint32_t refuse_ = 0, accept_ = lit::kLoginOk;
    int hubNumber_ = 0;
    std::string hubText_;
    bool hubDown_ = false;
    size_t partSize_ = 2048;
    bool acks_ = true;
    std::mt19937 random_{std::random_device{}()};
};

// The password hashes as the description derives them (exposed for the server's own test).
uint32_t literalGg32Hash(const std::string& password, uint32_t seed);
std::string literalSha1(const std::string& bytes);  // 20 raw bytes

}  // namespace plover::test
