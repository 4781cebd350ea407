// Going online on the simulated network: the time from the start of the login to the
// contacts' presence read (the server's notify reply; with no contacts, the empty list
// sent), at 0, 400, 401, 1,000 and 10,000 contacts, next to a fresh loopback connect and round trip
// measured in the same run. The 401st contact adds a second notify-list packet right behind the
// first: it must cost what a contact costs, not a delayed acknowledgement (40 ms). The cost per
// contact must stay the same from 1,000 to 10,000 contacts.
//
// Then the plug-in itself with the simulated host, at 1, 1,000, 10,000 and 50,000 contacts:
// the time from HM_SET_STATUS (online) through the hub and the login to the online
// contact's status in the host, after which the copy goes offline again. The cost per
// contact must stay flat: from 1,000 to 10,000 contacts and from 10,000 to 50,000 (the
// time added over the contacts added), the higher at most 1.3 times the lower. At 1,000
// the contacts' cost hides in the login's round trips, so the sizes are compared by the
// slope between them rather than by their share of one login.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/columns.h"
#include "platform/socket.h"
#include "plugin/module.h"
#include "protocol/protocol.h"
#include "session/connection.h"
#include "sim/host/sim_host.h"
#include "sim/network/connected.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"
#include "support/samples.h"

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

// One plug-in copy in a simulated host with `contacts` contacts of the network, beta first.
class PluginCopy {
  public:
    explicit PluginCopy(int contacts) {
        Module* m = &module_;
        copy_ = host_.addInstance([m](HostMessage* message) { return m->handle(message); });
        betaRow_ = host_.addContact(std::to_string(kBeta), NET_GG, "beta");
        for (int i = 1; i < contacts; ++i) host_.addContact(std::to_string(60000 + i));
        host_.setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(kAlfa));
        host_.setConfigText(slotNumber(0, col::PASS), "alfa");
        // The simulated host would log every message, 50,000 and more a login; a real
        // host keeps no such log, and the listener sees every entry.
        host_.setLogKept(false);
        host_.setListener([this](const plover::sim::LogEntry& e) {
            if (e.name == "HM_SET_CONTACT_STATUS" && e.number("row") == betaRow_ &&
                (e.number("status") & 0xFF) == ST_ONLINE) {
                betaOnline_.store(true);
            }
        });
        host_.start(copy_);
    }
    ~PluginCopy() { host_.setListener(nullptr); }

    // From online to beta's presence, in milliseconds (negative: not within the bound);
    // then offline again.
    double goOnline() {
        betaOnline_ = false;
        const auto t0 = Clock::now();
        host_.call(copy_, HM_SET_STATUS, ST_ONLINE);
        const bool arrived = until([&] { return betaOnline_.load(); });
        const double elapsed = ms(Clock::now() - t0);
        host_.call(copy_, HM_SET_STATUS, ST_OFFLINE);
        const bool offline = until([&] {
            auto c = module_.connection();
            return !c || !c->connected();
        });
        return arrived && offline ? elapsed : -1;
    }

  private:
    template <class Done>
    bool until(Done done) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            host_.pump();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }

    Module module_;
    plover::sim::SimHost host_;
    size_t copy_ = 0;
    int32_t betaRow_ = -1;
    std::atomic<bool> betaOnline_{false};
};

// The plug-in's login at 1, 1,000, 10,000 and 50,000 contacts.
bool pluginLogins(const plover::sim::LoginServer& server, plover::sim::ConnectedState& state) {
    plover::sim::HubServer hub;
    if (!hub.start()) return false;
    hub.setServer("127.0.0.1", server.port());
    gg_hub_host = "127.0.0.1";
    gg_hub_port = hub.port();
    const int sizes[] = {1, 1000, 10000, 50000};
    std::vector<std::unique_ptr<PluginCopy>> copies;
    for (int n : sizes) copies.push_back(std::make_unique<PluginCopy>(n));
    bench::Samples times[std::size(sizes)];
    bench::Samples perContact[std::size(sizes)];
    bench::Samples spread;
    constexpr int kPluginRounds = 25;
    bool ok = true;
    for (int round = 0; round < kPluginRounds && ok; ++round) {
        double t[std::size(sizes)];
        for (size_t i = 0; i < std::size(sizes) && ok; ++i) {
            // The order turns round by round, so that no size always comes first.
            const size_t k = (i + static_cast<size_t>(round)) % std::size(sizes);
            t[k] = copies[k]->goOnline();
            if (t[k] < 0) {
                std::fprintf(stderr, "the plug-in's login at %d contacts did not end in time\n",
                             sizes[k]);
                ok = false;
            }
        }
        if (!ok) break;
        for (size_t k = 0; k < std::size(sizes); ++k) times[k].add(t[k]);
        // The cost of a contact from one size to the next: the slope between the sizes.
        double lowest = 1e300, highest = 0;
        for (size_t k = 2; k < std::size(sizes); ++k) {
            const double per = (t[k] - t[k - 1]) * 1000.0 / (sizes[k] - sizes[k - 1]);
            perContact[k].add(per);
            lowest = std::min(lowest, per);
            highest = std::max(highest, per);
        }
        spread.add(lowest > 0 ? highest / lowest : 1e9);
    }
    copies.clear();
    hub.stop();
    (void)state;
    if (!ok) return false;
    std::printf("the plug-in with the simulated host, online to the contact's presence:\n");
    for (size_t k = 0; k < std::size(sizes); ++k) {
        bench::print(std::to_string(sizes[k]) + " contacts", times[k]);
    }
    for (size_t k = 2; k < std::size(sizes); ++k) {
        bench::print(
            "per contact, " + std::to_string(sizes[k - 1]) + " to " + std::to_string(sizes[k]),
            perContact[k], "us");
    }
    // The slopes between the sizes' fastest logins: other work on the machine only ever
    // adds time, and one login's noise (milliseconds on a busy machine) is larger than
    // what 9,000 contacts add to it, so single pairs of samples do not compare.
    const double a = (times[2].min() - times[1].min()) * 1000.0 / (sizes[2] - sizes[1]);
    const double b = (times[3].min() - times[2].min()) * 1000.0 / (sizes[3] - sizes[2]);
    std::printf("  %-44s %10.3f and %.3f us\n", "per contact, by the fastest logins", a, b);
    bench::Samples ofFastest;
    ofFastest.add(std::max(a, b) / std::max(std::min(a, b), 1e-9));
    bench::inform("per contact, higher / lower, by sample", spread);
    return bench::check("per contact, higher / lower, fastest logins", ofFastest, 1.3);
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
    std::printf("the protocol client, login to the contacts' presence:\n");
    bench::Samples roundTrips;
    for (double v : baseline) roundTrips.add(v);
    bench::print("loopback connect + round trip", roundTrips);
    for (size_t i = 0; i < std::size(sizes); ++i) {
        bench::Samples t;
        for (double v : times[i]) t.add(v);
        bench::print(std::to_string(sizes[i]) + " contacts", t);
        bench::inform(std::to_string(sizes[i]) + " contacts / round trip",
                      bench::ratios(t, roundTrips));
    }
    std::printf("%10s %12s %14s %18s (medians)\n", "contacts", "online ms", "x round trip",
                "us per contact");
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
    ok &= pluginLogins(server, state);
    gg_logoff(beta);
    gg_free_session(beta);
    server.stop();
    gg_settings_reset();
    net::cleanup();
    return bench::verdict(ok);
}
