// gg_recv_packet on a stream of small frames over a loopback socket pair, next to plain
// receives of the same bytes into a large buffer. BM_RecvPacketVsPlainRecv reports the
// ratio of the two times (ratio = gg_recv_packet time / plain recv time).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "protocol/framing.h"
#include "protocol/session.h"

namespace net = plover::net;

namespace {

constexpr int kFramesPerBatch = 4096;
constexpr int kBodySize = 16;  // a small frame: 24 bytes with its header

std::string makeBatch() {
    std::string batch;
    for (int i = 0; i < kFramesPerBatch; ++i) {
        char header[8];
        gg_put32(header, 0x07 + (i & 7));
        gg_put32(header + 4, kBodySize);
        batch.append(header, 8);
        batch.append(kBodySize, static_cast<char>('a' + (i % 26)));
    }
    return batch;
}

// A writer thread that sends the batch back to back until stopped; readers consume whole
// batches, so they always start at a frame boundary.
class Stream {
  public:
    Stream() : batch_(makeBatch()) {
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
        net::shutdownBoth(reader_);
        thread_.join();
        net::closeSocket(writer_);
        gg_free_session(session_);  // closes reader_
    }
    size_t batchBytes() const { return batch_.size(); }

    void readBatchFramed() {
        for (int i = 0; i < kFramesPerBatch; ++i) {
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
    int reader_ = -1, writer_ = -1;
    gg_session* session_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

void BM_GgRecvPacket(benchmark::State& state) {
    Stream stream;
    for (auto _ : state) stream.readBatchFramed();
    state.SetItemsProcessed(state.iterations() * kFramesPerBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.batchBytes()));
}
BENCHMARK(BM_GgRecvPacket)->Unit(benchmark::kMillisecond);

void BM_PlainRecv(benchmark::State& state) {
    Stream stream;
    for (auto _ : state) stream.readBatchPlain();
    state.SetItemsProcessed(state.iterations() * kFramesPerBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.batchBytes()));
}
BENCHMARK(BM_PlainRecv)->Unit(benchmark::kMillisecond);

// Both readers on the same stream, alternating, so the ratio compares like with like.
void BM_RecvPacketVsPlainRecv(benchmark::State& state) {
    Stream stream;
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
    const double frames = static_cast<double>(state.iterations()) * kFramesPerBatch;
    state.counters["framed_frames_per_s"] = frames / f;
    state.counters["plain_frames_per_s"] = frames / p;
    state.counters["ratio"] = p > 0 ? f / p : 0;
}
BENCHMARK(BM_RecvPacketVsPlainRecv)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
