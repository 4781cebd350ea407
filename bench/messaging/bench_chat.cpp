// Chat messages from one host to another over the simulated network on loopback: each host
// with its own plug-in copy, the sender's messages handed over as the host hands them
// (HM_SEND_MESSAGE), the receiver's delivered to its host (HM_MESSAGE_ADD). Runs of 1,000
// and 10,000 messages give the messages per second and the cost per message, which must
// not grow with the number of messages; the raw framing round trip of a frame of the same
// size over a loopback socket pair, measured in the same run, is the baseline.
//
// Other work on the machine only ever adds time, so each figure is the best of a few
// repetitions. The program fails (exit 1) when the cost per message at 10,000 is more than
// 1.5 times the cost at 1,000, or when a run does not complete within its bound.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "host/columns.h"
#include "platform/socket.h"
#include "plugin/module.h"
#include "protocol/protocol.h"
#include "session/connection.h"
#include "sim/host/sim_host.h"
#include "sim/network/connected.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"

namespace net = plover::net;
namespace sim = plover::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSender = 1001, kReceiver = 1002;
constexpr char kPassword[] = "haslo";
constexpr int kRepetitions = 3;

// A message as a user writes it: a few words, one of them bold (CP1250).
std::string body(int i) {
    return "Wiadomo\x9C\xE6 numer <b>" + std::to_string(i) + "</b>, do zobaczenia jutro";
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One host with its own plug-in copy, logged in.
struct Peer {
    std::unique_ptr<Module> module = std::make_unique<Module>();
    std::unique_ptr<sim::SimHost> host = std::make_unique<sim::SimHost>();
    size_t copy = 0;
    std::atomic<int> received{0};

    Peer(uint32_t uin, uint32_t other) {
        Module* m = module.get();
        copy = host->addInstance([m](HostMessage* message) { return m->handle(message); });
        host->addContact(std::to_string(other), NET_GG, "Kontakt");
        host->setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(uin));
        host->setConfigText(slotNumber(0, col::PASS), kPassword);
        host->setListener([this](const sim::LogEntry& e) {
            if (e.name == "HM_MESSAGE_ADD" && e.number("type") == ChatMessage::TYPE_CHAT &&
                e.number("flags") == ChatMessage::FLAG_RECEIVED) {
                received.fetch_add(1, std::memory_order_relaxed);
            }
        });
        host->start(copy);
        host->call(copy, HM_SET_STATUS, ST_ONLINE);
    }
    ~Peer() {
        host->setListener(nullptr);
        host.reset();  // HM_END: offline, threads joined
        module.reset();
    }
    bool connected() const {
        auto c = module->connection();
        return c && c->connected();
    }
};

// Waits (real time, pumping the host) until done() or the bound passes.
template <class Done>
bool waitUntil(sim::SimHost& host, Done done, double boundSeconds) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(boundSeconds));
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        host.pump();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Sends `count` messages from `from` to the other host and waits until all have reached
// it. The elapsed time, or a negative value when the run did not complete in time.
double run(Peer& from, Peer& to, int count) {
    const std::string recipient = std::to_string(kReceiver);
    const int before = to.received.load();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string text = body(i);
        ChatMessage m = sendRequest(ChatMessage::TYPE_CHAT, recipient.c_str(), text.c_str());
        if (from.host->call(from.copy, HM_SEND_MESSAGE, reinterpret_cast<HostParam>(&m)) != 2) {
            std::fprintf(stderr, "message %d was not sent\n", i);
            return -1;
        }
    }
    if (!waitUntil(
            *to.host, [&] { return to.received.load() - before >= count; }, 60)) {
        std::fprintf(stderr, "%d of %d messages arrived\n", to.received.load() - before, count);
        return -1;
    }
    return seconds(Clock::now() - start);
}

// The raw framing round trip: a frame of a message's size written with gg_send_packet and
// read with gg_recv_packet, echoed back the same way, over a loopback socket pair.
double rawRoundTrip(int count, size_t bodySize) {
    int pair[2];
    if (net::socketPair(pair) != 0) return -1;
    net::setNoDelay(pair[0]);
    net::setNoDelay(pair[1]);
    gg_session* near = gg_session_new();
    gg_session* far = gg_session_new();
    near->fd = pair[0];
    far->fd = pair[1];
    const std::string payload(bodySize, 'x');
    std::thread echo([&] {
        for (int i = 0; i < count; ++i) {
            char* frame = gg_recv_packet(far);
            if (!frame) return;
            gg_send_packet(far, GG_SEND_MSG80, frame + 8, bodySize, nullptr);
            std::free(frame);
        }
    });
    const auto start = Clock::now();
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        ok = gg_send_packet(near, GG_SEND_MSG80, payload.data(), payload.size(), nullptr) >= 0;
        char* frame = ok ? gg_recv_packet(near) : nullptr;
        ok = frame != nullptr;
        std::free(frame);
    }
    const double elapsed = seconds(Clock::now() - start);
    net::shutdownBoth(pair[0]);
    echo.join();
    gg_free_session(near);
    gg_free_session(far);
    return ok ? elapsed : -1;
}

}  // namespace

int main() {
    net::startup();
    gg_settings_reset();
    sim::LoginServer login;
    sim::ConnectedState state(login);
    sim::HubServer hub;
    if (!login.start() || !hub.start()) {
        std::fprintf(stderr, "cannot start the simulated network\n");
        return 1;
    }
    login.addAccount(kSender, kPassword);
    login.addAccount(kReceiver, kPassword);
    hub.setServer("127.0.0.1", login.port());
    gg_hub_host = "127.0.0.1";
    gg_hub_port = hub.port();

    int status = 0;
    {
        Peer receiver(kReceiver, kSender);
        Peer sender(kSender, kReceiver);
        if (!waitUntil(
                *sender.host, [&] { return sender.connected() && receiver.connected(); }, 10) ||
            !state.waitOnline(kSender, true, 10000) || !state.waitOnline(kReceiver, true, 10000)) {
            std::fprintf(stderr, "the hosts did not log in\n");
            return 1;
        }
        // The frame a message makes: head, HTML part, plain part and rich-text block.
        const size_t bodySize = 20 + 150 + body(0).size() + 15;

        double best1k = 1e9, best10k = 1e9, bestRaw = 1e9;
        if (run(sender, receiver, 200) < 0) status = 1;  // warm-up
        for (int r = 0; r < kRepetitions && status == 0; ++r) {
            const double raw = rawRoundTrip(10000, bodySize);
            const double t1k = run(sender, receiver, 1000);
            const double t10k = run(sender, receiver, 10000);
            if (raw < 0 || t1k < 0 || t10k < 0) {
                status = 1;
                break;
            }
            bestRaw = std::min(bestRaw, raw / 10000);
            best1k = std::min(best1k, t1k / 1000);
            best10k = std::min(best10k, t10k / 10000);
        }
        if (status == 0) {
            const double ratio = best10k / best1k;
            std::printf("raw framing round trip (%zu-byte frame, loopback): %.2f us\n", bodySize,
                        bestRaw * 1e6);
            std::printf(
                "  1000 messages host to host: %8.0f msg/s, %.2f us per message (%.1f x raw)\n",
                1 / best1k, best1k * 1e6, best1k / bestRaw);
            std::printf(
                " 10000 messages host to host: %8.0f msg/s, %.2f us per message (%.1f x raw)\n",
                1 / best10k, best10k * 1e6, best10k / bestRaw);
            std::printf("cost per message at 10000 / at 1000: %.2f (at most 1.5)\n", ratio);
            if (ratio > 1.5) {
                std::fprintf(stderr, "the cost per message grows with the number of messages\n");
                status = 1;
            }
        }
    }
    hub.stop();
    login.stop();
    gg_settings_reset();
    net::cleanup();
    return status;
}
