#include "sim/network/http_service.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace plover::sim {

namespace {

// The longest any stalled answer waits for stop().
constexpr auto kStallBound = std::chrono::seconds(60);
// What an endless body sends at most, should its client never stop reading.
constexpr size_t kEndlessBound = size_t{1} << 30;

}  // namespace

struct AvatarService::Impl {
    httplib::Server server;
    std::thread listener;

    mutable std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;                                              // under mutex
    std::map<uint32_t, std::pair<Delivery, std::string>> descriptions;  // under mutex
    std::map<std::string, std::pair<int, std::string>> images;          // under mutex
    std::vector<Request> requests;                                      // under mutex
    int delayMs = 0;                                                    // under mutex
    size_t atOnce = 0;                                                  // under mutex
    size_t mostAtOnce = 0;                                              // under mutex

    // Waits until stop() or the bound; true when stopping.
    bool waitForStop() {
        // The predicate is tested before sleeping, so a call made after stop() returns at once.
        // The wait releases the mutex, so other requests are still served meanwhile.
        std::unique_lock lock(mutex);
        return stopped.wait_for(lock, kStallBound, [this] { return stopping; });
    }
    bool isStopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void serve(const httplib::Request& req, httplib::Response& res);
};

void AvatarService::Impl::serve(const httplib::Request& req, httplib::Response& res) {
    std::string target = req.path;
    char separator = '?';
    for (const auto& [key, value] : req.params) {
        target += separator + key + "=" + value;
        separator = '&';
    }
    int delay = 0;
    {
        std::lock_guard lock(mutex);
        requests.push_back({target, req.get_header_value("User-Agent"), req.remote_port});
        delay = delayMs;
        mostAtOnce = std::max(mostAtOnce, ++atOnce);
    }
    struct Leave {
        Impl& i;
        ~Leave() {
            std::lock_guard lock(i.mutex);
            --i.atOnce;
        }
    } leave{*this};
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const std::string& path = req.path;

    if (path == "/avatar-empty.gif" || path == "/a1.gif") {
        res.set_content(gifBytes(), "image/gif");
        return;
    }
    if (path == "/redirect" || path.rfind("/redirect/", 0) == 0) {
        const int hops = path == "/redirect" ? 0 : std::atoi(path.c_str() + 10);
        const std::string to = req.get_param_value("to");
        if (hops > 1) {
            res.set_redirect("/redirect/" + std::to_string(hops - 1) + "?to=" + to, 302);
        } else {
            res.set_redirect(to, 302);
        }
        return;
    }
    if (path == "/stall") {
        waitForStop();
        res.status = 503;
        return;
    }
    if (path.rfind("/stall-body", 0) == 0) {
        res.set_content_provider(100000, "image/gif", [this](size_t, size_t, httplib::DataSink&) {
            waitForStop();
            return false;
        });
        return;
    }
    if (path.rfind("/endless", 0) == 0) {
        res.set_chunked_content_provider("image/gif",
                                         [this](size_t offset, httplib::DataSink& sink) {
                                             if (offset >= kEndlessBound || isStopping())
                                                 return false;
                                             static const std::string chunk(64 * 1024, 'x');
                                             return sink.write(chunk.data(), chunk.size());
                                         });
        return;
    }
    if (path.rfind("/trickle", 0) == 0) {
        res.set_chunked_content_provider("image/gif", [this](size_t offset,
                                                             httplib::DataSink& sink) {
            if (offset >= 30) return false;  // 15 s at most
            std::unique_lock lock(mutex);
            if (stopped.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping; }))
                return false;
            lock.unlock();
            return sink.write("x", 1);
        });
        return;
    }
    {
        std::lock_guard lock(mutex);
        unsigned long uin = 0;
        char rest[8] = {0};
        if (std::sscanf(path.c_str(), "/avatars/%lu%7s", &uin, rest) == 2 &&
            std::string(rest) == ".xml") {
            const auto it = descriptions.find(static_cast<uint32_t>(uin));
            if (it != descriptions.end()) {
                const Delivery delivery = it->second.first;
                const std::string xml = it->second.second;
                if (delivery == Delivery::Whole) {
                    res.set_content(xml, "text/xml");
                } else if (delivery == Delivery::Chunked) {
                    res.set_chunked_content_provider(
                        "text/xml", [xml](size_t offset, httplib::DataSink& sink) {
                            if (offset >= xml.size()) {
                                sink.done();
                                return true;
                            }
                            const size_t n = std::min<size_t>(7, xml.size() - offset);
                            return sink.write(xml.data() + offset, n);
                        });
                } else {
                    res.set_content_provider(xml.size() + 100, "text/xml",
                                             [xml](size_t offset, size_t, httplib::DataSink& sink) {
                                                 if (offset >= xml.size()) return false;
                                                 return sink.write(xml.data() + offset,
                                                                   xml.size() - offset);
                                             });
                }
                return;
            }
        }
        const auto image = images.find(path);
        if (image != images.end()) {
            res.status = image->second.first;
            res.set_content(image->second.second, "image/png");
            return;
        }
    }
    res.status = 404;
    res.set_content("<html><body>404 Not Found</body></html>", "text/html");
}

AvatarService::AvatarService() : impl_(std::make_unique<Impl>()) {}

AvatarService::~AvatarService() {
    stop();
}

bool AvatarService::start() {
    Impl& i = *impl_;
    // Connections stay for many requests; an idle one closes within a second, which is
    // also the longest stop() waits for one. Enough threads that each of many clients'
    // connections is served at once.
    i.server.set_keep_alive_max_count(100000);
    i.server.set_keep_alive_timeout(1);
    // An answer's head and body go out at once, not after the client's delayed ack.
    i.server.set_tcp_nodelay(true);
    i.server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    i.server.Get(".*",
                 [&i](const httplib::Request& req, httplib::Response& res) { i.serve(req, res); });
    const int port = i.server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    port_ = static_cast<uint16_t>(port);
    i.listener = std::thread([&i] { i.server.listen_after_bind(); });
    for (int n = 0; n < 500 && !i.server.is_running(); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return i.server.is_running();
}

void AvatarService::stop() {
    Impl& i = *impl_;
    {
        // Changing the flag under the mutex keeps a waiter from missing the notification between
        // its test and its sleep.
        std::lock_guard lock(i.mutex);
        i.stopping = true;
    }
    // Stalled handlers are woken first; otherwise the join below could last until their 60 second
    // bound.
    i.stopped.notify_all();
    i.server.stop();
    // The joinable() test lets stop() run twice, as when the destructor follows an explicit call,
    // or without a started listener.
    if (i.listener.joinable()) i.listener.join();
}

std::string AvatarService::apiHost() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::string AvatarService::url(const std::string& path) const {
    return "http://" + apiHost() + path;
}

void AvatarService::setDescription(uint32_t uin, const std::string& xml, Delivery delivery) {
    std::lock_guard lock(impl_->mutex);
    impl_->descriptions[uin] = {delivery, xml};
}

void AvatarService::setDelayMs(int milliseconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->delayMs = milliseconds;
}

size_t AvatarService::connections() const {
    std::lock_guard lock(impl_->mutex);
    std::set<int> ports;
    for (const auto& r : impl_->requests) ports.insert(r.clientPort);
    return ports.size();
}

void AvatarService::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
    impl_->mostAtOnce = 0;
}

size_t AvatarService::mostAtOnce() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->mostAtOnce;
}

// Escapes in a single pass, so an inserted entity is not escaped again: "?x=1&y=2" becomes
// "?x=1&amp;y=2".
void AvatarService::setAvatar(uint32_t uin, const std::string& text) {
    std::string address;
    for (char c : text) {
        if (c == '&') {
            address += "&amp;";
        } else if (c == '<') {
            address += "&lt;";
        } else {
            address += c;
        }
    }
    setDescription(uin, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<result><users><user uin=\"" +
                            std::to_string(uin) +
                            "\"><avatars><avatar id=\"0\"><originSmallAvatar>" + address +
                            "</originSmallAvatar><bigAvatar>" + address +
                            "</bigAvatar><timestamp>1</timestamp></avatar></avatars></user></users>"
                            "</result>\n");
}

void AvatarService::setImage(const std::string& path, const std::string& bytes, int status) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier entry for the path. Paths that serve() handles before its lookup never
    // reach this map.
    impl_->images[path] = {status, bytes};
}

std::vector<AvatarService::Request> AvatarService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

size_t AvatarService::requestsFor(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    size_t n = 0;
    for (const auto& r : impl_->requests) {
        // Adds 1 for an exact match or for the path followed by "?", so "/a" counts "/a?x=1" but
        // not "/ab".
        n += r.path == path || r.path.rfind(path + "?", 0) == 0;
    }
    return n;
}

std::string AvatarService::gifBytes() {
    static const unsigned char gif[] = {
        'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
        0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B,
    };
    // The explicit size is needed because the data holds zero bytes, where a plain C string would
    // end.
    return std::string(reinterpret_cast<const char*>(gif), sizeof gif);
}

}  // namespace plover::sim
