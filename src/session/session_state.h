// The plug-in's state record, one per loaded copy from HM_START to HM_END.
//
// Threads: the host's threads, the session thread, the keep-alive thread and transfer
// threads all reach this record. Scalars are atomics; each container and each text pair
// has its own mutex. Never hold one of these mutexes while sending a host message.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/thread.h"
#include "host/config.h"
#include "host/host.h"

struct gg_session;

// Bit OR-ed into every network status word while "friendsOnly" is on.
constexpr uint32_t kStatusFriendsMask = 0x8000;

// The image currently offered to a contact.
struct PendingImage {
    std::string name;  // file name without folders
    std::string path;  // full path as the host gave it
    uint32_t size = 0;
    uint32_t crc32 = 0;
    bool present = false;   // the file could be opened
    uint32_t sequence = 0;  // sequence number of the last reply packet sent for it
};

// A chat message sent and not yet acknowledged.
struct SentMessage {
    uint32_t recipient = 0;
    std::string text;  // the warning shown when it is never acknowledged
    uint32_t age = 0;
};

// A thread handle field shared between the thread it names and the threads that wait for
// it. The thread clears the field itself when it ends (finish()); waiters take their own
// handle (acquire()) so that the clearing cannot pull the handle from under their wait.
class ThreadSlot {
  public:
    ThreadSlot() = default;
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
    ~ThreadSlot() { plover::platform::closeThread(handle_); }

    // When the slot is empty, calls start() (which starts the thread and answers its handle
    // or null) with the slot locked, so the new thread cannot finish() before its handle is
    // stored. True when a thread was started.
    template <class Start>
    bool startIfEmpty(Start start) {
        std::lock_guard lock(mutex_);
        if (handle_) return false;
        handle_ = start();
        return handle_ != nullptr;
    }
    bool running() const {
        std::lock_guard lock(mutex_);
        return handle_ != nullptr;
    }
    // Called by the thread at its end: closes the handle and empties the slot.
    void finish() {
        std::lock_guard lock(mutex_);
        plover::platform::closeThread(handle_);
        handle_ = nullptr;
    }
    // A handle of one's own to the thread (close it after use), or null when empty.
    plover::platform::ThreadHandle acquire() const {
        std::lock_guard lock(mutex_);
        return plover::platform::duplicateThread(handle_);
    }

  private:
    mutable std::mutex mutex_;
    plover::platform::ThreadHandle handle_ = nullptr;
};

// An event field that one thread creates, another signals and a third closes.
class EventSlot {
  public:
    // A new automatic-reset event, not signalled, replacing any earlier one.
    std::shared_ptr<plover::platform::Event> create() {
        auto event = std::make_shared<plover::platform::Event>();
        std::lock_guard lock(mutex_);
        event_ = event;
        return event;
    }
    // The current event (stays usable after reset()), or null.
    std::shared_ptr<plover::platform::Event> get() const {
        std::lock_guard lock(mutex_);
        return event_;
    }
    // Signals the current event, if any; false when there was none.
    bool signal() const {
        auto event = get();
        if (event) event->set();
        return event != nullptr;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        event_.reset();
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<plover::platform::Event> event_;
};

struct SessionState {
    explicit SessionState(Host& host) : host(host) {}
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;

    // The host of this copy (its HostControl pointer and slot).
    Host& host;

    // The protocol session; null when there is none. The disconnect releases it; code that
    // uses it from another thread than the one releasing it holds sessionMutex.
    std::atomic<gg_session*> session{nullptr};
    std::mutex sessionMutex;
    // The session of a login in progress, published under sessionMutex only so that going
    // offline can cancel it (gg_session_cancel, with sessionMutex held); the session
    // thread alone owns it, withdraws it under sessionMutex and releases it.
    std::atomic<gg_session*> loginSession{nullptr};

    // Account number -> notify type, the list sent at the next login.
    std::mutex notifyMutex;
    std::map<uint32_t, uint8_t> notifyTypes;

    std::atomic<uint32_t> status{ST_OFFLINE};  // host status code
    std::atomic<uint32_t> statusFlags{0};      // kStatusFriendsMask when "friendsOnly"

    // The description, CP1250 as the host shows it and UTF-8 as the network gets it.
    std::string description() const {
        std::lock_guard lock(descriptionMutex_);
        return description_;
    }
    std::string descriptionUtf8() const {
        std::lock_guard lock(descriptionMutex_);
        return descriptionUtf8_;
    }
    void setDescriptions(std::string cp1250, std::string utf8) {
        std::lock_guard lock(descriptionMutex_);
        description_ = std::move(cp1250);
        descriptionUtf8_ = std::move(utf8);
    }

    std::atomic<bool> connected{false};

    std::mutex pendingImageMutex;
    PendingImage pendingImage;

    EventSlot pingStopEvent;  // stops the keep-alive thread

    std::mutex sentMessagesMutex;
    std::unordered_map<uint32_t, SentMessage> sentMessages;  // by sequence number

    std::atomic<bool> autoAway{false};
    std::atomic<bool> offlineRequested{true};

    ThreadSlot pingThread;
    ThreadSlot sessionThread;

  private:
    mutable std::mutex descriptionMutex_;
    std::string descriptionUtf8_;
    std::string description_;
};

// The status HM_CONNECT connects with, from "startStatus" (0 the "status" column, 1 chat,
// 2 online, 3 away, 4 do not disturb, 5 hidden, anything else online).
uint32_t startStatus(const ConfigSource& config);
