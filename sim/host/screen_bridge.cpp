/*
 * Lends the host program's screen to loaded modules through a table of C functions. A module
 * fetches the table with the exported function, and its calls are turned into calls on
 * hostScreen(), which is looked up anew at each call. Strings, bitmaps and callbacks cross as
 * plain pointers, so the adapters here wrap them in C++ objects and settle who owns them.
 */
#include "sim/host/screen_bridge.h"

#include <atomic>
#include <memory>

namespace plover::sim {
namespace {

// Null stands for platform::localScreen().
std::atomic<platform::Screen*> chosen{nullptr};

void bridgeSize(int* width, int* height) {
    const platform::ScreenSize s = hostScreen().size();
    if (width) *width = s.width;
    if (height) *height = s.height;
}

// The bitmap is a local, so the bits handed to deliver are good only until it returns; a receiver
// that needs them longer must copy them.
int bridgeCapture(void* context,
                  void (*deliver)(void*, int width, int height, int paddedWidth, const uint8_t*)) {
    platform::ScreenBitmap bitmap;
    if (!deliver || !hostScreen().capture(bitmap)) return 0;
    deliver(context, bitmap.width, bitmap.height, bitmap.paddedWidth, bitmap.bits.data());
    return 1;
}

// The module's context, handed back once (done) when the window no longer needs it.
struct ModuleSelection {
    ModuleSelection(void* context, void (*log)(void*, const char*),
                    void (*released)(void*, int, int, int, int, const char*), void (*done)(void*))
        : context(context), log(log), released(released), done(done) {}
    // A second copy would call done twice for one context.
    ModuleSelection(const ModuleSelection&) = delete;
    ModuleSelection& operator=(const ModuleSelection&) = delete;
    ~ModuleSelection() {
        if (done) done(context);
    }
    void* const context;
    void (*const log)(void*, const char*);
    void (*const released)(void*, int, int, int, int, const char*);
    void (*const done)(void*);
};

int bridgeOpenSelection(const char* recipient, void* context, void (*log)(void*, const char*),
                        void (*released)(void*, int, int, int, int, const char*),
                        void (*done)(void*)) {
    // Both callbacks share the selection, so done runs once, when the last of them is destroyed,
    // and the context stays usable as long as either can still be called.
    auto selection = std::make_shared<ModuleSelection>(context, log, released, done);
    platform::SelectionHandler handler;
    handler.log = [selection](const std::string& line) {
        if (selection->log) selection->log(selection->context, line.c_str());
    };
    handler.released = [selection](int x1, int y1, int x2, int y2, const std::string& r) {
        if (selection->released) selection->released(selection->context, x1, y1, x2, y2, r.c_str());
    };
    return hostScreen().openSelection(recipient ? recipient : "", std::move(handler)) ? 1 : 0;
}

const PloverScreenBridge kScreenBridge = {sizeof(PloverScreenBridge), bridgeSize, bridgeCapture,
                                          bridgeOpenSelection};

}  // namespace

// The acquire pairs with the release in setHostScreen, so a thread that sees the pointer also sees
// the screen it points to fully built.
platform::Screen& hostScreen() {
    platform::Screen* s = chosen.load(std::memory_order_acquire);
    return s ? *s : platform::localScreen();
}

void setHostScreen(platform::Screen* screen) {
    chosen.store(screen, std::memory_order_release);
}

}  // namespace plover::sim

extern "C" __attribute__((visibility("default"))) const PloverScreenBridge* plover_screen_bridge() {
    return &plover::sim::kScreenBridge;
}
