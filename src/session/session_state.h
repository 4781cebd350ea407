// The plug-in's own status record, one per loaded copy from HM_START to HM_END, owned by
// the copy's Connection (session/connection.h), which also owns the login's life (session,
// threads, phase). Feature data lives in the feature managers.
//
// Threads: the host's threads, the session thread, the keep-alive thread and worker
// threads all reach this record. Scalars are atomics; the text pair has its own mutex.
// Never hold it while sending a host message.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/config.h"
#include "host/host.h"
#include "platform/thread_annotations.h"

// Bit OR-ed into every network status word while "friendsOnly" is on.
constexpr uint32_t kStatusFriendsMask = 0x8000;

struct SessionState {
    explicit SessionState(Host& host) : host(host) {}
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;

    // The host of this copy (its HostControl pointer and slot).
    Host& host;

    std::atomic<uint32_t> status{ST_OFFLINE};  // host status code
    std::atomic<uint32_t> statusFlags{0};      // kStatusFriendsMask when "friendsOnly"

    // The description, CP1250 as the host shows it and UTF-8 as the network gets it.
    std::string description() const {
        plover::MutexLock lock(descriptionMutex_);
        return description_;
    }
    std::string descriptionUtf8() const {
        plover::MutexLock lock(descriptionMutex_);
        return descriptionUtf8_;
    }
    void setDescriptions(std::string cp1250, std::string utf8) {
        {
            plover::MutexLock lock(descriptionMutex_);
            description_ = std::move(cp1250);
            descriptionUtf8_ = std::move(utf8);
        }
        ++changes;
    }
    // Counts the changes of status and description (setStatus, setDescriptions), so that
    // a show can tell whether what it read is still current.
    std::atomic<uint32_t> changes{0};
    void setStatus(uint32_t code) {
        status = code;
        ++changes;
    }

    std::atomic<bool> autoAway{false};
    // True when the user asked to be offline; the session thread reads it when a login
    // ends to decide whether to ask for a reconnection.
    std::atomic<bool> offlineRequested{true};

  private:
    mutable plover::Mutex descriptionMutex_;
    std::string descriptionUtf8_ GUARDED_BY(descriptionMutex_);
    std::string description_ GUARDED_BY(descriptionMutex_);
};

// The status HM_CONNECT connects with, from "startStatus" (0 the "status" column, 1 chat,
// 2 online, 3 away, 4 do not disturb, 5 hidden, anything else online).
uint32_t startStatus(const ConfigSource& config);
