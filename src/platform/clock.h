// Time, injectable: seconds since 1970 and a monotonic millisecond clock. Every timed wait
// of the platform layer runs on the installed clock, so tests with a FakeClock run the
// long timings (five-second waits, a minute of keep-alive) in no real time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plover::platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds since 1 January 1970.
    virtual int64_t nowSeconds() = 0;
    // Milliseconds of a monotonic clock.
    virtual int64_t monotonicMs() = 0;
    // Blocks on cv (lock held) until notified, spuriously, or monotonicMs() >= deadlineMs.
    // Callers re-check their condition and the deadline after every return.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           int64_t deadlineMs) = 0;
};

// The installed clock (the system clock unless a test installed another).
Clock& clock();
// Installs a clock; null restores the system clock. The clock must outlive its use.
void setClock(Clock* clock);

inline int64_t nowSeconds() {
    return clock().nowSeconds();
}
inline int64_t monotonicMs() {
    return clock().monotonicMs();
}

// A clock that moves only when told to. With auto-advance on, a wait that would block
// until a deadline instead moves the time to that deadline and returns at once.
class FakeClock : public Clock {
  public:
    explicit FakeClock(int64_t startSeconds = 1700000000, bool autoAdvance = false)
        : epochSeconds_(startSeconds), autoAdvance_(autoAdvance) {}

    int64_t nowSeconds() override { return epochSeconds_ + now_.load() / 1000; }
    int64_t monotonicMs() override { return now_.load(); }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   int64_t deadlineMs) override;

    void advanceMs(int64_t ms) { now_.fetch_add(ms); }
    void setAutoAdvance(bool on) { autoAdvance_.store(on); }

  private:
    const int64_t epochSeconds_;
    std::atomic<int64_t> now_{0};
    std::atomic<bool> autoAdvance_;
};

// Installs a clock for the lifetime of this object.
class ScopedClock {
  public:
    explicit ScopedClock(Clock& clock) { setClock(&clock); }
    ~ScopedClock() { setClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace plover::platform
