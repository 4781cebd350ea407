// File transfers as a feature of every copy: the file send request (type 7), the actions
// "Wyślij plik" (C(25)) and "Transfery" (C(28)), the transfer-control packets and events
// of the copy's sessions, and the transfer threads as the Connection's workers.
#pragma once

#include <memory>
#include <mutex>

#include "platform/thread_annotations.h"
#include "session/feature.h"
#include "transfer/transfer_manager.h"

namespace plover::transfer {

class TransferFeature : public Feature {
  public:
    explicit TransferFeature(CopyContext& copy) : copy_(copy) {}
    ~TransferFeature() override;

    void declare(FeatureRoutes& routes) override;
    void started(Connection& c) override;
    void loggedIn(Connection& c, gg_session* session) override;
    std::optional<int> transferPacket(Connection& c, gg_session* session, uint32_t type,
                                      const char* body, size_t length, gg_event* event) override;
    void transferOffered(Connection& c, gg_dcc8* record) override;
    void transferAccepted(Connection& c, gg_dcc8* record) override;
    void transferRejected(Connection& c, uint32_t reason) override;
    void transferConnected(Connection& c, const gg_event_dcc7_connected& connected) override;

    // The manager, from HM_START on (null before).
    TransferManager* manager();

  private:
    CopyContext& copy_;
    Mutex mutex_;
    std::unique_ptr<TransferManager> manager_ GUARDED_BY(mutex_);  // from HM_START to unload
};

}  // namespace plover::transfer
