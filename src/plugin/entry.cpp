// The module's entry point: the one exported symbol, forwarding to this copy's Module.
// Loading and unloading the library run none of the plug-in's code; everything starts
// with host messages.
#include "host/host_api.h"
#include "plugin/module.h"

namespace {

Module& theModule() {
    static Module module;
    return module;
}

}  // namespace

extern "C" PLOVER_EXPORT HostResult PLOVER_STDCALL IMessageProc(HostMessage* message) {
    return theModule().handle(message);
}
