// A file sent end to end between two copies of the plug-in, each in its own simulated host,
// over the simulated network (a direct connection on loopback): from the `file` request
// queued with the sender's host to the history entries of both hosts, the received bytes
// compared with the sent ones. Measured against raw loopback copies of the same file in the
// same run (read from the file in 1 KiB or in 64 KiB blocks, each block written to the
// socket; the other side receives into 64 KiB and writes its file). Every mode runs
// kSamples times, the order of the modes reversed every other round; the files live in a
// memory file system (/dev/shm, or PLOVER_BENCH_DIR).
//
// Passes when the plug-in's median time reaches the target share of the raw 64 KiB copy's
// throughput (80% on Linux, 50% under wine), every copy arrived whole (a copy that did not
// ends the run), and (on Linux) the resident memory grows by less than 16 MiB while a
// transfer runs.
//   bench_transfer [MiB]   (default 1024 on Linux, 64 on Windows)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/columns.h"
#include "host/host.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/ui.h"
#include "plugin/module.h"
#include "protocol/protocol.h"
#include "session/connection.h"
#include "sim/host/sim_host.h"
#include "sim/network/connected.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"
#include "sim/network/transfer_control.h"
#include "transfer/settings.h"

namespace net = plover::net;
namespace fs = std::filesystem;
using namespace plover;

namespace {

#ifdef _WIN32
constexpr uint32_t kDefaultMiB = 64;
constexpr double kTarget = 0.5;
constexpr const char* kDefaultDir = "Z:\\dev\\shm";
#else
constexpr uint32_t kDefaultMiB = 1024;
constexpr double kTarget = 0.8;
constexpr const char* kDefaultDir = "/dev/shm";
#endif
constexpr int kSamples = 5;
constexpr int64_t kMemoryLimit = 16 << 20;
constexpr char kPassword[] = "haslo";
constexpr uint32_t kAla = 1001, kBob = 1002;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

fs::path utf8Path(const std::string& path) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

// Resident memory of this process in bytes (Linux; 0 elsewhere).
int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    }
    return 0;
}

// Samples the resident memory while a run lasts; the largest growth over its start.
class MemoryWatch {
  public:
    MemoryWatch() : start_(residentBytes()) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const int64_t now = residentBytes() - start_;
                if (now > peak_) peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    int64_t stop() {
        stop_ = true;
        thread_.join();
        return peak_;
    }

  private:
    const int64_t start_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> peak_{0};
    std::thread thread_;
};

bool sameFiles(const std::string& a, const std::string& b) {
    FILE* fa = platform::openFile(a, "rb");
    FILE* fb = platform::openFile(b, "rb");
    bool same = fa && fb;
    std::vector<char> x(1 << 20), y(1 << 20);
    while (same) {
        const size_t n = std::fread(x.data(), 1, x.size(), fa);
        if (std::fread(y.data(), 1, y.size(), fb) != n || std::memcmp(x.data(), y.data(), n) != 0) {
            same = false;
        }
        if (n == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

bool writePattern(const std::string& path, uint64_t size) {
    FILE* f = platform::openFile(path, "wb");
    if (!f) return false;
    std::vector<char> block(1 << 20);
    uint32_t x = 2463534242u;
    bool ok = true;
    for (uint64_t left = size; left && ok;) {
        for (char& c : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        ok = std::fwrite(block.data(), 1, n, f) == n;
        left -= n;
    }
    return std::fclose(f) == 0 && ok;
}

struct Sample {
    double seconds = 0;
    int64_t memoryGrowth = 0;
    bool whole = false;
};

// The raw copy: `block`-byte reads from the file, each written whole to the socket; the
// other side receives as much as there is (up to 64 KiB) and writes it to its file.
Sample rawCopy(const std::string& from, const std::string& to, size_t block) {
    Sample r;
    int pair[2];
    if (net::socketPair(pair) != 0) return r;
    const auto t0 = Clock::now();
    std::atomic<bool> sentAll{false};
    std::thread writer([&] {
        FILE* in = platform::openFile(from, "rb");
        std::vector<char> piece(block);
        size_t n;
        bool ok = in != nullptr;
        while (ok && (n = std::fread(piece.data(), 1, piece.size(), in)) > 0) {
            for (size_t sent = 0; ok && sent < n;) {
                const long m = net::sendSome(pair[0], piece.data() + sent, n - sent);
                ok = m > 0;
                if (ok) sent += static_cast<size_t>(m);
            }
        }
        if (in) std::fclose(in);
        sentAll = ok;
        net::shutdownSend(pair[0]);
    });
    FILE* out = platform::openFile(to, "wb");
    std::vector<char> buffer(1 << 16);
    long n;
    bool stored = out != nullptr;
    while ((n = net::recvSome(pair[1], buffer.data(), buffer.size())) > 0) {
        if (stored)
            stored = std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out) == size_t(n);
    }
    if (out) stored = std::fclose(out) == 0 && stored;
    writer.join();
    r.seconds = since(t0);
    net::closeSocket(pair[0]);
    net::closeSocket(pair[1]);
    r.whole = sentAll && stored && sameFiles(from, to);
    return r;
}

// One copy of the plug-in in its own simulated host.
struct Copy {
    std::unique_ptr<Module> module = std::make_unique<Module>();
    std::unique_ptr<sim::SimHost> host = std::make_unique<sim::SimHost>();
    size_t index = 0;

    size_t runningWorkers() {
        Connection* c = module->connection();
        return c ? c->runningWorkers() : 0;
    }
};

// Two copies logged into one simulated network, Ala reachable on loopback, Bob without an
// address: Bob connects to Ala.
class TwoCopies {
  public:
    bool start() {
        gg_settings_reset();
        gg_dcc8_settings_reset();
        gg_relay_host = "";
        gg_dcc8_listen_address = net::kLoopback;
        if (!login_.start() || !hub_.start()) return false;
        for (uint32_t uin : {kAla, kBob}) login_.addAccount(uin, kPassword);
        hub_.setServer("127.0.0.1", login_.port());
        gg_hub_host = "127.0.0.1";
        gg_hub_port = hub_.port();
        platform::setUi(&ui_);
        for (uint32_t me : {kAla, kBob}) {
            auto copy = std::make_unique<Copy>();
            Module* module = copy->module.get();
            copy->index =
                copy->host->addInstance([module](HostMessage* m) { return module->handle(m); });
            const uint32_t other = me == kAla ? kBob : kAla;
            const char* name = other == kAla ? "Ala" : "Bob";
            const int32_t row = copy->host->addContact(std::to_string(other), NET_GG, name);
            copy->host->setContactText(row, contactcol::DISPLAY, name);
            copy->host->setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(me));
            copy->host->setConfigText(slotNumber(0, col::PASS), kPassword);
            copy->host->start(copy->index);
            copy->host->setConfigInt(slotNumber(0, col::FILES_ON), 1);
            copy->host->setConfigText(slotNumber(0, col::DCC_IP), me == kAla ? "127.0.0.1" : "");
            copy->host->setConfigInt(slotNumber(0, col::DCC_START_PORT), freePort());
            copies_.push_back(std::move(copy));
        }
        // One login at a time: logins read the library-wide proxy settings.
        for (auto& c : copies_) {
            c->host->call(c->index, HM_SET_STATUS, ST_ONLINE);
            if (!eventually([&] {
                    return c->module->connection() && c->module->connection()->connected();
                })) {
                return false;
            }
        }
        for (uint32_t uin : {kAla, kBob}) {
            if (!state_.waitOnline(uin, true, 5000)) return false;
        }
        return true;
    }
    void stop() {
        for (auto& c : copies_) {
            c->host.reset();
            c->module.reset();
        }
        copies_.clear();
        platform::setUi(nullptr);
        hub_.stop();
        login_.stop();
        gg_dcc8_settings_reset();
        gg_settings_reset();
    }

    // Ala sends `from`; Bob says yes and saves it as `to`. The time from the request to
    // both history entries.
    Sample send(const std::string& from, const std::string& to, uint64_t size) {
        Sample r;
        Copy& ala = *copies_[0];
        Copy& bob = *copies_[1];
        const size_t alaBefore = ala.host->history().size();
        const size_t bobBefore = bob.host->history().size();
        bob.host->queueQuestionAnswer(true);
        ui_.queueAnswer(to);
        const std::string uid = std::to_string(kBob);
        const std::string body = toHost(from);
        MemoryWatch memory;
        const auto t0 = Clock::now();
        ala.host->submit(ala.index, sendRequest(ChatMessage::TYPE_FILE, uid.c_str(), body.c_str()));
        // A bound against a hang only.
        const bool ended = eventually(
            [&] {
                return ala.host->history().size() > alaBefore &&
                       bob.host->history().size() > bobBefore;
            },
            static_cast<int>(60000 + size / 65536));
        r.seconds = since(t0);
        r.memoryGrowth = memory.stop();
        // The next transfer starts once both threads have let their records go.
        const bool idle =
            eventually([&] { return ala.runningWorkers() + bob.runningWorkers() == 0; });
        r.whole = ended && idle && sameFiles(from, to);
        if (!ended) std::fprintf(stderr, "the transfer did not end\n");
        return r;
    }

  private:
    static uint16_t freePort() {
        const int s = net::tcpSocket();
        uint16_t port = 0;
        net::bindTo(s, net::kLoopback, 0);
        net::localEndpoint(s, nullptr, &port);
        net::closeSocket(s);
        return port;
    }
    // Pumps both hosts until done() holds; false after the timeout.
    bool eventually(const std::function<bool()>& done, int timeoutMs = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (auto& c : copies_) c->host->pump();
            if (done()) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    sim::LoginServer login_;
    sim::ConnectedState state_{login_};
    sim::TransferControl control_{login_};
    sim::HubServer hub_;
    platform::HeadlessUi ui_;
    std::vector<std::unique_ptr<Copy>> copies_;
};

struct Figures {
    double min = 0, median = 0, max = 0;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

void printMode(const char* name, const std::vector<double>& seconds, double mib) {
    const Figures f = figures(seconds);
    std::printf("%-34s min %.3f s  median %.3f s  max %.3f s  (median %.0f MiB/s)\n", name, f.min,
                f.median, f.max, mib / f.median);
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t mibs = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : kDefaultMiB;
    if (mibs == 0 || mibs > 4095) {
        std::fprintf(stderr, "usage: bench_transfer [MiB, 1 to 4095]\n");
        return 2;
    }
    const uint64_t size = static_cast<uint64_t>(mibs) << 20;
    const char* base = std::getenv("PLOVER_BENCH_DIR");
    std::string root = base && *base ? base : kDefaultDir;
    std::error_code error;
    if (!fs::is_directory(utf8Path(root), error)) {
        std::fprintf(stderr, "bench_transfer: %s is not a folder; the files are kept on disk\n",
                     root.c_str());
        root = fs::temp_directory_path().string();
    }
    const std::string dir =
        root + "/plover-bench-transfer-" + std::to_string(Clock::now().time_since_epoch().count());
    if (platform::makeDirectory(dir) != 0) {
        std::fprintf(stderr, "bench_transfer: cannot create %s\n", dir.c_str());
        return 1;
    }
    const std::string from = dir + "/sent.bin";
    const std::string to = dir + "/got.bin";
    if (net::startup() != 0 || !writePattern(from, size)) {
        std::fprintf(stderr, "bench_transfer: cannot write %s\n", from.c_str());
        platform::removeTree(dir);
        return 1;
    }
    TwoCopies copies;
    if (!copies.start()) {
        std::fprintf(stderr, "bench_transfer: the two copies did not log in\n");
        copies.stop();
        platform::removeTree(dir);
        return 1;
    }

    std::vector<double> plugin, raw1k, raw64k;
    int64_t memoryGrowth = 0;
    bool whole = true;
    const std::vector<std::function<void()>> modes = {
        [&] {
            const Sample s = copies.send(from, to, size);
            plugin.push_back(s.seconds);
            memoryGrowth = std::max(memoryGrowth, s.memoryGrowth);
            whole = whole && s.whole;
        },
        [&] {
            const Sample s = rawCopy(from, to, 1024);
            raw1k.push_back(s.seconds);
            whole = whole && s.whole;
        },
        [&] {
            const Sample s = rawCopy(from, to, 65536);
            raw64k.push_back(s.seconds);
            whole = whole && s.whole;
        },
    };
    // A copy that did not arrive whole ends the run.
    for (int round = 0; round < kSamples && whole; ++round) {
        for (size_t i = 0; i < modes.size() && whole; ++i) {
            modes[round % 2 ? modes.size() - 1 - i : i]();
            platform::removeFile(to);
        }
    }
    copies.stop();
    platform::removeTree(dir);
    if (!whole) {
        std::printf("bench_transfer: a copy did not arrive whole; no figures\n");
        return 1;
    }

    const double mib = static_cast<double>(mibs);
    std::printf("%u MiB, %d samples of each, files in %s, every copy arrived whole\n", mibs,
                kSamples, root.c_str());
    printMode("plug-in to plug-in, end to end:", plugin, mib);
    printMode("raw loopback copy, 1 KiB writes:", raw1k, mib);
    printMode("raw loopback copy, 64 KiB writes:", raw64k, mib);
    const double ratio = figures(raw64k).median / figures(plugin).median;
    const double ratio1k = figures(raw1k).median / figures(plugin).median;
    const bool fast = ratio >= kTarget;
    std::printf(
        "plug-in throughput: %.2f of the raw 64 KiB-write copy (at least %.2f: %s), %.2f of "
        "the raw 1 KiB-write copy\n",
        ratio, kTarget, fast ? "yes" : "NO", ratio1k);
#ifdef _WIN32
    const bool flat = true;
#else
    const bool flat = memoryGrowth < kMemoryLimit;
    std::printf("memory growth during a transfer: %.1f MiB (under 16 MiB: %s)\n",
                memoryGrowth / 1048576.0, flat ? "yes" : "NO");
#endif
    return fast && flat ? 0 : 1;
}
