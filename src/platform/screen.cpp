// The parts of the screen facility every platform shares: the bitmap layout, the scripted
// screen and the installed-screen switch. The platform's default screen is
// defaultScreen() of its half (posix/screen.cpp, win32/screen.cpp).
#include "platform/screen.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/library.h"

namespace plover::platform {

Screen& defaultScreen();  // the platform half: systemScreen() or a ScriptedScreen

Screen& localScreen() {
    // PLOVER_SCREEN=scripted (read at first use) asks for the scripted screen even where
    // the platform has a real one: tests whose pictures must not depend on a display.
    static Screen& chosen = []() -> Screen& {
        const char* wanted = std::getenv("PLOVER_SCREEN");
        if (wanted && std::string_view(wanted) == "scripted") {
            static ScriptedScreen scripted;
            return scripted;
        }
        return defaultScreen();
    }();
    return chosen;
}

void ScreenBitmap::reset(int w, int h) {
    // Negative sizes become 0, so the conversion to size_t below cannot turn them into a huge
    // allocation.
    width = w > 0 ? w : 0;
    height = h > 0 ? h : 0;
    // Rounds up to a multiple of 4: width 5 gives 8 / 4 * 4 = 8 pixels, or 24 bytes a row. Three
    // bytes times a multiple of 4 keeps each row 4-byte aligned, as the bitmap layout requires.
    paddedWidth = (width + 3) / 4 * 4;
    bits.assign(rowBytes() * static_cast<size_t>(height), 0);
}

uint32_t ScreenBitmap::pixel(int x, int y) const {
    // Flips y because the bottom row is stored first: at height 480, y = 0 reads row 479 and y =
    // 479 reads row 0. Nothing is range-checked, so the caller must keep x and y inside the
    // picture.
    const uint8_t* p = &bits[rowBytes() * static_cast<size_t>(height - 1 - y) + size_t(x) * 3];
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

void ScreenBitmap::setPixel(int x, int y, uint32_t rgb) {
    uint8_t* p = &bits[rowBytes() * static_cast<size_t>(height - 1 - y) + size_t(x) * 3];
    // Each cast keeps the low 8 bits, so 0x112233 is stored as 33, 22, 11 and bits above the red
    // byte are dropped.
    p[0] = static_cast<uint8_t>(rgb);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb >> 16);
}

namespace {

std::atomic<Screen*> installed{nullptr};

const PloverScreenBridge* processBridge() {
    auto function =
        reinterpret_cast<PloverScreenBridgeFunction>(findProcessSymbol("plover_screen_bridge"));
    const PloverScreenBridge* bridge = function ? function() : nullptr;
    return bridge && bridge->size >= sizeof(PloverScreenBridge) ? bridge : nullptr;
}

// The running program's screen, through its bridge.
class BridgedScreen : public Screen {
  public:
    explicit BridgedScreen(const PloverScreenBridge& bridge) : bridge_(bridge) {}

    ScreenSize size() override {
        ScreenSize s;
        bridge_.screenSize(&s.width, &s.height);
        return s;
    }
    // `out` travels through the bridge as the untyped context, because a plain function pointer
    // cannot capture it. The callback has no return value, so it reports a rejected picture by
    // emptying the bitmap, which the width test then turns into false.
    bool capture(ScreenBitmap& out) override {
        return bridge_.capture(
                   &out,
                   [](void* context, int width, int height, int paddedWidth, const uint8_t* bits) {
                       auto& bitmap = *static_cast<ScreenBitmap*>(context);
                       bitmap.reset(width, height);
                       // reset() computes its own padding. The copy below reads bits.size() bytes
                       // from the source, so a different row length would skew the picture or read
                       // past its end.
                       if (paddedWidth != bitmap.paddedWidth || !bits) {
                           bitmap.reset(0, 0);
                           return;
                       }
                       std::copy(bits, bits + bitmap.bits.size(), bitmap.bits.begin());
                   }) != 0 &&
               out.width > 0;
    }
    bool openSelection(const std::string& recipient, SelectionHandler handler) override {
        // The handler moves to the heap because the bridge may call it after this function
        // returns. The done callback is its sole owner and also runs when nothing was opened, so
        // deleting it here on failure would free it twice.
        auto* context = new SelectionHandler(std::move(handler));
        return bridge_.openSelection(
                   recipient.c_str(), context,
                   [](void* c, const char* line) {
                       auto* h = static_cast<SelectionHandler*>(c);
                       // A null line becomes an empty string, since building a std::string from
                       // null is undefined.
                       if (h->log) h->log(line ? line : "");
                   },
                   [](void* c, int x1, int y1, int x2, int y2, const char* r) {
                       auto* h = static_cast<SelectionHandler*>(c);
                       if (h->released) h->released(x1, y1, x2, y2, r ? r : "");
                   },
                   [](void* c) { delete static_cast<SelectionHandler*>(c); }) != 0;
    }
    // The program drives its own window.
    bool dragSelection(int, int, int, int) override { return false; }
    // The bridge has no call to ask this, so the answer is false even while the program shows a
    // selection window.
    bool selectionOpen() override { return false; }

  private:
    const PloverScreenBridge& bridge_;
};

Screen& bridgedOrLocal() {
    // The choice is made once and kept: a bridge that appears after the first call is not picked
    // up.
    static Screen* chosen = [] {
        const PloverScreenBridge* bridge = processBridge();
        if (!bridge) return &localScreen();
        static BridgedScreen bridged(*bridge);
        return static_cast<Screen*>(&bridged);
    }();
    return *chosen;
}

}  // namespace

Screen& screen() {
    // Acquire pairs with the release store in setScreen(), so a thread that sees the pointer also
    // sees the finished object behind it. Only the pointer is held: the installer keeps ownership
    // and must keep the screen alive while it is in use.
    Screen* s = installed.load(std::memory_order_acquire);
    return s ? *s : bridgedOrLocal();
}

void setScreen(Screen* s) {
    installed.store(s, std::memory_order_release);
}

ScriptedScreen::ScriptedScreen() {
    // Eight vertical colour bands over a top-to-bottom grey ramp.
    static constexpr uint32_t kBands[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                          0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
    // 640 / 80 gives band indexes 0 to 7, matching the table. The ramp is computed over the full
    // height but shows only from row 400, so the visible greys run from 400 * 255 / 479 = 212 to
    // 255.
    setPicture(640, 480, [](int x, int y) {
        const uint32_t band = kBands[x / 80];
        const uint32_t ramp = static_cast<uint32_t>(y * 255 / 479);
        return y < 400 ? band : ramp << 16 | ramp << 8 | ramp;
    });
}

void ScriptedScreen::setPicture(int width, int height,
                                const std::function<uint32_t(int x, int y)>& rgb) {
    // The picture is built before the lock is taken, so `rgb` may call back into this screen, and
    // readers see either the old picture or the complete new one.
    ScreenBitmap picture;
    picture.reset(width, height);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) picture.setPixel(x, y, rgb(x, y));
    }
    std::lock_guard lock(mutex_);
    picture_ = std::move(picture);
}

std::string ScriptedScreen::selectionTitle() const {
    std::lock_guard lock(mutex_);
    return title_;
}

ScreenSize ScriptedScreen::size() {
    std::lock_guard lock(mutex_);
    return {picture_.width, picture_.height};
}

bool ScriptedScreen::capture(ScreenBitmap& out) {
    std::lock_guard lock(mutex_);
    if (picture_.width == 0 || picture_.height == 0) return false;
    out = picture_;
    return true;
}

bool ScriptedScreen::openSelection(const std::string& recipient, SelectionHandler handler) {
    ScreenBitmap frozen;
    if (!capture(frozen)) return false;
    // The scripted screen has no device context; its stand-in is the number 1.
    if (handler.log) handler.log("hDesktopdc 1");
    std::lock_guard lock(mutex_);
    open_ = true;
    recipient_ = recipient;
    title_ = "SCREENSHOT";
    handler_ = std::move(handler);
    frozen_ = std::move(frozen);
    return true;
}

// The title is set before the release and survives it: a drag ending at (30, 40) leaves "30x40"
// after the window has closed. The inner scope frees mutex_ because finish() locks it again and
// rechecks open_.
bool ScriptedScreen::dragSelection(int x1, int y1, int x2, int y2) {
    {
        std::lock_guard lock(mutex_);
        if (!open_) return false;
        title_ = std::to_string(x2) + "x" + std::to_string(y2);
    }
    return finish(x1, y1, x2, y2);
}

bool ScriptedScreen::releaseSelection(int x, int y) {
    return finish(-1, -1, x, y);
}

// Clears open_ and moves the handler out in one locked step, so an opened selection is released at
// most once even if two threads try. The callback then runs unlocked and may use this screen, even
// to open the next selection.
bool ScriptedScreen::finish(int x1, int y1, int x2, int y2) {
    SelectionHandler handler;
    std::string recipient;
    {
        std::lock_guard lock(mutex_);
        if (!open_) return false;
        open_ = false;
        handler = std::move(handler_);
        recipient = std::move(recipient_);
        frozen_ = {};
    }
    if (handler.released) handler.released(x1, y1, x2, y2, recipient);
    return true;
}

bool ScriptedScreen::selectionOpen() {
    std::lock_guard lock(mutex_);
    return open_;
}

}  // namespace plover::platform
