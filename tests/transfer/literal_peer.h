// A file-transfer peer that follows the protocol's description to the letter, for the tests
// to meet Plover with: it announces, then listens; it reacts only to what the description
// says, and nothing else (no retries, no time limits of its own beyond its waits). It logs in
// with the protocol client; its transfer control packets, its relay query, its connections
// and the file bytes are its own code.
//
// One thread of its own runs the session and every control handler (as a client's session
// thread does); a transfer runs on a second thread. Everything the test reads is under the
// peer's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct gg_session;
struct gg_event;

namespace plover::test {

class LiteralPeer {
  public:
    struct Options {
        uint32_t uin = 0;
        std::string password;
        uint16_t serverPort = 0;  // the login server, on loopback
        bool address = false;     // announces 127.0.0.1 and listens, or has no address
        uint16_t startPort = 0;   // the first port its listener tries
        uint16_t relayPort = 0;   // the relay server, on loopback (0: none)
        uint16_t proxyPort = 80;  // the port of the proxy entries it takes
        std::string defaultInfo = "255.255.255.255 1550";  // announced without an address
        int acceptWaitMs = 5000;  // how long its listener waits for the peer
    };

    explicit LiteralPeer(Options options);
    ~LiteralPeer();
    LiteralPeer(const LiteralPeer&) = delete;
    LiteralPeer& operator=(const LiteralPeer&) = delete;

    // Logs in and starts the session thread. false when the login failed.
    bool start();
    // Offers `bytes` as file `name` to `receiver` (on the session thread).
    void sendFile(uint32_t receiver, const std::string& name, const std::string& bytes);

    // 0 once a transfer moved the whole file, 1 when one failed, -1 while none ended.
    int result() const;
    std::string received() const;
    // The control packets it sent and got, in order, as "> 0x1f ..." / "< 0x21 ..." lines.
    std::vector<std::string> trace() const;
    // A refusal it got (0: none).
    uint32_t refusal() const;

  private:
    struct Record;
    static int onPacket(gg_session* session, uint32_t type, const char* body, size_t length,
                        gg_event* event);
    void handle(uint32_t type, const std::string& body);
    void send(uint32_t type, const std::string& body);
    void sendInfo();
    void handleInfo(uint32_t type, uint64_t id, const std::string& info);
    int relayQuery(uint16_t kind);
    void startTransfer();
    void transferBody();
    void note(const std::string& line);
    void run();

    Options options_;
    gg_session* session_ = nullptr;
    std::thread thread_;
    std::thread transfer_;
    std::atomic<bool> stop_{false};
    Record* record_ = nullptr;  // the session thread's, then the transfer thread's

    mutable std::mutex mutex_;
    std::vector<std::pair<uint32_t, std::string>> commands_;  // files to offer (receiver, name)
    std::vector<std::string> files_;
    int result_ = -1;
    std::string received_;
    std::vector<std::string> trace_;
    uint32_t refusal_ = 0;
};

}  // namespace plover::test
