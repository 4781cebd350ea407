// Chat messages from one host to another over the simulated network on loopback: each host
// with its own plug-in copy, the sender's messages handed over as the host hands them
// (HM_SEND_MESSAGE), the receiver's delivered to its host (HM_MESSAGE_ADD). Each is set
// against the bare framing doing the same in the same run, sample by sample: frames of a
// message's size sent with gg_send_packet, passed on by a relay thread (the server's part)
// and read with gg_recv_frame at the far end.
//   pipelined: 1,000 and 10,000 messages sent back to back, timed until the last arrived,
//              against as many frames through the relay; the cost per message must not
//              grow with the number of messages (10,000 at most 1.5 times 1,000).
//   one by one: a message sent and waited for before the next, against a frame sent and
//              waited for at the far end of the relay.
// Fails (exit 1) when the cost per message grows, when a run does not complete within its
// bound, or when a message costs more than 8 times the bare framing's frame pipelined, or
// 4 times one by one (what the host, the plug-in's threads and the simulated server add).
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
#include "support/samples.h"

namespace net = plover::net;
namespace sim = plover::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSender = 1001, kReceiver = 1002;
constexpr char kPassword[] = "haslo";
constexpr int kRepetitions = 7;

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

// The bare framing on three sessions: near -> relay -> far, over two loopback pairs.
class Relay {
  public:
    explicit Relay(size_t bodySize) : payload_(bodySize, 'x') {
        int a[2], b[2];
        if (net::socketPair(a) != 0 || net::socketPair(b) != 0) std::abort();
        for (int fd : {a[0], a[1], b[0], b[1]}) net::setNoDelay(fd);
        near_ = gg_session_new();
        relayIn_ = gg_session_new();
        relayOut_ = gg_session_new();
        far_ = gg_session_new();
        near_->fd = a[0];
        relayIn_->fd = a[1];
        relayOut_->fd = b[0];
        far_->fd = b[1];
        thread_ = std::thread([this] {
            for (;;) {
                const char* frame = gg_recv_frame(relayIn_);
                if (!frame) return;
                if (gg_send_packet(relayOut_, GG_SEND_MSG80, frame + 8,
                                   static_cast<size_t>(gg_get32(frame + 4)), nullptr) < 0)
                    return;
            }
        });
    }
    ~Relay() {
        net::shutdownBoth(near_->fd);
        thread_.join();
        for (gg_session* s : {near_, relayIn_, relayOut_, far_}) gg_free_session(s);
    }
    // `count` frames sent back to back, the elapsed time until the last arrived.
    double pipelined(int count) {
        std::thread sender([&] {
            for (int i = 0; i < count; ++i) {
                if (gg_send_packet(near_, GG_SEND_MSG80, payload_.data(), payload_.size(),
                                   nullptr) < 0)
                    return;
            }
        });
        const auto start = Clock::now();
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) ok = gg_recv_frame(far_) != nullptr;
        const double elapsed = seconds(Clock::now() - start);
        sender.join();
        return ok ? elapsed : -1;
    }
    // `count` frames, each waited for at the far end before the next is sent.
    double oneByOne(int count) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            if (gg_send_packet(near_, GG_SEND_MSG80, payload_.data(), payload_.size(), nullptr) <
                    0 ||
                !gg_recv_frame(far_))
                return -1;
        }
        return seconds(Clock::now() - start);
    }

  private:
    std::string payload_;
    gg_session *near_, *relayIn_, *relayOut_, *far_;
    std::thread thread_;
};

// `count` messages, each waited for before the next is sent. The elapsed time, or a
// negative value when one did not arrive in time.
double runOneByOne(Peer& from, Peer& to, int count) {
    const std::string recipient = std::to_string(kReceiver);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int before = to.received.load();
        const std::string text = body(i);
        ChatMessage m = sendRequest(ChatMessage::TYPE_CHAT, recipient.c_str(), text.c_str());
        if (from.host->call(from.copy, HM_SEND_MESSAGE, reinterpret_cast<HostParam>(&m)) != 2)
            return -1;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (to.received.load() == before) {
            if (Clock::now() >= deadline) return -1;
            to.host->pump();
            std::this_thread::yield();
        }
    }
    return seconds(Clock::now() - start);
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

        bench::Samples raw, t1k, t10k, rawOne, one;
        Relay relay(bodySize);
        if (run(sender, receiver, 200) < 0) status = 1;  // warm-up
        for (int r = 0; r < kRepetitions && status == 0; ++r) {
            const double rawRun = relay.pipelined(10000);
            const double run1k = run(sender, receiver, 1000);
            const double run10k = run(sender, receiver, 10000);
            const double rawOneRun = relay.oneByOne(300);
            const double oneRun = runOneByOne(sender, receiver, 300);
            if (rawRun < 0 || run1k < 0 || run10k < 0 || rawOneRun < 0 || oneRun < 0) {
                std::fprintf(stderr, "a run did not complete\n");
                status = 1;
                break;
            }
            raw.add(rawRun / 10000 * 1e6);
            t1k.add(run1k / 1000 * 1e6);
            t10k.add(run10k / 10000 * 1e6);
            rawOne.add(rawOneRun / 300 * 1e6);
            one.add(oneRun / 300 * 1e6);
        }
        if (status == 0) {
            bool ok = true;
            std::printf("chat messages host to host, %zu-byte frames, us per message:\n", bodySize);
            bench::print("pipelined, bare framing through a relay", raw, "us");
            bench::print("pipelined, 1000 messages", t1k, "us");
            bench::print("pipelined, 10000 messages", t10k, "us");
            bench::print("one by one, bare framing through a relay", rawOne, "us");
            bench::print("one by one, messages", one, "us");
            ok &= bench::check("10000 / 1000 per message", bench::ratios(t10k, t1k), 1.5);
            ok &= bench::check("pipelined: message / bare frame", bench::ratios(t10k, raw), 8);
            ok &= bench::check("one by one: message / bare frame", bench::ratios(one, rawOne), 4);
            status = bench::verdict(ok);
        }
    }
    hub.stop();
    login.stop();
    gg_settings_reset();
    net::cleanup();
    return status;
}
