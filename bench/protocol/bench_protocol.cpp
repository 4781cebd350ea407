// gg_recv_frame (what the connected state reads with) over a loopback socket pair, next to
// plain receives of the same bytes into a large buffer, for frames of 24 bytes, 1 KiB and
// 60 KiB. Both readers take turns on the same stream in the same run, sample by sample; the
// share is the plain receive's time over the framing's. Targets: 24-byte frames at least
// 0.3 of the plain receive, 1 KiB frames at least 0.5. Public-directory replies of 16 and
// 64 KiB show the parse's cost per byte, which must not grow with the reply (at most 2x).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "protocol/events.h"
#include "protocol/framing.h"
#include "protocol/pubdir.h"
#include "protocol/session.h"
#include "support/samples.h"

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
            const char* p = gg_recv_frame(session_);
            if (!p) std::abort();
            sink_ += static_cast<unsigned char>(p[8]);
        }
    }
    void readBatchPlain() {
        static char buffer[65536];
        size_t left = batch_.size();
        while (left > 0) {
            const long n =
                net::recvSome(reader_, buffer, left < sizeof buffer ? left : sizeof buffer);
            if (n <= 0) std::abort();
            sink_ += static_cast<unsigned char>(buffer[0]);
            left -= static_cast<size_t>(n);
        }
    }

    unsigned sink() const { return sink_; }

  private:
    unsigned sink_ = 0;  // what the readers saw, so that no read is left out
    std::string batch_;
    int frames_;
    int reader_ = -1, writer_ = -1;
    gg_session* session_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

constexpr int kSamples = 11;
constexpr int kBatchesPerSample = 8;

// Both readers on the same stream, taking turns; the share of each pair of samples.
bool frames(size_t frameSize, double target) {
    Stream stream(frameSize);
    stream.readBatchPlain();  // warm up
    bench::Samples framed, plain;
    for (int i = 0; i < kSamples; ++i) {
        const auto readFramed = [&] {
            framed.add(bench::elapsedMs([&] {
                for (int b = 0; b < kBatchesPerSample; ++b) stream.readBatchFramed();
            }));
        };
        const auto readPlain = [&] {
            plain.add(bench::elapsedMs([&] {
                for (int b = 0; b < kBatchesPerSample; ++b) stream.readBatchPlain();
            }));
        };
        if (i % 2) {
            readPlain();
            readFramed();
        } else {
            readFramed();
            readPlain();
        }
    }
    const double mib = static_cast<double>(stream.batchBytes()) * kBatchesPerSample / (1 << 20);
    std::printf("%zu-byte frames, %.1f MiB per sample (%u):\n", frameSize, mib, stream.sink() & 1);
    bench::print("gg_recv_frame", framed);
    bench::print("plain receive", plain);
    return bench::check("share of the plain receive", bench::ratios(plain, framed), target, false);
}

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

// Nanoseconds per byte of one parse, the mean of `reps` parses.
double pubdirNsPerByte(const std::string& body, int reps) {
    const double ms = bench::elapsedMs([&] {
        for (int r = 0; r < reps; ++r) {
            gg_event* e = gg_event_new();
            if (gg_pubdir50_handle_reply(e, body.data(), body.size()) != 0) std::abort();
            gg_event_free(e);
        }
    });
    return ms * 1e6 / reps / static_cast<double>(body.size());
}

}  // namespace

int main() {
    bool ok = true;
    ok &= frames(24, 0.3);
    ok &= frames(1024, 0.5);
    ok &= frames(60 * 1024, 0.0);  // printed; a long body is received straight into its frame

    const std::string small = pubdirReply(16 * 1024);
    const std::string large = pubdirReply(64 * 1024);
    bench::Samples s16, s64;
    for (int i = 0; i < kSamples; ++i) {
        s16.add(pubdirNsPerByte(small, 200));
        s64.add(pubdirNsPerByte(large, 50));
    }
    std::printf("public directory replies, ns per byte:\n");
    bench::print("16 KiB", s16, "ns/B");
    bench::print("64 KiB", s64, "ns/B");
    // Linear: the cost per byte of a 64 KiB reply is that of a 16 KiB one (a quadratic
    // parse would make it four times as much).
    ok &= bench::check("64 KiB / 16 KiB per byte", bench::ratios(s64, s16), 2.0);
    return bench::verdict(ok);
}
