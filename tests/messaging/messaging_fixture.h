// Messaging managers of several accounts, each with its own simulated host, whose
// protocol sessions are logged into one simulated network on loopback. The test drives the
// sessions itself: it reads a peer's events and hands them to that peer's manager as the
// session thread would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/columns.h"
#include "host/host.h"
#include "messaging/messaging.h"
#include "platform/socket.h"
#include "protocol/protocol.h"
#include "sim/host/sim_host.h"
#include "sim/network/connected.h"
#include "sim/network/login_server.h"

namespace plover::test {

using messaging::MessagingManager;
using sim::LogEntry;
using sim::SimHost;

inline constexpr uint32_t kAla = 1001, kBob = 1002, kCelina = 1003;

// One account: a simulated host (with an inert plug-in copy whose HostControl the manager
// uses), its session and its manager.
struct Peer {
    uint32_t uin = 0;
    SimHost sim;
    Host host;
    gg_session* session = nullptr;
    bool online = true;  // what the manager's session access answers
    std::unique_ptr<MessagingManager> manager;

    explicit Peer(uint32_t number) : uin(number) {
        host.setControl(sim.startInertCopy());
        // The plug-in's options as HM_ADD_COLUMN would define them.
        option(col::LOGIN, static_cast<int32_t>(number));
        option(col::IMAGES_ON, 1);
        option(col::CONFERENCES_ON, 1);
        manager = std::make_unique<MessagingManager>(
            host, [this](const std::function<void(gg_session*)>& use) {
                if (!online || !session) return false;
                use(session);
                return true;
            });
        sim.clearLog();
    }
    ~Peer() {
        if (session) {
            gg_logoff(session);
            gg_free_session(session);
        }
    }

    void option(uint32_t n, int32_t value) {
        sim.defineColumn(TABLE_CONFIG, host.column(n), "GG/slot0/option" + std::to_string(n),
                         false);
        sim.setConfigInt(host.column(n), value);
    }
    // A contact row of this network (CP1250 display name).
    int32_t know(uint32_t number, const std::string& display, int32_t flags = 0) {
        return sim.addContact(std::to_string(number), NET_GG, display, flags);
    }
    // The host messages of this name the manager sent.
    std::vector<LogEntry> sent(const std::string& name) const {
        std::vector<LogEntry> out;
        for (const LogEntry& e : sim.log()) {
            if (e.direction == LogEntry::Direction::ToHost && e.name == name) out.push_back(e);
        }
        return out;
    }

    // Hands one event to the manager as the session thread's dispatch does.
    void dispatch(const gg_event& e) {
        switch (e.type) {
            case GG_EVENT_MSG:
                if (e.event.msg.recipients_count > 0) {
                    manager->receiveConferenceMessage(e.event.msg);
                } else {
                    manager->receiveChatMessage(e.event.msg);
                }
                break;
            case GG_EVENT_ACK:
                manager->onAcknowledged(e.event.ack);
                break;
            case GG_EVENT_IMAGE_REQUEST:
                manager->onImageRequest(e.event.image_request);
                break;
            case GG_EVENT_IMAGE_REPLY:
                manager->onImageReply(e.event.image_reply);
                break;
            default:
                break;
        }
    }
    // Reads and dispatches events until one of `type` was dispatched (at most `limit`
    // events, each read bounded by the socket's receive timeout). Passes it to `inspect`
    // before the manager sees it.
    bool pumpUntil(gg_event_t type, const std::function<void(const gg_event&)>& inspect = {},
                   int limit = 64) {
        for (int i = 0; i < limit; ++i) {
            gg_event* e = gg_watch_fd(session);
            if (!e) return false;
            const bool found = e->type == type;
            if (found && inspect) inspect(*e);
            dispatch(*e);
            gg_event_free(e);
            if (found) return true;
        }
        return false;
    }
    // Reads one event and drops it without the manager seeing it.
    bool skip(gg_event_t type) {
        gg_event* e = gg_watch_fd(session);
        const bool ok = e && e->type == type;
        gg_event_free(e);
        return ok;
    }
};

class Network : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        ASSERT_TRUE(server_.start());
        for (uint32_t uin : {kAla, kBob, kCelina}) server_.addAccount(uin, "haslo");
    }
    void TearDown() override {
        peers_.clear();
        server_.stop();
        gg_settings_reset();
    }

    // A logged-in peer announcing that it takes pictures of up to `imageSize` KiB.
    Peer& join(uint32_t uin, int imageSize = 255) {
        auto peer = std::make_unique<Peer>(uin);
        gg_login_params p{};
        p.uin = uin;
        p.password = "haslo";
        p.status = GG_STATUS_AVAIL;
        p.server_addr = net::kLoopback;
        p.server_port = server_.port();
        p.image_size = imageSize;
        peer->session = gg_login(&p);
        EXPECT_TRUE(peer->session) << "login of " << uin << " failed, errno " << errno;
        if (peer->session) {
            net::setReceiveTimeout(peer->session->fd, 5000);
            // The server routes the number to a connection before it answers its login.
            EXPECT_TRUE(state_.isOnline(uin));
        }
        peers_.push_back(std::move(peer));
        return *peers_.back();
    }

    // Returns once the server has read everything the peer sent so far: a ping is
    // answered after the frames before it. Events read meanwhile go to the manager.
    static bool sync(Peer& peer) {
        return gg_ping(peer.session) == 0 && peer.pumpUntil(GG_EVENT_PONG);
    }

    // Frames the server received of this type whose first word (the recipient) is `to`.
    std::vector<std::string> framesTo(uint32_t type, uint32_t to) const {
        std::vector<std::string> out;
        for (const sim::Frame& f : server_.frames()) {
            if (f.type != type || f.body.size() < 4) continue;
            uint32_t recipient = 0;
            for (int i = 3; i >= 0; --i)
                recipient = recipient << 8 | static_cast<uint8_t>(f.body[i]);
            if (recipient == to) out.push_back(f.body);
        }
        return out;
    }

    sim::LoginServer server_;
    sim::ConnectedState state_{server_};
    std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace plover::test
