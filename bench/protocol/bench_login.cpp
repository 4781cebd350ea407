// Going online on the simulated network: the time from the start of the login to the
// contacts' presence read (the server's notify reply; with no contacts, the empty list
// sent), at 0, 400, 401, 1,000 and 10,000 contacts, next to a fresh loopback connect and round trip
// measured in the same run. The 401st contact adds a second notify-list packet right behind the
// first: it must cost what a contact costs, not a delayed acknowledgement (40 ms). The cost per
// contact must stay the same from 1,000 to 10,000 contacts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "protocol/protocol.h"
#include "sim/network/connected.h"
#include "sim/network/login_server.h"

namespace net = plover::net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kAlfa = 1001, kBeta = 1002;
constexpr int kRounds = 15;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A loopback peer that answers every 8 bytes with the same 8 bytes.
class Echo {
  public:
    Echo() {
        listener_ = net::tcpSocket();
        uint32_t address;
        if (listener_ < 0 || net::bindTo(listener_, net::kLoopback, 0) < 0 ||
            net::listenOn(listener_, 16) < 0 ||
            net::localEndpoint(listener_, &address, &port_) < 0) {
            std::abort();
        }
        thread_ = std::thread([this] {
            for (;;) {
                const int c = net::acceptFrom(listener_);
                if (c < 0) return;
                char b[8];
                size_t have = 0;
                while (have < 8) {
                    const long n = net::recvSome(c, b + have, 8 - have);
                    if (n <= 0) break;
                    have += static_cast<size_t>(n);
                }
                if (have == 8) net::sendSome(c, b, 8);
                net::closeSocket(c);
            }
        });
    }
    ~Echo() {
        net::shutdownBoth(listener_);
        thread_.join();
        net::closeSocket(listener_);
    }
    // A fresh connect and one 8-byte round trip.
    Clock::duration roundTrip() const {
        const auto t0 = Clock::now();
        const int s = gg_connect(net::kLoopback, port_, 0);
        if (s < 0) std::abort();
        net::setReceiveTimeout(s, 5000);
        char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        if (net::sendSome(s, b, 8) != 8) std::abort();
        size_t have = 0;
        while (have < 8) {
            const long n = net::recvSome(s, b + have, 8 - have);
            if (n <= 0) std::abort();
            have += static_cast<size_t>(n);
        }
        const auto t1 = Clock::now();
        net::closeSocket(s);
        return t1 - t0;
    }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

gg_session* login(const plover::sim::LoginServer& server, uint32_t uin, const char* password) {
    gg_login_params p{};
    p.uin = uin;
    p.password = password;
    p.server_addr = net::kLoopback;
    p.server_port = server.port();
    p.image_size = 255;
    gg_session* s = gg_login(&p);
    if (!s) {
        std::fprintf(stderr, "login of %u failed (errno %d)\n", uin, errno);
        std::exit(1);
    }
    net::setReceiveTimeout(s->fd, 5000);
    return s;
}

// One login of alfa watching `contacts` accounts (beta, online, among them): the time to
// the notify reply.
Clock::duration goOnline(const plover::sim::LoginServer& server, int contacts) {
    std::vector<uint32_t> uins;
    std::string types;
    for (int i = 0; i < contacts; ++i) {
        uins.push_back(i == 0 ? kBeta : 50000 + static_cast<uint32_t>(i));
        types += static_cast<char>(GG_USER_NORMAL);
    }
    const auto t0 = Clock::now();
    gg_session* s = login(server, kAlfa, "alfa");
    if (gg_notify_ex(s, uins.data(), types.data(), contacts) != 0) std::abort();
    for (bool presence = contacts == 0; !presence;) {
        gg_event* e = gg_watch_fd(s);
        if (!e) {
            std::fprintf(stderr, "the connection ended (errno %d)\n", errno);
            std::exit(1);
        }
        if (e->type == GG_EVENT_NOTIFY_EXT) {
            if (e->event.notify_ext[0].uin != kBeta) std::abort();
            presence = true;
        }
        gg_event_free(e);
    }
    const auto t1 = Clock::now();
    gg_logoff(s);
    gg_free_session(s);
    return t1 - t0;
}

}  // namespace

int main() {
    if (net::startup() != 0) return 1;
    plover::sim::LoginServer server;
    plover::sim::ConnectedState state(server);
    if (!server.start()) return 1;
    server.addAccount(kAlfa, "alfa");
    server.addAccount(kBeta, "beta");
    gg_session* beta = login(server, kBeta, "beta");
    if (!state.waitOnline(kBeta, true, 5000)) return 1;
    Echo echo;

    const int sizes[] = {0, 400, 401, 1000, 10000};
    std::vector<double> baseline;
    std::vector<std::vector<double>> times(std::size(sizes));
    // Rounds interleave the sizes and the baseline, so a slow moment of the machine falls
    // on all of them alike.
    for (int round = 0; round < kRounds; ++round) {
        baseline.push_back(ms(echo.roundTrip()));
        for (size_t i = 0; i < std::size(sizes); ++i) {
            times[i].push_back(ms(goOnline(server, sizes[i])));
        }
    }
    const double base = median(baseline);
    const double none = median(times[0]);
    std::printf("loopback connect + round trip: %.3f ms (median of %d)\n", base, kRounds);
    std::printf("%10s %12s %14s %18s\n", "contacts", "online ms", "x round trip", "us per contact");
    bool ok = true;
    double perContact1000 = 0, perContact10000 = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const double t = median(times[i]);
        const double per = sizes[i] ? (t - none) * 1000.0 / sizes[i] : 0;
        if (sizes[i] == 1000) perContact1000 = per;
        if (sizes[i] == 10000) perContact10000 = per;
        std::printf("%10d %12.3f %14.1f %18.3f\n", sizes[i], t, t / base, per);
    }
    const double step = median(times[2]) - median(times[1]);
    std::printf("the 401st contact costs %.3f ms (a delayed acknowledgement would be ~40 ms)\n",
                step);
    if (step > 20.0) ok = false;
    if (perContact1000 > 0 && perContact10000 > 3.0 * perContact1000 + 1.0) ok = false;
    std::printf("cost per contact 1,000 -> 10,000: %.3f -> %.3f us: %s\n", perContact1000,
                perContact10000, ok ? "constant" : "NOT constant or stalled");
    gg_logoff(beta);
    gg_free_session(beta);
    server.stop();
    net::cleanup();
    return ok ? 0 : 1;
}
