// One plug-in copy with its real session code in a simulated host, logging in to a
// simulated network (hub, login server and its connected state) on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/columns.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "plugin/module.h"
#include "protocol/protocol.h"
#include "session/connection.h"
#include "session/feature.h"
#include "session/session_state.h"
#include "sim/host/sim_host.h"
#include "sim/network/connected.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"
#include "support/net_support.h"

namespace plover::test {

using sim::LogEntry;

inline constexpr uint32_t kUin = 1001;
inline constexpr uint32_t kPeer = 2002;
inline constexpr char kPassword[] = "tajne has\xB3o";  // CP1250 bytes

// Polls `done` in real time (the installed clock may be a fake one), pumping the host.
inline bool eventually(sim::SimHost& host, const std::function<bool()>& done,
                       int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        host.pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A clock that moves only when the test moves it, and tells which deadlines threads are
// waiting for. Waiters look again every millisecond of real time.
class SteppedClock : public platform::Clock {
  public:
    int64_t nowSeconds() override { return 1700000000 + monotonicMs() / 1000; }
    int64_t monotonicMs() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   int64_t deadlineMs) override {
        {
            std::lock_guard guard(mutex_);
            if (autoAdvance_) {
                if (now_ < deadlineMs) now_ = deadlineMs;
                return;
            }
            waiting_.insert(deadlineMs);
        }
        changed_.notify_all();
        cv.wait_for(lock, std::chrono::milliseconds(1));
        std::lock_guard guard(mutex_);
        waiting_.erase(waiting_.find(deadlineMs));
    }

    // The earliest deadline after now that a thread waits for, waiting up to timeoutMs of
    // real time for one to appear.
    std::optional<int64_t> nextDeadline(int timeoutMs = 5000) {
        std::unique_lock lock(mutex_);
        const bool found = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return waiting_.upper_bound(now_) != waiting_.end();
        });
        if (!found) return std::nullopt;
        return *waiting_.upper_bound(now_);
    }
    void advanceTo(int64_t ms) {
        std::lock_guard lock(mutex_);
        now_ = ms;
    }
    // From now on every wait jumps to its deadline (for the end of a test).
    void runFree() {
        std::lock_guard lock(mutex_);
        autoAdvance_ = true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t now_ = 0;
    std::multiset<int64_t> waiting_;
    bool autoAdvance_ = false;
};

// A hub that holds every query until the test opens it, then names the login server.
class GatedHub {
  public:
    bool start(uint16_t serverPort) {
        serverPort_ = serverPort;
        return server_.start([this](sim::Connection& c) {
            std::string request;
            if (!c.recvUntil("\r\n\r\n", 8192, &request)) return;
            {
                std::unique_lock lock(mutex_);
                ++queries_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return open_; });
            }
            const std::string address = "127.0.0.1:" + std::to_string(serverPort_);
            c.send("HTTP/1.0 200 OK\r\n\r\n0 0 " + address + " 127.0.0.1\r\n");
        });
    }
    uint16_t port() const { return server_.port(); }
    // Waits (real time) until a query is being held.
    bool waitQuery(int timeoutMs = 5000) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return queries_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void stop() {
        open();
        server_.stop();
    }
    ~GatedHub() { stop(); }

  private:
    sim::TcpServer server_;
    uint16_t serverPort_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int queries_ = 0;
    bool open_ = false;
};

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        net_ = std::make_unique<sim::ConnectedState>(login_);
        ASSERT_TRUE(login_.start());
        ASSERT_TRUE(hub_.start());
        login_.addAccount(kUin, kPassword);
        login_.addAccount(kPeer, kPassword);
        hub_.setServer("127.0.0.1", login_.port());
        gg_hub_host = "127.0.0.1";
        gg_hub_port = hub_.port();
        gg_https_port = closedPort();

        host_ = std::make_unique<sim::SimHost>();
        module_ = std::make_unique<Module>([this](CopyContext& copy) {
            FeatureList features = composeFeatures(copy);
            features.insert(features.end(), extraFeatures_.begin(), extraFeatures_.end());
            return features;
        });
        Module* module = module_.get();
        copy_ = host_->addInstance([module](HostMessage* m) { return module->handle(m); });
        setConfig(col::LOGIN, static_cast<int32_t>(kUin));
        host_->setConfigText(column(col::PASS), kPassword);
    }

    void TearDown() override {
        host_.reset();  // HM_END: offline, both threads waited for
        module_.reset();
        hub_.stop();
        login_.stop();
        net_.reset();
        gg_settings_reset();
    }

    // This copy's column n (slot 0).
    static uint32_t column(uint32_t n) { return slotNumber(0, n); }
    void setConfig(uint32_t n, int32_t value) { host_->setConfigInt(column(n), value); }
    void setConfigText(uint32_t n, const std::string& cp1250) {
        host_->setConfigText(column(n), cp1250);
    }

    void start() { host_->start(copy_); }
    SessionState& state() { return *module_->state(); }
    Connection& connection() { return *module_->connection(); }
    HostResult call(uint32_t id, HostParam p1 = 0, HostParam p2 = 0) {
        return host_->call(copy_, id, p1, p2);
    }
    // HM_SET_STATUS with a CP1250 description (or none).
    void setStatus(uint32_t code, const char* description = nullptr) {
        call(HM_SET_STATUS, code, reinterpret_cast<HostParam>(description));
    }

    bool waitConnected(bool connected = true, int timeoutMs = 5000) {
        return eventually(
            *host_, [&] { return connection().connected() == connected; }, timeoutMs);
    }
    // Logs in with ST_ONLINE and waits until the account is online on the server too.
    void logIn() {
        setStatus(ST_ONLINE);
        ASSERT_TRUE(waitConnected());
        ASSERT_TRUE(net_->waitOnline(kUin, true, 5000));
    }
    // Both threads have ended (they clear their slots as their last step).
    bool waitThreadsEnded(int timeoutMs = 5000) {
        return eventually(
            *host_,
            [&] {
                return !connection().sessionThread.running() && !connection().pingThread.running();
            },
            timeoutMs);
    }

    // Host messages the plug-in sent, by name, from log position `from` on.
    std::vector<LogEntry> sent(const std::string& name, size_t from = 0) const {
        std::vector<LogEntry> out;
        for (const LogEntry& e : host_->logFrom(from)) {
            if (e.direction == LogEntry::Direction::ToHost && e.name == name) out.push_back(e);
        }
        return out;
    }
    std::vector<LogEntry> sentToHost(size_t from = 0) const {
        std::vector<LogEntry> out;
        for (const LogEntry& e : host_->logFrom(from)) {
            if (e.direction == LogEntry::Direction::ToHost) out.push_back(e);
        }
        return out;
    }
    // Frames of one type the server received.
    std::vector<sim::Frame> frames(uint32_t type) const {
        std::vector<sim::Frame> out;
        for (const sim::Frame& f : login_.frames()) {
            if (f.type == type) out.push_back(f);
        }
        return out;
    }
    bool waitFrames(uint32_t type, size_t count, int timeoutMs = 5000) {
        return eventually(
            *host_, [&] { return frames(type).size() >= count; }, timeoutMs);
    }

    // Managers a test adds after the copy's own (set before SessionTest::SetUp).
    FeatureList extraFeatures_;
    sim::LoginServer login_;
    std::unique_ptr<sim::ConnectedState> net_;
    sim::HubServer hub_;
    std::unique_ptr<Module> module_;
    std::unique_ptr<sim::SimHost> host_;
    size_t copy_ = 0;
};

// The status word and description of a GG_NEW_STATUS80 body.
struct StatusFrame {
    uint32_t status = 0;
    uint32_t flags = 0;
    std::string description;
    size_t bodySize = 0;
};
inline StatusFrame parseStatusFrame(const sim::Frame& f) {
    StatusFrame s;
    s.bodySize = f.body.size();
    if (f.body.size() < 12) return s;
    s.status = sim::get32(f.body, 0);
    s.flags = sim::get32(f.body, 4);
    const uint32_t n = sim::get32(f.body, 8);
    s.description = f.body.substr(12, n);
    return s;
}

}  // namespace plover::test
