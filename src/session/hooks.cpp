/*
 * Holds one process-wide pointer to the installed hooks and answers a do-nothing set while it is
 * null.
 */
#include "session/hooks.h"

#include <atomic>

namespace {

SessionHooks noHooks;
std::atomic<SessionHooks*> installed{nullptr};

}  // namespace

SessionHooks& sessionHooks() {
    SessionHooks* hooks = installed.load(std::memory_order_acquire);
    return hooks ? *hooks : noHooks;
}

void setSessionHooks(SessionHooks* hooks) {
    installed.store(hooks, std::memory_order_release);
}
