// Two accounts logged into the simulated network with its transfer control, relay server
// and relay proxy, driven from the test's thread; the transfer threads are the test's own
// and are joined before the sessions go away.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/socket.h"
#include "protocol/protocol.h"
#include "sim/network/connected.h"
#include "sim/network/login_server.h"
#include "sim/network/relay.h"
#include "sim/network/transfer_control.h"
#include "transfer/dcc8.h"
#include "transfer/settings.h"

namespace plover::test {

namespace net = plover::net;

// Every protocol debug line, formatted.
class DebugLines {
  public:
    // The handler is a plain function pointer without user data, so the lines live in
    // function-local statics shared by the whole process. Clearing them here keeps one test from
    // matching lines left by an earlier one.
    DebugLines() {
        std::lock_guard lock(mutex());
        lines().clear();
        gg_debug_handler_session = &DebugLines::handler;
    }
    ~DebugLines() { gg_debug_handler_session = nullptr; }
    // Returns a copy taken under the lock, so callers can walk it while transfer threads go on
    // logging.
    static std::vector<std::string> all() {
        std::lock_guard lock(mutex());
        return lines();
    }
    // Compares whole lines: `line` must be the formatted text exactly, including a trailing
    // newline if the format has one.
    static size_t count(const std::string& line) {
        size_t n = 0;
        for (const std::string& l : all()) n += l == line;
        return n;
    }
    static bool has(const std::string& line) { return count(line) > 0; }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    // May run on any thread that logs. Formatting into the local buffer needs no lock; text beyond
    // 511 characters is cut off.
    static void handler(gg_session*, int, const char* format, va_list ap) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, ap);
        std::lock_guard lock(mutex());
        lines().push_back(text);
    }
};

// Transfer threads started for records, joined by the test.
class TestThreads {
  public:
    ~TestThreads() { join(); }
    // The returned function captures `this`, so this object must outlive every record that holds
    // it. The lock is held while the thread is added; a transfer that ends at once waits for it
    // before storing its result.
    std::function<bool(gg_dcc8*, int (*)(gg_dcc8*))> starter() {
        return [this](gg_dcc8* rec, int (*run)(gg_dcc8*)) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, rec, run] {
                const int r = run(rec);
                std::lock_guard inner(mutex_);
                results_.push_back(r);
            });
            return true;
        };
    }
    // Takes the threads out under the lock but joins them without it: each thread needs the same
    // mutex to store its result, so joining with it held would deadlock. A second call finds an
    // empty list and does nothing.
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }
    std::vector<int> results() {
        std::lock_guard lock(mutex_);
        return results_;
    }
    size_t started() {
        std::lock_guard lock(mutex_);
        return threads_.size() + results_.size();
    }

  private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::vector<int> results_;
};

// Binding to port 0 makes the system choose a port; the number has to be read back before the
// socket is closed.
inline uint16_t freePort() {
    const int s = net::tcpSocket();
    uint16_t port = 0;
    net::bindTo(s, net::kLoopback, 0);
    net::localEndpoint(s, nullptr, &port);
    net::closeSocket(s);
    return port;
}

// Files by their UTF-8 names (on Windows through the wide-character calls).
inline std::filesystem::path utf8Path(const std::string& path) {
    // A char8_t string is taken as UTF-8 on every platform, whereas a plain char string on Windows
    // would go through the current code page.
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

// Opens at the end so that tellg() gives the size for a single read. A file that can't be opened
// gives an empty string, the same as an empty file.
inline std::string readFile(const std::string& path) {
    std::ifstream in(utf8Path(path), std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string out(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

// A failed ASSERT returns from this function only; the caller carries on with the test marked as
// failed.
inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(utf8Path(path), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

// Repeatable pseudo-random bytes from a 32-bit xorshift: the low byte of each state is kept. The
// first state is 0x2B1F4D63, so the first byte is 0x63. The seed must not be zero, or every byte
// would be zero. A shorter pattern is a prefix of a longer one.
inline std::string patternBytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

constexpr uint32_t kSender = 2001, kReceiver = 2002;

// A test calls loginBoth() first, then startRelay() if it wants the relay, then
// transferAndCompare() or its own mix of acceptOffers(), offer() and drive(). Session events are
// handled only inside drive(), on the test's thread.
class TransferNet : public ::testing::Test {
  protected:
    using EventHandler = std::function<void(gg_session*, gg_event*)>;

    void SetUp() override {
        // These settings are globals that outlive a test, so they are reset both here and in
        // TearDown().
        gg_settings_reset();
        gg_dcc8_settings_reset();
        gg_relay_host = "";
        gg_dcc8_listen_address = net::kLoopback;
        ASSERT_TRUE(server_.start());
        server_.addAccount(kSender, "s");
        server_.addAccount(kReceiver, "r");
        dir_ = platform::makeTempDirectory("plover-dcc8");
        ASSERT_FALSE(dir_.empty());
    }
    // Also runs when an ASSERT in SetUp() or the login failed, hence the null checks on the
    // sessions.
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& l : DebugLines::all()) std::fprintf(stderr, "  debug: %s", l.c_str());
        }
        // Transfers end before their sessions go away.
        for (gg_session* s : {sender_, receiver_}) {
            if (s) gg_dcc8_cancel_current(s);
        }
        // Cancelling comes first so that this join can end; records and sessions are freed only
        // after it, when no transfer thread can still use them.
        threads_.join();
        for (gg_session* s : {sender_, receiver_}) {
            if (!s) continue;
            if (gg_dcc8* rec = s->dcc8) gg_dcc8_free(rec);
            gg_logoff(s);
            gg_free_session(s);
        }
        relay_.stop();
        proxy_.stop();
        server_.stop();
        gg_dcc8_settings_reset();
        gg_settings_reset();
        platform::removeTree(dir_);
    }

    // Returns null if the login fails. If the account is not seen online within 5 seconds, the
    // test is marked failed but the session is still returned.
    gg_session* login(uint32_t uin, const char* password) {
        gg_login_params p{};
        p.uin = uin;
        p.password = password;
        p.server_addr = net::kLoopback;
        p.server_port = server_.port();
        gg_session* s = gg_login(&p);
        EXPECT_TRUE(s) << "login of " << uin << " failed";
        if (s) {
            s->dcc8_handler = &gg_dcc8_handle_packet;
            EXPECT_TRUE(state_.waitOnline(uin, true, 5000));
        }
        return s;
    }
    void loginBoth() {
        sender_ = login(kSender, "s");
        receiver_ = login(kReceiver, "r");
        ASSERT_TRUE(sender_ && receiver_);
    }
    // The relay service: a relay server naming the relay proxy.
    void startRelay() {
        ASSERT_TRUE(relay_.start());
        ASSERT_TRUE(proxy_.start());
        relay_.setEntries({{net::kLoopback, proxy_.port(), 7}});
        // Static, so the pointer from c_str() stays valid after this function returns.
        static std::string host = "127.0.0.1";
        gg_relay_host = host.c_str();
        gg_relay_port = relay_.port();
        gg_relay_proxy_port = proxy_.port();
    }

    // Steps both sessions until done() holds; false after the timeout.
    bool drive(const std::function<bool()>& done, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            for (gg_session* s : {sender_, receiver_}) {
                // Waits at most 5 ms for each session, so one quiet side does not starve the
                // other. A session with held input is stepped without waiting for its socket.
                if (!s || (!gg_recv_held(s) && net::waitReadable(s->fd, 5) <= 0)) continue;
                gg_event* e = gg_watch_fd(s);
                if (!e) return false;
                events_.push_back({s, e->type});
                if (onEvent_) onEvent_(s, e);
                // The owner's part once it has handled an acceptance.
                if (e->type == GG_EVENT_DCC7_ACCEPT) gg_dcc8_accepted(e->event.dcc7_accept);
                // The event is freed here, so onEvent_ must not keep `e`.
                gg_event_free(e);
            }
        }
        return true;
    }
    bool sawEvent(gg_session* s, gg_event_t type) const {
        for (const auto& [who, t] : events_) {
            if (who == s && t == type) return true;
        }
        return false;
    }

    // Offers `bytes` from sender to receiver; the receiver accepts into `dir_/got`.
    void offer(const std::string& bytes) {
        sentPath_ = dir_ + "/sent.bin";
        gotPath_ = dir_ + "/got.bin";
        writeFile(sentPath_, bytes);
        ASSERT_EQ(gg_dcc8_send_file(sender_, sentPath_.c_str(), "plik.bin", kReceiver), 0);
        gg_dcc8* rec = sender_->dcc8;
        // The hooks are set after the record exists but before negotiation begins, so a transfer
        // can't start without them. senderCallback_ is read here and must be set before offer().
        rec->start_thread = threads_.starter();
        rec->callback = senderCallback_;
        rec->on_connected = [this](gg_dcc8*, int kind, uint32_t, uint16_t) { kinds_[0] = kind; };
        ASSERT_TRUE(gg_dcc8_start_negotiation(rec));
    }
    // The receiver's answer to an offer: accept into gotPath_.
    void acceptOffers() {
        // gotPath_ and receiverCallback_ are read when the offer arrives, not now, so this can be
        // called before offer() sets the path. It replaces any earlier onEvent_.
        onEvent_ = [this](gg_session* s, gg_event* e) {
            if (s != receiver_ || e->type != GG_EVENT_DCC7_NEW) return;
            gg_dcc8* rec = e->event.dcc7_new;
            rec->file = std::fopen(gotPath_.c_str(), "wb");
            rec->start_thread = threads_.starter();
            rec->callback = receiverCallback_;
            rec->on_connected = [this](gg_dcc8*, int kind, uint32_t, uint16_t) {
                kinds_[1] = kind;
            };
            rec->started = true;
            gg_dcc8_accept(rec);
            gg_dcc8_start_negotiation(rec);
        };
    }
    // Sends `bytes` the whole way and checks they arrived unchanged.
    void transferAndCompare(const std::string& bytes) {
        acceptOffers();
        offer(bytes);
        // A bound against a hang, not a speed check: under wine on a loaded machine 64 MiB
        // in 1 KiB writes has taken over 30 s (about 9 s alone); ctest ends a case at 120 s.
        ASSERT_TRUE(drive([&] { return threads_.results().size() == 2; }, 100000))
            << "threads finished: " << threads_.results().size();
        // A result is stored just before its thread ends, so two results don't yet mean that both
        // threads have finished.
        threads_.join();
        EXPECT_EQ(threads_.results(), (std::vector<int>{0, 0}));
        // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing megabytes of data.
        EXPECT_TRUE(readFile(gotPath_) == bytes) << "received bytes differ";
        EXPECT_EQ(sender_->dcc8, nullptr);
        EXPECT_EQ(receiver_->dcc8, nullptr);
    }

    // Declaration order matters: members are destroyed in reverse, so the debug handler outlasts
    // the simulators, server_ outlasts the state_ and control_ built on it, and threads_ joins
    // before any of them goes.
    DebugLines debug_;
    sim::LoginServer server_;
    sim::ConnectedState state_{server_};
    sim::TransferControl control_{server_};
    sim::RelayServer relay_;
    sim::RelayProxy proxy_;
    TestThreads threads_;
    gg_session* sender_ = nullptr;
    gg_session* receiver_ = nullptr;
    std::vector<std::pair<gg_session*, gg_event_t>> events_;
    EventHandler onEvent_;
    // How each side's connection was made (0 accepted, 1 connected, 2 relay; -1 none).
    std::atomic<int> kinds_[2] = {-1, -1};
    gg_dcc8::Callback senderCallback_ = nullptr;
    gg_dcc8::Callback receiverCallback_ = nullptr;
    std::string dir_, sentPath_, gotPath_;
};

}  // namespace plover::test
