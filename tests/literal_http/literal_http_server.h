// A small HTTP/1.1 origin server for the tests, written from HTTP/1.1's own rules (message
// syntax, framing, persistence) and nothing else: it shares no code with the plug-in or the
// simulated network. It listens on 127.0.0.1 on a port the system picks.
//
// Each path is given the answer a test wants, framed in any of the ways a conforming server
// may frame it: a Content-Length, the chunked transfer coding (with chunk extensions and a
// trailer), or no length and the connection closed at the end; kept alive or with
// "Connection: close"; field names in any letter case; a redirect; and hostile answers (a
// body far larger than any client's cap, produced as it is sent; a byte now and then).
// Paths without an answer get 404.
//
// One thread accepts, one thread serves each connection. Every wait is bounded: a
// connection idle for idleMs is closed, a send that cannot go on for sendWaitMs ends the
// connection, and stop() cuts every connection and joins every thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_listener.h"

namespace plover::test {

class LiteralHttpServer {
  public:
    enum class Framing {
        Length,      // Content-Length
        Chunked,     // Transfer-Encoding: chunked (to an HTTP/1.0 request: UntilClose)
        UntilClose,  // no length: the end of the connection ends the body
    };
    enum class NameCase { AsWritten, Lower, Upper, Alternating };

    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> fields;  // besides the framing ones
        std::string body;
        // When not 0, the body is this many bytes: `body`, then patternByte() of each further
        // position, made as they are sent.
        uint64_t generatedSize = 0;
        Framing framing = Framing::Length;
        bool close = false;  // "Connection: close", and the connection ends after this answer
        NameCase names = NameCase::AsWritten;
        size_t chunkSize = 0;  // chunked: the body's bytes per chunk (0: all in one)
        // When not 0, the whole answer, head and body, goes out one byte at a time with this
        // pause after each byte.
        int byteEveryMs = 0;
        // Interim answers (1xx) sent first, each with a field of its own, to HTTP/1.1
        // requests only.
        std::vector<int> interim;
        // When set, the connection ends after this many bytes of the body (as framed: chunk
        // lines count), short of what the framing announced: an incomplete answer.
        std::optional<uint64_t> cutAfter;
        // A server that breaks the rule and chunks its answer to an HTTP/1.0 request too.
        bool chunkedEvenToHttp10 = false;
    };

    // One request as it was received.
    struct Request {
        std::string method, target, version;  // target as sent; version "HTTP/1.1"
        std::vector<std::pair<std::string, std::string>> fields;
        size_t connection = 0;  // which accepted connection (1, 2, ...) carried it
        // The value of the first field of this name (names compare without letter case),
        // or "" when there is none.
        std::string field(const std::string& name) const;
        // The target's path: the part before any '?', without a scheme and authority.
        std::string path() const;
    };

    static Answer ok(std::string body, Framing framing = Framing::Length);
    static Answer redirect(int status, std::string location);
    static uint8_t patternByte(uint64_t index) { return uint8_t((index * 131 + 7) % 251); }
    static std::string pattern(size_t size);

    LiteralHttpServer() = default;
    ~LiteralHttpServer();
    LiteralHttpServer(const LiteralHttpServer&) = delete;
    LiteralHttpServer& operator=(const LiteralHttpServer&) = delete;

    bool start();
    // Cuts every connection and joins every thread. Safe to call twice.
    void stop();

    uint16_t port() const { return listener_.port(); }
    // "127.0.0.1:port" and "http://127.0.0.1:port" + path.
    std::string authority() const;
    std::string url(const std::string& path) const;

    // The answer for a path (the target's part before '?').
    void answer(const std::string& path, Answer a);

    std::vector<Request> requests() const;
    size_t requestsFor(const std::string& path) const;
    size_t connections() const { return listener_.accepted(); }

    int idleMs = 5000;      // a kept-alive connection waits this long for its next request
    int sendWaitMs = 3000;  // a send that can hand over nothing for this long ends it

  private:
    void serve(int fd, size_t number);
    // Reads one request head; false when the connection is to end (closed, idle, malformed:
    // then the error answer has been sent).
    bool readRequest(int fd, std::string& pending, Request& out);
    bool sendAll(int fd, const char* data, size_t length, int byteEveryMs);
    // Sends the answer; false when the connection must end after it.
    bool respond(int fd, const Request& request, bool headOnly);
    bool sendSimple(int fd, int status, const std::string& text, bool close);

    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<Request> requests_;
    // Last: its connections' threads end before the rest goes.
    LoopbackListener listener_;
};

}  // namespace plover::test
