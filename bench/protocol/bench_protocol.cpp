// gg_recv_packet over a loopback socket pair, next to plain receives of the same bytes
// into a large buffer, for frames of 24 bytes, 1 KiB and 60 KiB. Both readers take turns
// on the same stream in the same run; the summary gives each one's throughput and the
// share of the plain receive's throughput that the framing reaches (at least half for
// 1 KiB frames). Public-directory replies of 16, 32 and 64 KiB show the parse's cost per
// byte, which must not grow with the reply.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "protocol/events.h"
#include "protocol/framing.h"
#include "protocol/pubdir.h"
#include "protocol/session.h"

namespace net = plover::net;

namespace {

constexpr size_t kBatchBytes = 1 << 20;  // about 1 MiB of frames per batch

int framesPerBatch(size_t frameSize) {
    return static_cast<int>(kBatchBytes / frameSize) + 1;
}

std::string makeBatch(size_t frameSize) {
    const size_t body = frameSize - 8;
    const int count = framesPerBatch(frameSize);
    std::string batch;
    batch.reserve(static_cast<size_t>(count) * frameSize);
    for (int i = 0; i < count; ++i) {
        char header[8];
        gg_put32(header, 0x07 + (i & 7));
        gg_put32(header + 4, static_cast<uint32_t>(body));
        batch.append(header, 8);
        batch.append(body, static_cast<char>('a' + (i % 26)));
    }
    return batch;
}

// A writer thread that sends the batch back to back until stopped; readers consume whole
// batches, so they always start at a frame boundary.
class Stream {
  public:
    explicit Stream(size_t frameSize)
        : batch_(makeBatch(frameSize)), frames_(framesPerBatch(frameSize)) {
        int pair[2];
        if (net::socketPair(pair) != 0) std::abort();
        reader_ = pair[0];
        writer_ = pair[1];
        session_ = gg_session_new();
        session_->fd = reader_;
        thread_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed)) {
                size_t at = 0;
                while (at < batch_.size()) {
                    const long n = net::sendSome(writer_, batch_.data() + at, batch_.size() - at);
                    if (n <= 0) return;
                    at += static_cast<size_t>(n);
                }
            }
        });
    }
    ~Stream() {
        stop_ = true;
        // Both ends: the writer may be blocked in a send on a full socket, which only a
        // shutdown of its own end ends.
        net::shutdownBoth(writer_);
        net::shutdownBoth(reader_);
        thread_.join();
        net::closeSocket(writer_);
        gg_free_session(session_);  // closes reader_
    }
    size_t batchBytes() const { return batch_.size(); }
    int frames() const { return frames_; }

    void readBatchFramed() {
        for (int i = 0; i < frames_; ++i) {
            char* p = gg_recv_packet(session_);
            if (!p) std::abort();
            benchmark::DoNotOptimize(p);
            std::free(p);
        }
    }
    void readBatchPlain() {
        static char buffer[65536];
        size_t left = batch_.size();
        while (left > 0) {
            const long n =
                net::recvSome(reader_, buffer, left < sizeof buffer ? left : sizeof buffer);
            if (n <= 0) std::abort();
            benchmark::DoNotOptimize(buffer);
            left -= static_cast<size_t>(n);
        }
    }

  private:
    std::string batch_;
    int frames_;
    int reader_ = -1, writer_ = -1;
    gg_session* session_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

struct Share {
    double framedMBps = 0, plainMBps = 0;
};
std::map<int64_t, Share> shares;

// Both readers on the same stream, alternating, so the figures compare like with like.
void BM_RecvPacketVsPlainRecv(benchmark::State& state) {
    const size_t frameSize = static_cast<size_t>(state.range(0));
    Stream stream(frameSize);
    stream.readBatchPlain();  // warm up
    using Clock = std::chrono::steady_clock;
    Clock::duration framed{}, plain{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        stream.readBatchFramed();
        const auto t1 = Clock::now();
        stream.readBatchPlain();
        const auto t2 = Clock::now();
        framed += t1 - t0;
        plain += t2 - t1;
    }
    const double f = std::chrono::duration<double>(framed).count();
    const double p = std::chrono::duration<double>(plain).count();
    const double bytes = static_cast<double>(state.iterations()) * stream.batchBytes();
    Share& s = shares[state.range(0)];
    s.framedMBps = bytes / f / 1e6;
    s.plainMBps = bytes / p / 1e6;
    state.counters["framed_MBps"] = s.framedMBps;
    state.counters["plain_MBps"] = s.plainMBps;
    state.counters["share"] = s.framedMBps / s.plainMBps;
}
BENCHMARK(BM_RecvPacketVsPlainRecv)
    ->Arg(24)
    ->Arg(1024)
    ->Arg(60 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);

std::string pubdirReply(size_t bytes) {
    std::string body;
    body += '\x05';
    body.append(4, '\0');
    for (int i = 0; body.size() < bytes - 32; ++i) {
        if (i) body += '\0';
        const std::string uin = std::to_string(100000 + i);
        body += "FmNumber";
        body += '\0';
        body += uin;
        body += '\0';
        body += "nick";
        body += '\0';
        body += "n" + uin;
        body += '\0';
    }
    return body;
}

std::map<int64_t, double> pubdirNsPerByte;

void BM_PubdirReply(benchmark::State& state) {
    const std::string body = pubdirReply(static_cast<size_t>(state.range(0)));
    using Clock = std::chrono::steady_clock;
    Clock::duration spent{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        gg_event* e = gg_event_new();
        if (gg_pubdir50_handle_reply(e, body.data(), body.size()) != 0) std::abort();
        gg_event_free(e);
        spent += Clock::now() - t0;
    }
    const double ns = std::chrono::duration<double, std::nano>(spent).count();
    const double perByte = ns / static_cast<double>(state.iterations()) / body.size();
    pubdirNsPerByte[state.range(0)] = perByte;
    state.counters["ns_per_byte"] = perByte;
}
BENCHMARK(BM_PubdirReply)
    ->Arg(16 * 1024)
    ->Arg(32 * 1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bool ok = true;
    std::printf("\n%12s %14s %14s %8s\n", "frame bytes", "framed MB/s", "plain MB/s", "share");
    for (const auto& [size, s] : shares) {
        const double share = s.framedMBps / s.plainMBps;
        std::printf("%12lld %14.1f %14.1f %8.2f\n", static_cast<long long>(size), s.framedMBps,
                    s.plainMBps, share);
        if (size == 1024 && share < 0.5) ok = false;
    }
    if (shares.count(1024)) {
        std::printf("1 KiB frames reach %s half of the plain receive\n",
                    ok ? "at least" : "LESS THAN");
    }
    if (pubdirNsPerByte.count(16 * 1024) && pubdirNsPerByte.count(64 * 1024)) {
        // Linear: the cost per byte of a 64 KiB reply is that of a 16 KiB one (a quadratic
        // parse would make it four times as much).
        const double growth = pubdirNsPerByte[64 * 1024] / pubdirNsPerByte[16 * 1024];
        std::printf("public directory: %.2f ns per byte at 16 KiB, %.2f at 64 KiB (x%.2f): %s\n",
                    pubdirNsPerByte[16 * 1024], pubdirNsPerByte[64 * 1024], growth,
                    growth < 2.0 ? "linear" : "NOT linear");
        if (growth >= 2.0) ok = false;
    }
    return ok ? 0 : 1;
}
