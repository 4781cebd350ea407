// When the host's automatic reconnection may log in again.
//
// A login that failed, or a connection that was lost, for a cause another attempt may
// mend (the network, the server, the time limit) makes the next reconnection wait: 5 s
// after the first such failure, doubling with each further one up to 5 min, each delay
// lengthened by up to a fifth at random so that many copies do not come back in step. A
// successful login starts the count again. A login the user asks for (a status chosen)
// does not wait. Verdicts another attempt cannot change ask for no reconnection at all
// (the session thread's business).
//
// Threads: the session thread notes the failures and waits; the host's threads cut the
// wait short (going offline, a status chosen). Everything is under one mutex.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"

class Reconnection {
  public:
    static constexpr int64_t kFirstDelayMs = 5000;
    static constexpr int64_t kLongestDelayMs = 300000;

    Reconnection();

    // A login succeeded: the next failure waits the first delay again.
    void loggedIn();
    // A login failed, or the connection was lost, at nowMs (platform clock): the next
    // reconnection waits until the delay that this failure earns has passed. The delay.
    int64_t failed(int64_t nowMs);
    // The host connects the copy again (HM_CONNECT): the login this starts waits its turn.
    void hostReconnects();
    // The user chose a status: the login that serves it does not wait (the failures still
    // count for the next delay).
    void userChose();
    // Wakes a wait (going offline, HM_END).
    void wake() { wake_.set(); }
    // Whether a failed login's notice is shown: not when the same notice was shown since
    // the last successful login or the user's last choice (a long outage is one notice per
    // cause, not one per attempt).
    bool shouldTell(const std::string& notice);

    // The earliest time (platform clock) the next login may begin: 0 unless the host's
    // reconnection started it after a failure.
    int64_t notBeforeMs() const;
    // Waits until notBeforeMs() or until `stop` answers true, looking at both whenever
    // woken. True when the time came, false when stopped. Either way the next login waits
    // only when the host reconnects again.
    template <class Stop>
    bool waitTurn(Stop stop);

  private:
    mutable plover::Mutex mutex_;
    int failures_ GUARDED_BY(mutex_) = 0;
    int64_t notBeforeMs_ GUARDED_BY(mutex_) = 0;
    bool hostReconnecting_ GUARDED_BY(mutex_) = false;
    std::string lastNotice_ GUARDED_BY(mutex_);
    std::mt19937 random_ GUARDED_BY(mutex_);
    plover::platform::Event wake_;
};

template <class Stop>
bool Reconnection::waitTurn(Stop stop) {
    for (;;) {
        const bool stopped = stop();
        const int64_t left = notBeforeMs() - plover::platform::monotonicMs();
        if (stopped || left <= 0) {
            plover::MutexLock lock(mutex_);
            hostReconnecting_ = false;
            return !stopped;
        }
        wake_.wait(static_cast<uint32_t>(left));
    }
}
