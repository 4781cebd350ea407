// One loaded copy of the plug-in: its host pointer, its slot, its feature managers, its
// Connection (HM_START to HM_END) and the dispatch of host messages. IMessageProc forwards
// to the module's own instance; tests create as many Module objects as they need copies.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugin/ui_definition.h"
#include "session/connection.h"
#include "session/feature.h"

// Builds a copy's feature managers, in the order they get events (plugin/features.cpp).
using FeatureFactory = std::function<FeatureList(CopyContext&)>;
FeatureList composeFeatures(CopyContext& copy);

class Module {
  public:
    explicit Module(const FeatureFactory& compose = composeFeatures);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Every host message addressed to this copy. A null message or one shorter than a
    // host message is refused (SetError(1), 0), and so is one whose handling throws (the
    // exception is logged; it never reaches the host).
    HostResult handle(HostMessage* message);

    Host& host() { return host_; }
    // Null before HM_START and after HM_END.
    Connection* connection() { return copy_.connection().get(); }
    SessionState* state() {
        Connection* c = connection();
        return c ? &c->state() : nullptr;
    }
    // The first manager of type F, or null.
    template <class F>
    F* feature() {
        for (const auto& f : features_) {
            if (auto* found = dynamic_cast<F*>(f.get())) return found;
        }
        return nullptr;
    }

    using Handler = HostResult (Module::*)(const HostMessage&);

  private:
    HostResult dispatch(HostMessage* message);
    // Answered in every state.
    HostResult onInit(const HostMessage&);
    HostResult onDeinit(const HostMessage&);
    HostResult onPluginsLoaded(const HostMessage&);
    HostResult onSetColumns(const HostMessage&);
    HostResult onUiPrepare(const HostMessage&);
    HostResult onStart(const HostMessage&);
    HostResult onEnd(const HostMessage&);
    HostResult onAction(const HostMessage&);
    // The frame's part of the active handler.
    HostResult onCanSendMessage(const HostMessage&, Connection&);
    HostResult onSendMessage(const HostMessage&, Connection&);
    HostResult onStatusForward(const HostMessage&);

    // Waits for the thread of a slot to end, pumping the host's messages every 10 ms.
    void waitForThread(const ThreadSlot& slot);

    friend struct ModuleRoutes;

    Host host_;
    CopyContext copy_{host_};
    FeatureList features_;
    FeatureRoutes routes_;
    // Column names are built into one buffer that each definition overwrites.
    std::string columnName_;
    // The actions as last defined: their texts stay where HM_ADD_ACTION pointed, for a
    // host that keeps the pointers rather than copying the texts.
    std::vector<ActionDefinition> actions_;
};

// Signatures and display names of the plug-ins this one supersedes, in warning order.
struct SupersededPlugin {
    const char* signature;
    const char* displayName;
};
std::span<const SupersededPlugin> supersededPlugins();
// The warning for entry i of supersededPlugins(), UTF-8.
std::string supersededWarning(size_t index);
