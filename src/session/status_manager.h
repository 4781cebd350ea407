// The status manager: the host messages about the plug-in's own status (HM_GET_STATUS,
// HM_CONNECT, HM_SET_STATUS, auto away and back, ...), the status menu actions, the
// friends-only flag and the reconnection request at HM_START, and going offline at HM_END.
#pragma once

#include <cstdint>

#include "session/feature.h"

class StatusManager : public Feature {
  public:
    explicit StatusManager(CopyContext& copy) : copy_(copy) {}

    void declare(FeatureRoutes& routes) override;
    void started(Connection& connection) override;
    void ending(Connection& connection) override;

  protected:
    // The status model's two operations; tests record them.
    virtual void changeStatus(Connection& connection, uint32_t code);
    virtual void setDescription(Connection& connection, const char* description, bool send = true);

    CopyContext& copy_;
};
