// The user's side of file transfers, one per plug-in copy: sending a file when the host
// asks, asking the user about offers, the refusal notices, the window "Transfery" with one
// row per transfer of this run, cancel and clear, and the history entry of each finished
// transfer.
//
// Threads: sendFile, showWindow and the window's commands come from host threads or the
// window's thread; the transfer events come from the session thread; progress comes from
// the transfer threads. The entries are under one lock that is never held while the window
// or the host is sent anything. Transfer threads are started through the worker starter
// (the owner's registry, which cancels and joins them before the session goes away); the
// manager's own registry serves when none is set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "platform/thread_annotations.h"
#include "platform/ui.h"
#include "transfer/dcc8.h"

class Host;

namespace plover::transfer {

struct TransferEntry {
    std::string fileName;  // CP1250
    int64_t started = 0;   // seconds since 1970
    uint32_t size = 0;
    uint32_t done = 0;
    std::string peerName;  // CP1250
    uint32_t uin = 0;
    int row = 0;
    bool incoming = false;
    bool finished = false;  // the history entry was written
    int64_t shownMs = -1;   // when the row last showed progress (monotonic ms)
};

// Texts of the window (UTF-8).
inline constexpr const char* kAcceptedText = "Zaakceptowano";
inline constexpr const char* kFinishedText = "Zakończono";
inline constexpr const char* kCancelledText = "Anulowano";
inline constexpr const char* kFailedText = "Przerwano";

// Progress of a row is shown at most this often (the final update always).
inline constexpr int64_t kRowUpdateIntervalMs = 100;

// A name offered by a peer, fit to be shown and saved: its last path component, with the
// characters a Windows file name cannot hold replaced by '_' ("_" for nothing left).
std::string safeFileName(const std::string& offered);

class TransferManager {
  public:
    // Starts body() on a registered worker thread; cancel() is called when the owner stops
    // its workers. false when the thread could not be started.
    using WorkerStarter =
        std::function<bool(std::function<void()> body, std::function<void()> cancel)>;

    // Runs fn with the logged-in session, under the owner's session lock (fn sends no host
    // message and does not wait); false when there is none.
    using WithSession = std::function<bool(const std::function<void(gg_session&)>& fn)>;

    // Creates the window (hidden), on the host's thread. `endpoints`: the copy's (its relay
    // server), given to every record the manager adopts; null: the environment's.
    TransferManager(const Host& host, WithSession withSession,
                    std::shared_ptr<const gg_endpoints> endpoints = nullptr);
    // Waits for the manager's own threads (bounded); stopTransfers() cancels them first.
    ~TransferManager();
    TransferManager(const TransferManager&) = delete;
    TransferManager& operator=(const TransferManager&) = delete;

    void setWorkerStarter(WorkerStarter starter);

    // A queued send request of type 7: the path (CP1250) to the recipient. false when the
    // file cannot go out (the user is told why).
    bool sendFile(const std::string& hostPath, uint32_t recipient);
    // A transfer event of the session thread (GG_EVENT_DCC7_*); other events are ignored.
    void onEvent(const gg_event& event);
    // The user action "Transfery".
    void showWindow();
    // Toolbar: 0 "Wyczyść" (clear the list), 1 "Anuluj" (cancel the running transfer).
    void command(int command);
    // Cancels the running transfer and waits for the manager's own transfer threads (those
    // started while no worker starter was set), at most timeoutMs; true when none is left.
    bool stopTransfers(uint32_t timeoutMs);

    void addTransferRow(const std::string& fileName, uint64_t id, const std::string& peerName,
                        uint32_t uin, uint32_t size, bool incoming);
    void updateTransferRow(uint64_t id, uint32_t done);

    platform::ListWindow& window() { return *window_; }
    // The window's rows, as it shows them (UTF-8).
    std::vector<std::vector<std::string>> rows() const;
    size_t entryCount() const;

  private:
    void onTransferOffer(gg_dcc8* record);
    void onTransferAccepted(gg_dcc8* record);
    void onTransferRejected(uint32_t reason);
    void onTransferConnected(const gg_event_dcc7_connected& connected);
    struct Offer {
        uint64_t id = 0;
        uint32_t uin = 0;
        uint32_t size = 0;
        std::string name;      // the sender's display name (CP1250)
        std::string fileName;  // fit to be saved (CP1250)
    };
    // The user's answer to an offer, on a worker: asks, lets the user choose where to save,
    // then hands the record to its negotiation (which accepts it), or refuses.
    void answerOffer(const Offer& offer, const std::string& question);
    void onTransferEnded(uint64_t id, gg_dcc8_outcome_t outcome, gg_dcc8_failure_t failure,
                         const std::string& fileName, uint32_t uin);
    void showEnded(uint64_t id, gg_dcc8_outcome_t outcome);
    bool hasRow(uint64_t id) const;
    // Starts body on the owner's worker (or a thread of the manager's own).
    bool startWorker(std::function<void()> body, std::function<void()> cancel);
    // Gives the record its thread starter, end report and progress callback.
    void adopt(gg_dcc8* record);
    void refuse(gg_dcc8* record);
    std::string displayName(uint32_t uin) const;
    bool startOwnThread(std::function<void()> body);
    static void transferProgress(gg_dcc8* record, uint32_t done, uint32_t total);

    const Host& host_;
    std::unique_ptr<platform::ListWindow> window_;

    const WithSession withSession_;
    const std::shared_ptr<const gg_endpoints> endpoints_;
    mutable Mutex starterMutex_;
    WorkerStarter starter_ GUARDED_BY(starterMutex_);

    mutable Mutex entriesMutex_;
    std::map<uint64_t, TransferEntry> entries_ GUARDED_BY(entriesMutex_);
    // Ids that have had a row (a cleared row's updates change nothing), and what was
    // reported of a transfer before its row was added: an outgoing transfer may run to its
    // end before its acceptance has been handled.
    std::set<uint64_t> known_ GUARDED_BY(entriesMutex_);
    struct Early {
        uint32_t done = 0;
        bool reported = false;
        gg_dcc8_outcome_t ended = GG_DCC8_RUNNING;
    };
    std::map<uint64_t, Early> early_ GUARDED_BY(entriesMutex_);

    Mutex threadsMutex_;
    // The manager's own transfer threads.
    std::vector<platform::ThreadHandle> threads_ GUARDED_BY(threadsMutex_);
};

}  // namespace plover::transfer
