// The other user's Gadu-Gadu client for chat, conferences and pictures, written from the
// protocol's description alone: its own loopback socket, its own login (seed, hash,
// GG_LOGIN80), its own packets (wire.h). It behaves as a plain client does: it asks the
// sender for the last picture a received message announces, puts the chunks of a picture
// it asked for together, and answers a request for a picture it offers with the picture's
// chunks. Nothing else is answered.
//
// One reader thread of its own reads the connection (every read bounded, stop() joins it);
// the test's thread sends. Everything it received is kept under its lock and read as a
// copy (state()) or waited for with a deadline (waitFor()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "wire.h"

namespace plover::literal {

class LiteralClient {
  public:
    struct Options {
        uint32_t uin = 0;
        std::string password;
        uint16_t port = 0;  // the server, on 127.0.0.1
        uint8_t hashType = 2;
        uint8_t imageSize = 255;  // KiB of pictures it takes, announced at login
        bool requestImages = true;
    };
    struct Image {
        uint32_t sender = 0, size = 0, crc = 0;
        std::string name, bytes;
    };
    struct Ack {
        uint32_t status = 0, recipient = 0, seq = 0;
    };
    struct State {
        std::vector<Message> messages;       // text messages (no image block)
        std::vector<Message> imageRequests;  // requests it got
        std::vector<Message> chunks;         // image chunks it got, in order
        std::vector<Image> images;           // pictures it asked for, complete
        std::vector<Ack> acks;
        int malformed = 0;  // message packets it could not read
        bool closed = false;
    };
    // The data areas a picture's reply is cut into (imageChunks() by default).
    using Chunker =
        std::function<std::vector<std::string>(const std::string& name, const std::string& bytes)>;

    explicit LiteralClient(Options options);
    ~LiteralClient();
    LiteralClient(const LiteralClient&) = delete;
    LiteralClient& operator=(const LiteralClient&) = delete;

    // Connects, logs in (at most 5 s) and starts the reader. false when the login failed.
    bool start();
    // Ends the reader (joined) and the connection.
    void stop();

    // The next message sequence number (0x0174xxxx first, then 768 to 1535 more each).
    uint32_t nextSeq();
    // One frame; false when the connection is gone.
    bool send(uint32_t type, const std::string& body);
    // A version-8 message; answers its sequence number (0 when the send failed).
    uint32_t sendText(uint32_t to, const std::string& html, const std::string& plain,
                      const std::string& options);
    // One conference message: the old form to each member with one sequence number, each
    // with the conference block of the others, then `moreOptions`.
    uint32_t sendConference(const std::vector<uint32_t>& members, const std::string& text,
                            const std::string& moreOptions = "");
    // The same as version-8 messages (HTML part, plain part, conference block, options).
    uint32_t sendConference80(const std::vector<uint32_t>& members, const std::string& html,
                              const std::string& plain, const std::string& moreOptions = "");
    // Offers a picture: a later request for its size and CRC-32 is answered with chunks.
    void offerImage(const std::string& name, const std::string& bytes);
    void setChunker(Chunker chunker);
    // Asks `from` for a picture (sequence 0, class 0x04, 22-byte body).
    bool requestImage(uint32_t from, uint32_t size, uint32_t crc);

    State state() const;
    // Waits until `done` holds for what was received, at most timeoutMs.
    bool waitFor(const std::function<bool(const State&)>& done, int timeoutMs = 5000) const;

  private:
    struct Wanted {
        uint32_t sender = 0, size = 0, crc = 0;
        std::string name, bytes;
        size_t received = 0;
    };
    bool login();
    void run();
    void handle(uint32_t type, const std::string& body);
    void onChunk(const Message& m);
    void answerRequest(const Message& m);

    Options options_;
    int fd_ = -1;  // the reader's; closed under writeLock_ once the reader has ended
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex writeLock_;  // one frame at a time on the socket
    std::mutex seqLock_;
    uint32_t seq_ = 0;  // under seqLock_

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    State state_;                 // under mutex_
    std::vector<Wanted> wanted_;  // under mutex_
    std::map<std::pair<uint32_t, uint32_t>, std::pair<std::string, std::string>>
        offered_;      // (size, crc) -> (name, bytes), under mutex_
    Chunker chunker_;  // under mutex_
};

}  // namespace plover::literal
