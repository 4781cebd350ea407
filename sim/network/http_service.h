// The simulated avatar service: one HTTP server on 127.0.0.1 (a port the system picks)
// playing both the network's API host and the web servers that hold avatar images.
//
//   /avatars/UIN.xml    the account's description (setDescription / setAvatar); 404 when
//                       none is set
//   any image path      the bytes given with setImage
//   /avatar-empty.gif,
//   /a1.gif             the network's placeholder picture
//   /redirect?to=URL    302 to URL (a path on this server or any address, other schemes
//                       too); /redirect/N?to=URL redirects N times before that
//   /stall              reads the request and answers nothing
//   /stall-body...      answers 200 with a length of 100000 bytes and sends none of them
//   /endless...         answers 200 and a chunked body that never ends
//                       (any path that begins so: "/endless.png" too)
//   /trickle...         answers 200 and a chunked body of two bytes a second, for 15 s
//   anything else       404
//
// Connections are kept alive between requests (closed after a second without one), so a
// client's reuse of them can be counted: every request is recorded with the client's port.
// A fixed delay per request (setDelay) stands for the network's round trip. stop() (and
// the destructor) ends stalled and endless answers at once and joins the server's threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plover::sim {

class AvatarService {
  public:
    struct Request {
        std::string path;  // with its query
        std::string userAgent;
        int clientPort = 0;  // tells the connections apart
    };

    // How a description is sent.
    enum class Delivery {
        Whole,    // with its length, in one piece
        Chunked,  // in chunks of a few bytes each
        Cut,      // announced longer than it is; the connection closes after the text
    };

    AvatarService();
    ~AvatarService();
    AvatarService(const AvatarService&) = delete;
    AvatarService& operator=(const AvatarService&) = delete;

    bool start();
    void stop();
    uint16_t port() const { return port_; }
    // "127.0.0.1:PORT", the API host setting that points at this service.
    std::string apiHost() const;
    // "http://127.0.0.1:PORT" followed by the path.
    std::string url(const std::string& path) const;

    // The description text of an account, answered as it stands.
    void setDescription(uint32_t uin, const std::string& xml, Delivery delivery = Delivery::Whole);
    // A description whose bigAvatar holds `address` (escaped as XML text).
    void setAvatar(uint32_t uin, const std::string& address);
    // Bytes answered for a path (with status 200, or another status).
    void setImage(const std::string& path, const std::string& bytes, int status = 200);

    // Waited before every answer (0, the default: none).
    void setDelayMs(int milliseconds);

    std::vector<Request> requests() const;
    // How many connections the recorded requests came on.
    size_t connections() const;
    // The most requests that were being answered at one time (delay included).
    size_t mostAtOnce() const;
    // Forgets the recorded requests.
    void clearRequests();
    // How many requests asked for this path (query left out).
    size_t requestsFor(const std::string& path) const;

    // A small GIF: what placeholders and test images carry.
    static std::string gifBytes();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

}  // namespace plover::sim
