#include "plugin/module.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>

#include "avatars/http.h"
#include "host/action_visibility.h"
#include "host/columns.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "plugin/ui_definition.h"
#include "protocol/debug.h"

namespace {

constexpr const char* kVersion = "1.0.18.0";
constexpr const char* kSignature = "Plover";
constexpr const char* kName = "Gadu-Gadu";
constexpr const char* kShortName = "GG";
constexpr const char* kUidName = "Nr gg";

// The host receives a string as an address inside the integer result, so pass only text that
// outlives the call, such as the constants above.
HostResult text(const char* s) {
    return reinterpret_cast<HostResult>(s);
}

// The record behind p1 of a host message, when it is one of type R: its first word is its
// size, and every field of R lies within it. Null for no record or a shorter one (the
// host may send a longer record; what lies beyond R is not read).
template <class R>
const R* sizedRecord(HostParam p1) {
    const auto* record = reinterpret_cast<const R*>(p1);
    if (!record || record->size < sizeof(R)) return nullptr;
    return record;
}

// Order matters: the index into this table also decides which sentence supersededWarning() picks
// and which word1 onPluginsLoaded() sends.
const SupersededPlugin kSuperseded[] = {
    {"GG", "GG"},
    {"GGImages", "GG Obrazki"},
    {"GGTransfers", "GG Pliki"},
    {"GGConference", "GG Konferencje"},
    {"GGAvatars", "GG Avatary"},
    {"GGScreenshot", "GG Zrzut ekranu"},
    {"GGContactBook", "GG Lista kontaktów"},
    {"GGDirectory", "GG Katalog publiczny"},
    {"GGHideStatus", "GG Ukryj status"},
};
constexpr size_t kSupersededWithAdvice = 5;  // the first five carry the longer sentence

}  // namespace

std::span<const SupersededPlugin> supersededPlugins() {
    return {kSuperseded, std::size(kSuperseded)};
}

// The index is not checked and must be below the table's size. Index 4 (GGAvatars) still gets the
// longer sentence, index 5 (GGScreenshot) the short one.
std::string supersededWarning(size_t index) {
    std::string name = kSuperseded[index].displayName;
    if (index < kSupersededWithAdvice)
        return "Wtyczka " + name + " jest przestarzała i niepotrzebna.";
    return "Wtyczka " + name + " jest przestarzała.";
}

struct Route {
    uint32_t id;
    Module::Handler handler;
};

// A friend of Module, because the table takes the addresses of private handlers.
struct ModuleRoutes {
    // Answered whatever the state.
    static constexpr Route direct[] = {
        {HM_INIT, &Module::onInit},
        {HM_DEINIT, &Module::onDeinit},
        {HM_PLUGINS_LOADED, &Module::onPluginsLoaded},
        {HM_SET_COLUMNS, &Module::onSetColumns},
        {HM_UI_PREPARE, &Module::onUiPrepare},
        {HM_START, &Module::onStart},
        {HM_END, &Module::onEnd},
        {HM_ACTION, &Module::onAction},
        {HM_STATUS_FORWARD, &Module::onStatusForward},
    };
    // Linear search where the first match wins; null tells dispatch() to go on to the routes that
    // need a Connection.
    static Module::Handler find(std::span<const Route> routes, uint32_t id) {
        for (const Route& route : routes) {
            if (route.id == id) return route.handler;
        }
        return nullptr;
    }
};

// Relies on the field order in Module: host_ and copy_ are built before features_, whose managers
// receive copy_, and routes_ exists by the time this body fills it. Moving those fields would hand
// out unconstructed objects.
Module::Module(const FeatureFactory& compose) : features_(compose(copy_)) {
    for (const auto& feature : features_) feature->declare(routes_);
}

// The Connection holds plain pointers to the managers. Members are destroyed in reverse order, so
// without this line copy_ would keep its reference until after features_ had gone.
Module::~Module() {
    copy_.setConnection(nullptr);
}

HostResult Module::handle(HostMessage* message) {
    // Nothing escapes into the host: an exception is logged and answered as not handled.
    try {
        return dispatch(message);
    } catch (const std::exception& e) {
        host_.log("IMessageProc(%u): %s", message ? unsigned(message->id) : 0u, e.what());
    } catch (...) {
        host_.log("IMessageProc(%u): unknown exception", message ? unsigned(message->id) : 0u);
    }
    host_.refuse();
    return 0;
}

HostResult Module::dispatch(HostMessage* message) {
    // Only shorter messages are turned away; a longer one passes, so a message may carry extra
    // fields behind the common header.
    if (!message || message->size < sizeof(HostMessage)) {
        host_.refuse();
        return 0;
    }
    // Identity answers: constants, the same in every state.
    switch (message->id) {
        case HM_GET_API_LEVEL:
            return PLUGIN_API_LEVEL;
        case HM_GET_PLUGIN_FLAGS:
            return PLUGIN_FLAGS;
        case HM_GET_NET:
            return NET_GG;
        case HM_GET_NET_FLAGS:
            return PLUGIN_NET_FLAGS;
        case HM_GET_VERSION:
            return text(kVersion);
        case HM_GET_SIGNATURE:
            return text(kSignature);
        case HM_GET_NAME:
        case HM_GET_NET_NAME:
            return text(kName);
        case HM_GET_NET_SHORT_NAME:
            return text(kShortName);
        case HM_GET_UID_NAME:
            return text(kUidName);
        default:
            break;
    }
    // Looked up before the Connection is fetched, so these messages work before the start and
    // after the end. A manager's route for one of these ids would never be reached.
    if (Handler handler = ModuleRoutes::find(ModuleRoutes::direct, message->id)) {
        return (this->*handler)(*message);
    }
    // The call holds the Connection it started with for its whole length.
    const std::shared_ptr<Connection> connection = copy_.connection();
    if (!connection) {
        // Without a Connection the status query still counts as handled and gets 0, while other
        // messages that come this far are refused.
        if (message->id == HM_GET_STATUS) return 0;
        host_.refuse();
        return 0;
    }
    // Both send messages go to the frame first, which picks a manager by message type; a manager
    // takes part through its send route, not through a message route for these ids.
    if (message->id == HM_CAN_SEND_MESSAGE) return onCanSendMessage(*message, *connection);
    if (message->id == HM_SEND_MESSAGE) return onSendMessage(*message, *connection);
    if (const auto* handler = routes_.findMessage(message->id)) {
        return (*handler)(*connection, *message);
    }
    host_.refuse();
    return 0;
}

// --- Life cycle ---------------------------------------------------------------------------

HostResult Module::onInit(const HostMessage& m) {
    host_.setControl(reinterpret_cast<HostControl*>(m.p1));
    return 1;
}

HostResult Module::onDeinit(const HostMessage&) {
    // Last word before the unload, with every worker ended (HM_END joined them).
    plover::avatars::curlGlobalCleanup();
    host_.setControl(nullptr);
    return 1;
}

HostResult Module::onPluginsLoaded(const HostMessage&) {
    auto plugins = supersededPlugins();
    for (size_t i = 0; i < plugins.size(); ++i) {
        // The host's answer is the id of the loaded plug-in, 0 if there is none. The same id goes
        // back in p1 of the warning.
        auto id = static_cast<uint32_t>(
            host_.send(HM_FIND_PLUGIN, reinterpret_cast<HostParam>(plugins[i].signature), 16));
        if (id == 0) continue;
        // The record carries only a pointer to this text, so the string has to live until
        // sendMessage() returns.
        std::string warning = toHost(supersededWarning(i));
        PluginWarning record;
        record.header.id = HM_PLUGIN_WARNING;
        record.header.p1 = id;
        record.header.p2 = reinterpret_cast<HostParam>(warning.c_str());
        // Follows the choice of sentence: GGAvatars at index 4 sends 2, GGDirectory at index 7
        // sends 0.
        record.word1 = i < kSupersededWithAdvice ? 2 : 0;
        record.word2 = 3;
        record.header.size = sizeof record;
        host_.sendMessage(record.header);
    }
    return 1;
}

HostResult Module::onSetColumns(const HostMessage&) {
    // Finds a free slot by probing for the LOGIN column of each slot in turn: if slots 0 and 1
    // already have theirs, a copy that starts at 0 settles on 2.
    uint32_t slot = host_.slot();
    while (host_.hasColumn(TABLE_CONFIG, static_cast<int32_t>(slotNumber(slot, col::LOGIN)))) {
        ++slot;
    }
    // Must precede the loop: host_.column() and host_.columnName() take no slot argument and work
    // from the one stored here.
    host_.setSlot(slot);
    for (const PluginColumn& column : pluginColumns()) {
        columnName_ = host_.columnName(column.name);
        ColumnRecord record;
        record.table = TABLE_CONFIG;
        record.column = host_.column(column.n);
        record.typeWord = column.typeWord;
        // The low byte of the type word is the value type; the higher bits are masked off for the
        // test. A text default travels as a pointer in the same integer field that holds a numeric
        // default.
        record.defaultValue = (column.typeWord & 0xFF) == HostValue::TEXT
                                  ? reinterpret_cast<intptr_t>(column.textDefault)
                                  : column.intDefault;
        record.name = columnName_.c_str();
        host_.sendRecord(record);
    }
    // This column number does not depend on the slot, so copies share the column and a later copy
    // finds it present and skips it.
    if (!host_.hasColumn(TABLE_CONTACTS, contactcol::AVATAR)) {
        columnName_ = kAvatarColumnName;
        ColumnRecord record;
        record.table = TABLE_CONTACTS;
        record.column = contactcol::AVATAR;
        record.typeWord = HostValue::TEXT;
        record.name = columnName_.c_str();
        host_.sendRecord(record);
    }
    return 1;
}

HostResult Module::onUiPrepare(const HostMessage&) {
    for (const IconSpec& icon : pluginIcons()) host_.send(HM_ADD_ICON, icon.id, icon.resource);
    actions_ = pluginActions(host_.slot());
    for (const ActionDefinition& action : actions_) {
        ActionEditRecord record;
        ActionRecord& a = record.action;
        a.number = action.number;
        a.parent = action.parent;
        a.kind = action.kind;
        a.text = action.text.c_str();
        a.icon = action.icon;
        a.width = action.width;
        record.parameter = action.parameter;
        a.size = action.edit ? sizeof(ActionEditRecord) : sizeof(ActionRecord);
        host_.send(HM_ADD_ACTION, reinterpret_cast<HostParam>(&record));
    }
    return 1;
}

HostResult Module::onStart(const HostMessage&) {
    if (copy_.connection()) return 1;  // a second start keeps the running state
    std::vector<Feature*> features;
    for (const auto& feature : features_) features.push_back(feature.get());
    auto connection = std::make_shared<Connection>(host_, std::move(features), copy_.endpoints());
    copy_.setConnection(connection);
    plover::net::startup();
    for (const auto& feature : features_) feature->started(*connection);
    return 1;
}

void Module::waitForThread(const ThreadSlot& slot) {
    // An empty handle means no thread to wait for. Otherwise the acquired handle is ours and has
    // to be closed below.
    plover::platform::ThreadHandle thread = slot.acquire();
    if (!thread) return;
    const bool alertable = !host_.isMainThread();
    // Waits in short steps so that the host's messages keep moving; one long wait would stall a
    // thread that needs the host to answer before it can finish. Any result but Timeout ends the
    // loop.
    while (plover::platform::waitThread(thread, 10, alertable) ==
           plover::platform::WaitResult::Timeout) {
        host_.pumpMessages();
    }
    plover::platform::closeThread(thread);
}

HostResult Module::onEnd(const HostMessage&) {
    std::shared_ptr<Connection> connection = copy_.connection();
    // A repeated end, or an end without a start, finds no Connection and still succeeds.
    if (!connection) return 1;
    for (const auto& feature : features_) feature->ending(*connection);
    // The pumping may deliver a status change (a reconnection, say) that starts a new
    // session thread: end that one too before the Connection goes.
    for (;;) {
        waitForThread(connection->pingThread);
        waitForThread(connection->sessionThread);
        // Both slots are checked again because either wait can let a new thread in: a ping thread
        // may start while the session thread is being waited for.
        if (!connection->pingThread.running() && !connection->sessionThread.running()) break;
        // Managers must tolerate repeated ending() calls, as each round has to tell them to stop
        // what has started since the last one.
        for (const auto& feature : features_) feature->ending(*connection);
    }
    if (!connection->stopWorkers()) {
        // A worker still runs on what the Connection owns: it is kept, not freed under it.
        new std::shared_ptr<Connection>(connection);
    }
    // The standard streams belong to the process and stay open. Clearing the pointer keeps a later
    // end from closing the same file twice.
    if (gg_debug_file && gg_debug_file != stderr && gg_debug_file != stdout) {
        std::fclose(gg_debug_file);
        gg_debug_file = nullptr;
    }
    // Both references are dropped before the network layer is shut down, so a Connection destroyed
    // here can still use it while closing.
    copy_.setConnection(nullptr);
    connection.reset();
    plover::net::cleanup();
    return 1;
}

HostResult Module::onAction(const HostMessage& m) {
    const auto* notice = sizedRecord<ActionNotice>(m.p1);
    if (!notice) {
        host_.refuse();
        return 0;
    }
    const uint32_t base = host_.column(0);
    if (notice->number <= base || notice->number >= base + kSlotStride) return 0;
    if (const auto* handler = routes_.findAction(notice->number - base)) {
        const std::shared_ptr<Connection> connection = copy_.connection();
        (*handler)(connection.get(), *notice);
    }
    return 0;
}

// --- Active handler -----------------------------------------------------------------------

HostResult Module::onCanSendMessage(const HostMessage& m, Connection&) {
    const auto* message = sizedRecord<ChatMessage>(m.p1);
    if (!message) {
        host_.refuse();
        return 0;
    }
    if (message->net != NET_GG || !(message->flags & ChatMessage::FLAG_SEND)) return 0;
    // Only what a composed manager sends counts as sendable.
    switch (message->type) {
        case ChatMessage::TYPE_CHAT:
            return routes_.findSend(SendKind::Chat) ? 1 : 0;
        case ChatMessage::TYPE_FILE:
            return routes_.findSend(SendKind::File) ? 1 : 0;
        case ChatMessage::TYPE_IMAGE:
            return routes_.findSend(SendKind::Image) ? 1 : 0;
        default:
            return 0;
    }
}

// Chat, conference, file and image requests go to the manager declared for their kind;
// a kind nobody declared is not handled (0).
HostResult Module::onSendMessage(const HostMessage& m, Connection& connection) {
    const auto* message = sizedRecord<ChatMessage>(m.p1);
    if (!message) {
        host_.refuse();
        return 0;
    }
    if (message->net != NET_GG) return 0;
    auto sendAs = [&](SendKind kind) {
        const auto* handler = routes_.findSend(kind);
        return handler && (*handler)(connection, *message);
    };
    switch (message->type) {
        case ChatMessage::TYPE_CHAT: {
            const std::string to = message->to ? message->to : "";
            // A conference row made by an older copy may lack the mark; its identifier
            // still lists the members.
            if (isConferenceRow(host_, host_.findContact(NET_GG, to))) {
                if (!host_.pluginInt(col::CONFERENCES_ON)) {
                    host_.showInfo(
                        toHost("Wiadomość nie została wysłana: konferencje są "
                               "wyłączone w ustawieniach"));
                    return 0;
                }
                return sendAs(SendKind::Conference) ? 2 : 0;
            }
            return sendAs(SendKind::Chat) ? 2 : 0;
        }
        case ChatMessage::TYPE_FILE:
            if (!routes_.findSend(SendKind::File)) return 0;
            // A file that cannot go out is answered as not sent (the user is told why).
            return sendAs(SendKind::File) ? 2 : 0;
        case ChatMessage::TYPE_IMAGE:
            if (!routes_.findSend(SendKind::Image)) return 0;
            sendAs(SendKind::Image);
            return 2;
        default:
            return 0;
    }
}

// A contact's status forwarded to us: the host falls back to our own id when no plug-in of
// the forward kind is loaded. Such a record lives on the forwarding call's stack, and
// whatever another sender puts behind p1 is its own: nothing is read or freed here.
HostResult Module::onStatusForward(const HostMessage&) {
    return 0;
}
