// One loaded copy of the plug-in: its host pointer, its slot, its SessionState and the
// dispatch of host messages. IMessageProc forwards to the module's own instance; tests
// create as many Module objects as they need copies.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "host/host.h"
#include "plugin/services.h"
#include "session/session_state.h"

class Module {
  public:
    explicit Module(std::unique_ptr<PluginServices> services = makePluginServices());
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Every host message addressed to this copy. A null message or one shorter than a
    // host message is refused (SetError(1), 0).
    HostResult handle(HostMessage* message);

    Host& host() { return host_; }
    // Null before HM_START and after HM_END.
    SessionState* state() { return state_.load(std::memory_order_acquire); }
    PluginServices& services() { return *services_; }

    using Handler = HostResult (Module::*)(const HostMessage&);

  private:
    // Answered in every state.
    HostResult onInit(const HostMessage&);
    HostResult onDeinit(const HostMessage&);
    HostResult onPluginsLoaded(const HostMessage&);
    HostResult onSetColumns(const HostMessage&);
    HostResult onUiPrepare(const HostMessage&);
    HostResult onStart(const HostMessage&);
    HostResult onEnd(const HostMessage&);
    HostResult onAction(const HostMessage&);
    // The active handler.
    HostResult onGetStatus(const HostMessage&);
    HostResult onGetStatusInfo(const HostMessage&);
    HostResult onGetUid(const HostMessage&);
    HostResult onCanSendMessage(const HostMessage&);
    HostResult onSendMessage(const HostMessage&);
    HostResult onContactAdded(const HostMessage&);
    HostResult onContactRemoved(const HostMessage&);
    HostResult onConnect(const HostMessage&);
    HostResult onDisconnect(const HostMessage&);
    HostResult onAutoAway(const HostMessage&);
    HostResult onAutoBack(const HostMessage&);
    HostResult onSetStatus(const HostMessage&);
    HostResult onIsConnected(const HostMessage&);
    HostResult onStatusForward(const HostMessage&);

    // Waits for the thread of a slot to end, pumping the host's messages every 10 ms.
    void waitForThread(const ThreadSlot& slot);

    friend struct ModuleRoutes;

    Host host_;
    std::unique_ptr<PluginServices> services_;
    std::atomic<SessionState*> state_{nullptr};
    // Column names are built into one buffer that each definition overwrites.
    std::string columnName_;
};

// Signatures and display names of the plug-ins this one supersedes, in warning order.
struct SupersededPlugin {
    const char* signature;
    const char* displayName;
};
std::span<const SupersededPlugin> supersededPlugins();
// The warning for entry i of supersededPlugins(), UTF-8.
std::string supersededWarning(size_t index);
