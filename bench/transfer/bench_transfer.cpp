// A 256 MiB file sent by the transfer threads directly over loopback and through the
// simulated relay proxy, against a plain loopback copy of the same file in 1 KiB writes
// (read from the file, written to a file on the other side) measured in the same run.
// Passes when each transfer reaches at least 50% of the plain copy's throughput and the
// process's resident memory grows by less than 16 MiB while it runs.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/socket.h"
#include "protocol/session.h"
#include "sim/network/relay.h"
#include "transfer/dcc8.h"
#include "transfer/packets.h"

namespace net = plover::net;

namespace {

constexpr uint32_t kSize = 256u << 20;
constexpr int64_t kMemoryLimit = 16 << 20;

// Resident memory of this process, bytes.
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

struct Result {
    double seconds = 0;
    int64_t memoryGrowth = 0;
    bool whole = false;
};

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool sameFiles(const std::string& a, const std::string& b) {
    FILE* fa = std::fopen(a.c_str(), "rb");
    FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    static char x[1 << 16], y[1 << 16];
    while (same) {
        const size_t n = std::fread(x, 1, sizeof x, fa);
        if (std::fread(y, 1, sizeof y, fb) != n || std::memcmp(x, y, n) != 0) same = false;
        if (n == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

// The plain copy: 1 KiB reads from the file and 1 KiB writes to the socket; the other
// side receives as much as there is and writes it to its file.
Result plainCopy(const std::string& from, const std::string& to) {
    int pair[2];
    if (net::socketPair(pair) != 0) std::abort();
    MemoryWatch memory;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        FILE* in = std::fopen(from.c_str(), "rb");
        char piece[1024];
        size_t n;
        while ((n = std::fread(piece, 1, sizeof piece, in)) > 0) {
            for (size_t sent = 0; sent < n;) {
                const long m = net::sendSome(pair[0], piece + sent, n - sent);
                if (m <= 0) std::abort();
                sent += static_cast<size_t>(m);
            }
        }
        std::fclose(in);
        net::shutdownSend(pair[0]);
    });
    FILE* out = std::fopen(to.c_str(), "wb");
    static char buffer[1 << 16];
    long n;
    while ((n = net::recvSome(pair[1], buffer, sizeof buffer)) > 0) {
        std::fwrite(buffer, 1, static_cast<size_t>(n), out);
    }
    std::fclose(out);
    writer.join();
    Result r;
    r.seconds = since(t0);
    r.memoryGrowth = memory.stop();
    net::closeSocket(pair[0]);
    net::closeSocket(pair[1]);
    r.whole = sameFiles(from, to);
    return r;
}

std::atomic<uint64_t> progressCalls{0};
void countProgress(gg_dcc8*, uint32_t, uint32_t) {
    progressCalls.fetch_add(1, std::memory_order_relaxed);
}

gg_dcc8* record(gg_session* s, bool incoming, FILE* file) {
    auto* r = new gg_dcc8;
    r->sess = s;
    r->id = 0x1234;
    r->size = kSize;
    r->incoming = incoming;
    r->file = file;
    r->callback = &countProgress;
    return r;
}

// The two transfer threads over connected sockets (direct: the id exchange; relay: the
// greeting through the proxy).
Result transfer(const std::string& from, const std::string& to, bool throughRelay,
                uint16_t proxyPort) {
    gg_session* sending = gg_session_new();
    gg_session* receiving = gg_session_new();
    gg_dcc8* s = record(sending, false, std::fopen(from.c_str(), "rb"));
    gg_dcc8* r = record(receiving, true, std::fopen(to.c_str(), "wb"));
    if (throughRelay) {
        for (gg_dcc8* rec : {s, r}) {
            rec->relay = true;
            rec->remote_addr = net::kLoopback;
            rec->remote_port = proxyPort;
            if (gg_dcc8_connect(rec) != 0) std::abort();
        }
    } else {
        int pair[2];
        if (net::socketPair(pair) != 0) std::abort();
        s->fd = pair[0];
        s->listened = true;
        r->fd = pair[1];
    }
    MemoryWatch memory;
    const auto t0 = std::chrono::steady_clock::now();
    int sent = -1, got = -1;
    std::thread sender([&] { sent = gg_dcc8_send_file_buffer(s); });
    got = gg_dcc8_get_file_buffer(r);
    sender.join();
    Result result;
    result.seconds = since(t0);
    result.memoryGrowth = memory.stop();
    result.whole = sent == 0 && got == 0 && sameFiles(from, to);
    gg_free_session(sending);
    gg_free_session(receiving);
    return result;
}

}  // namespace

int main() {
    const std::string dir = plover::platform::makeTempDirectory("plover-bench-transfer");
    const std::string from = dir + "/sent.bin";
    {
        FILE* f = std::fopen(from.c_str(), "wb");
        std::string block(1 << 20, '\0');
        uint32_t x = 2463534242u;
        for (uint32_t i = 0; i < kSize / block.size(); ++i) {
            for (char& c : block) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = static_cast<char>(x);
            }
            std::fwrite(block.data(), 1, block.size(), f);
        }
        std::fclose(f);
    }
    plover::sim::RelayProxy proxy;
    if (!proxy.start()) return 1;

    const double mib = kSize / 1048576.0;
    bool ok = true;
    const Result plain = plainCopy(from, dir + "/plain.bin");
    std::printf("plain loopback copy, 1 KiB writes: %.0f MiB/s (%.2f s)\n", mib / plain.seconds,
                plain.seconds);
    std::remove((dir + "/plain.bin").c_str());
    for (bool relay : {false, true}) {
        const std::string to = dir + "/got.bin";
        const Result r = transfer(from, to, relay, proxy.port());
        const double ratio = plain.seconds / r.seconds;
        const bool fast = ratio >= 0.5;
        const bool flat = r.memoryGrowth < kMemoryLimit;
        std::printf(
            "%s: %.0f MiB/s (%.2f s), %.0f%% of the plain copy (at least 50%%: %s), memory "
            "growth %.1f MiB (under 16 MiB: %s), bytes equal: %s\n",
            relay ? "through the relay proxy" : "direct", mib / r.seconds, r.seconds, ratio * 100,
            fast ? "yes" : "NO", r.memoryGrowth / 1048576.0, flat ? "yes" : "NO",
            r.whole ? "yes" : "NO");
        ok = ok && fast && flat && r.whole;
        std::remove(to.c_str());
    }
    std::printf("progress callbacks: %llu\n",
                static_cast<unsigned long long>(progressCalls.load()));
    proxy.stop();
    plover::platform::removeTree(dir);
    return ok ? 0 : 1;
}
