// The simulated network's side of file-transfer negotiation, installed on a LoginServer:
// GG_DCC7_ID_REQUEST is answered with GG_DCC7_ID_REPLY (the kind asked for and a new
// transfer id, counting up from setFirstId()); GG_DCC7_NEW goes to its receiver unchanged;
// GG_DCC7_ACCEPT, GG_DCC7_REJECT and GG_DCC7_INFO go to the account their first word
// names, REJECT and INFO with that word replaced by the sender's number (the receiving
// side reads it as "the other side"), or unchanged when told not to rewrite it (servers do
// either). A packet for an account that is not logged in is dropped. Every forwarded packet
// is recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/network/login_server.h"

namespace plover::sim {

class TransferControl {
  public:
    explicit TransferControl(LoginServer& server);
    ~TransferControl();
    TransferControl(const TransferControl&) = delete;
    TransferControl& operator=(const TransferControl&) = delete;

    void setFirstId(uint64_t id);
    // Drop every GG_DCC7_INFO this account sends instead of forwarding it (0: none), so
    // its peer never learns where to connect.
    void setDropInfoFrom(uint32_t uin);
    // Forward REJECT and INFO with their first word as sent (true: replaced, the default).
    void setRewriteFirstWord(bool rewrite);

    struct Forwarded {
        uint32_t from = 0;
        uint32_t to = 0;
        Frame frame;  // as delivered
    };
    std::vector<Forwarded> forwarded() const;

  private:
    void forward(ClientSession& c, const Frame& f, uint32_t to, bool rewriteFirstWord);

    LoginServer& server_;
    mutable std::mutex mutex_;
    uint64_t nextId_ = 0x1000;          // under mutex_
    uint32_t dropInfoFrom_ = 0;         // under mutex_
    bool rewrite_ = true;               // under mutex_
    std::vector<Forwarded> forwarded_;  // under mutex_
};

}  // namespace plover::sim
