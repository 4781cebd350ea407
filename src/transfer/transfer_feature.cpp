/*
 * Ties file transfers to the copy's connection through one TransferManager, built on the first
 * call of started. User routes lead to the manager or queue a send request, raw packets go to the
 * gg_dcc8 handlers, and session callbacks wrap their news in a gg_event for onEvent. mutex_ guards
 * manager_; while there is no manager, offers are refused and acceptances released.
 */
#include "transfer/transfer_feature.h"

#include <cstdlib>

#include "host/action_visibility.h"
#include "host/ui_ids.h"
#include "messaging/send_request.h"
#include "platform/ui.h"
#include "session/connection.h"

namespace plover::transfer {

TransferFeature::~TransferFeature() = default;

TransferManager* TransferFeature::manager() {
    // The lock covers the read alone. The raw pointer stays usable afterwards because nothing here
    // resets or replaces manager_ once it is set.
    MutexLock lock(mutex_);
    return manager_.get();
}

void TransferFeature::declare(FeatureRoutes& routes) {
    routes.send(SendKind::File, [this](Connection&, const ChatMessage& m) {
        TransferManager* transfers = manager();
        if (!transfers || !m.body || !m.to) return false;
        // strtoul stops at the first non-digit: "123abc" gives 123, and text without a leading
        // number gives 0, which is passed on.
        const uint32_t uin = static_cast<uint32_t>(std::strtoul(m.to, nullptr, 10));
        return transfers->sendFile(m.body, uin);
    });
    routes.action(act::TRANSFERS, [this](Connection*, const ActionNotice& notice) {
        if (notice.code != ActionNotice::CODE_USED) return;
        if (TransferManager* transfers = manager()) transfers->showWindow();
    });
    routes.action(act::SEND_FILE, [this](Connection*, const ActionNotice& notice) {
        const Host& host = copy_.host();
        if (answerActionShowing(host, act::SEND_FILE, notice)) return;
        if (notice.code != ActionNotice::CODE_USED) return;
        platform::FileDialogRequest request;
        request.title = "Wybierz plik";
        request.filterName = "Wszystkie pliki";
        request.filterPattern = "*.*";
        request.owner = reinterpret_cast<void*>(host.send(HM_GET_OWNER_WINDOW, 0));
        const std::optional<std::string> path = platform::ui().fileDialog(request);
        if (!path) return;
        queueSendRequest(host, ChatMessage::TYPE_FILE,
                         host.contactUid(static_cast<int32_t>(notice.contact)), toHost(*path));
    });
}

void TransferFeature::started(Connection&) {
    MutexLock lock(mutex_);
    // A later start keeps the first manager, so its callbacks ask copy_ for the current connection
    // at each call instead of capturing the argument. The shared_ptr holds that connection for the
    // length of the call.
    if (manager_) return;
    manager_ = std::make_unique<TransferManager>(
        copy_.host(),
        [this](const std::function<void(gg_session&)>& fn) {
            std::shared_ptr<Connection> c = copy_.connection();
            return c && c->withLoggedInSession(fn);
        },
        std::make_shared<const gg_endpoints>(copy_.endpoints()));
    // Installed under the lock, so manager() never gives out a manager without its starter. The
    // body gets no stop flag; stopping it early rests on cancel.
    manager_->setWorkerStarter([this](std::function<void()> body, std::function<void()> cancel) {
        std::shared_ptr<Connection> c = copy_.connection();
        return c && c->startWorker([body](const std::atomic<bool>&) { body(); }, std::move(cancel));
    });
}

void TransferFeature::loggedIn(Connection&, gg_session* session) {
    // A negotiation that never got its thread ends with its session.
    session->dcc8_release = &gg_dcc8_release_abandoned;
}

std::optional<int> TransferFeature::transferPacket(Connection&, gg_session* session, uint32_t type,
                                                   const char* body, size_t length,
                                                   gg_event* event) {
    return gg_dcc8_handle_packet(session, type, body, length, event);
}

void TransferFeature::transferOffered(Connection&, gg_dcc8* record) {
    TransferManager* transfers = manager();
    if (!transfers) {
        // The refusal needs the record, so it is sent before the free.
        gg_dcc8_reject(record, 2);
        gg_dcc8_free(record);
        return;
    }
    gg_event e{};
    e.type = GG_EVENT_DCC7_NEW;
    e.event.dcc7_new = record;
    transfers->onEvent(e);
}

void TransferFeature::transferAccepted(Connection&, gg_dcc8* record) {
    gg_event e{};
    e.type = GG_EVENT_DCC7_ACCEPT;
    e.event.dcc7_accept = record;
    if (TransferManager* transfers = manager()) {
        transfers->onEvent(e);
    } else {
        // With no manager to handle the event, the hold must be dropped here, or the record could
        // not be released.
        gg_dcc8_accepted(record);
    }
}

void TransferFeature::transferRejected(Connection&, uint32_t reason) {
    gg_event e{};
    e.type = GG_EVENT_DCC7_REJECT;
    e.event.dcc7_reject.reason = reason;
    if (TransferManager* transfers = manager()) transfers->onEvent(e);
}

void TransferFeature::transferConnected(Connection&, const gg_event_dcc7_connected& connected) {
    gg_event e{};
    e.type = GG_EVENT_DCC7_CONNECTED;
    e.event.dcc7_connected = connected;
    if (TransferManager* transfers = manager()) transfers->onEvent(e);
}

}  // namespace plover::transfer
