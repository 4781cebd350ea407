/*
 * Plays the network's part in negotiating a file transfer by installing packet handlers on the
 * login server. Each handler checks that the body is long enough for the words it reads, then
 * either answers the sender with a fresh id or passes the packet through forward(), which records
 * it and sends it on. The settings, the id counter and the record are shared with the test's
 * threads under one mutex, which is released before anything is sent.
 */
#include "sim/network/transfer_control.h"

namespace plover::sim {

namespace {
constexpr uint32_t kInfo = 0x1f, kNew = 0x20, kAccept = 0x21, kReject = 0x22, kIdRequest = 0x23;
constexpr uint32_t kIdReply = 0x23;
}  // namespace

TransferControl::TransferControl(LoginServer& server) : server_(server) {
    server_.setHandler(kIdRequest, [this](ClientSession& c, const Frame& f) {
        if (f.body.size() < 4) return;
        uint64_t id;
        {
            std::lock_guard lock(mutex_);
            id = nextId_++;
        }
        std::string reply = f.body.substr(0, 4);
        // The 64-bit id goes out low word first: 0x1000 becomes 00 10 00 00 00 00 00 00.
        put32(reply, static_cast<uint32_t>(id));
        put32(reply, static_cast<uint32_t>(id >> 32));
        c.send(kIdReply, reply);
    });
    server_.setHandler(kNew, [this](ClientSession& c, const Frame& f) {
        // The receiver's number is the fourth word, at bytes 12 to 15, hence the minimum of 16.
        if (f.body.size() >= 16) forward(c, f, get32(f.body, 12), false);
    });
    server_.setHandler(kAccept, [this](ClientSession& c, const Frame& f) {
        if (f.body.size() >= 4) forward(c, f, get32(f.body, 0), false);
    });
    for (uint32_t type : {kReject, kInfo}) {
        server_.setHandler(type, [this](ClientSession& c, const Frame& f) {
            if (f.body.size() < 4) return;
            bool rewrite;
            {
                std::lock_guard lock(mutex_);
                if (f.type == kInfo && dropInfoFrom_ && dropInfoFrom_ == c.uin()) return;
                rewrite = rewrite_;
            }
            forward(c, f, get32(f.body, 0), rewrite);
        });
    }
}

TransferControl::~TransferControl() {
    // The handlers capture this, so the server is stopped and they are removed before the members
    // go.
    server_.stop();
    for (uint32_t type : {kInfo, kNew, kAccept, kReject, kIdRequest}) {
        server_.setHandler(type, nullptr);
    }
}

void TransferControl::setFirstId(uint64_t id) {
    std::lock_guard lock(mutex_);
    nextId_ = id;
}

void TransferControl::setRewriteFirstWord(bool rewrite) {
    std::lock_guard lock(mutex_);
    rewrite_ = rewrite;
}

void TransferControl::setDropInfoFrom(uint32_t uin) {
    std::lock_guard lock(mutex_);
    dropInfoFrom_ = uin;
}

std::vector<TransferControl::Forwarded> TransferControl::forwarded() const {
    std::lock_guard lock(mutex_);
    return forwarded_;
}

void TransferControl::forward(ClientSession& c, const Frame& f, uint32_t to,
                              bool rewriteFirstWord) {
    Frame out = f;
    if (rewriteFirstWord) {
        std::string word;
        put32(word, c.uin());
        out.body.replace(0, 4, word);
    }
    {
        // Recorded before sending, so a test that has seen the packet arrive also finds it in
        // forwarded().
        std::lock_guard lock(mutex_);
        forwarded_.push_back({c.uin(), to, out});
    }
    server_.sendTo(to, out.type, out.body);
}

}  // namespace plover::sim
