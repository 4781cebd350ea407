// Window properties: named integer values a program attaches to its windows (the host keeps
// a conversation's "MsgSession" mark on the conversation window this way).
//
// On Windows these are the window's own properties. Linux has no such windows: the running
// program may export `plover_window_bridge` (the simulated host does) and then keeps the
// properties of the window tokens it hands out; without a bridge the values live in a
// table of this module.
#pragma once

#include <cstdint>

namespace plover::platform {

// The value of the window's property `name`, or 0 when it is not set (or the window is
// gone).
intptr_t windowProperty(void* window, const char* name);
// Sets the property; false when the window does not take it.
bool setWindowProperty(void* window, const char* name, intptr_t value);

// A hidden window for programs that stand in for the host (a message-only window on
// Windows, a token elsewhere); null on failure. Release it with destroyPlainWindow.
void* createPlainWindow();
void destroyPlainWindow(void* window);

}  // namespace plover::platform

// The bridge a host program may export (C linkage, looked up by name at run time).
extern "C" {
struct PloverWindowBridge {
    uint32_t size;  // sizeof(PloverWindowBridge)
    intptr_t (*getProperty)(void* window, const char* name);
    int (*setProperty)(void* window, const char* name, intptr_t value);  // 1 when set
};
// Signature of the exported function `plover_window_bridge`.
typedef const PloverWindowBridge* (*PloverWindowBridgeFunction)();
}
