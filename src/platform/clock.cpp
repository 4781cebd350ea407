/*
 * Holds the pointer to the installed clock, falls back to the system clock when it is null, and
 * implements the fake clock's wait.
 */
#include "platform/clock.h"

#include <chrono>

namespace plover::platform {
namespace {

class SystemClock : public Clock {
  public:
    int64_t nowSeconds() override {
        using namespace std::chrono;
        return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    }
    int64_t monotonicMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   int64_t deadlineMs) override {
        using namespace std::chrono;
        cv.wait_until(lock, steady_clock::time_point(milliseconds(deadlineMs)));
    }
};

SystemClock systemClock;
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& clock() {
    // Acquire pairs with the release store in setClock(), so a thread that sees the pointer also
    // sees the finished clock object.
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : systemClock;
}

void setClock(Clock* c) {
    installed.store(c, std::memory_order_release);
}

void FakeClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          int64_t deadlineMs) {
    if (autoAdvance_.load()) {
        int64_t now = now_.load();
        // A failed exchange reloads now, so the loop also ends when another thread has already
        // reached the deadline; time never moves back here. From 100 with deadline 5000 it becomes
        // 5000.
        while (now < deadlineMs && !now_.compare_exchange_weak(now, deadlineMs)) {
        }
        return;
    }
    // Fake time moves from other threads without notifying; look again every millisecond.
    cv.wait_for(lock, std::chrono::milliseconds(1));
}

}  // namespace plover::platform
