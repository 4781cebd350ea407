/*
 * Attaches pointer-sized values to windows as named properties, and makes and destroys
 * message-only windows that can carry them. A stored 0 reads the same as a missing property.
 */
#include "platform/window.h"

#include <windows.h>

namespace plover::platform {

intptr_t windowProperty(void* window, const char* name) {
    if (!window || !name) return 0;
    return reinterpret_cast<intptr_t>(::GetPropA(static_cast<HWND>(window), name));
}

bool setWindowProperty(void* window, const char* name, intptr_t value) {
    if (!window || !name) return false;
    return ::SetPropA(static_cast<HWND>(window), name, reinterpret_cast<HANDLE>(value)) != 0;
}

void* createPlainWindow() {
    return ::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             ::GetModuleHandleA(nullptr), nullptr);
}

namespace {

// EnumPropsExA lets its callback remove the property it was just handed, and TRUE moves it on to
// the next one.
BOOL CALLBACK removeProperty(HWND window, LPSTR name, HANDLE, ULONG_PTR) {
    ::RemovePropA(window, name);
    return TRUE;
}

}  // namespace

void destroyPlainWindow(void* window) {
    if (!window) return;
    // A window's properties are removed before it goes.
    ::EnumPropsExA(static_cast<HWND>(window), removeProperty, 0);
    ::DestroyWindow(static_cast<HWND>(window));
}

}  // namespace plover::platform
