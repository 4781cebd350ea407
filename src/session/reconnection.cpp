#include "session/reconnection.h"

#include <algorithm>

#include "platform/clock.h"

Reconnection::Reconnection() : random_(std::random_device{}()) {}

void Reconnection::loggedIn() {
    plover::MutexLock lock(mutex_);
    failures_ = 0;
    notBeforeMs_ = 0;
    lastNotice_.clear();
}

bool Reconnection::shouldTell(const std::string& notice) {
    plover::MutexLock lock(mutex_);
    if (notice == lastNotice_) return false;
    lastNotice_ = notice;
    return true;
}

int64_t Reconnection::failed(int64_t nowMs) {
    plover::MutexLock lock(mutex_);
    int64_t delay = kFirstDelayMs;
    for (int i = 0; i < failures_ && delay < kLongestDelayMs; ++i) delay *= 2;
    delay = std::min(delay, kLongestDelayMs);
    if (failures_ < 30) ++failures_;
    delay += std::uniform_int_distribution<int64_t>(0, delay / 5)(random_);
    notBeforeMs_ = nowMs + delay;
    return delay;
}

void Reconnection::hostReconnects() {
    plover::MutexLock lock(mutex_);
    hostReconnecting_ = true;
}

void Reconnection::userChose() {
    {
        plover::MutexLock lock(mutex_);
        hostReconnecting_ = false;
        lastNotice_.clear();
    }
    wake_.set();
}

int64_t Reconnection::notBeforeMs() const {
    plover::MutexLock lock(mutex_);
    return hostReconnecting_ ? notBeforeMs_ : 0;
}
