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
//   anything else       404
//
// Every request is recorded. stop() (and the destructor) ends stalled and endless answers
// at once and joins the server's threads.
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
    void setDescription(uint32_t uin, const std::string& xml);
    // A description whose bigAvatar holds `address` (escaped as XML text).
    void setAvatar(uint32_t uin, const std::string& address);
    // Bytes answered for a path (with status 200, or another status).
    void setImage(const std::string& path, const std::string& bytes, int status = 200);

    std::vector<Request> requests() const;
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
