// The parts of the screen facility every platform shares: the bitmap layout, the scripted
// screen and the installed-screen switch. The platform's default screen is
// defaultScreen() of its half (posix/screen.cpp, win32/screen.cpp).
#include "platform/screen.h"

#include <atomic>
#include <utility>

namespace plover::platform {

Screen& defaultScreen();  // the platform half: systemScreen() or a ScriptedScreen

void ScreenBitmap::reset(int w, int h) {
    width = w > 0 ? w : 0;
    height = h > 0 ? h : 0;
    paddedWidth = (width + 3) / 4 * 4;
    bits.assign(rowBytes() * static_cast<size_t>(height), 0);
}

uint32_t ScreenBitmap::pixel(int x, int y) const {
    const uint8_t* p = &bits[rowBytes() * static_cast<size_t>(height - 1 - y) + size_t(x) * 3];
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

void ScreenBitmap::setPixel(int x, int y, uint32_t rgb) {
    uint8_t* p = &bits[rowBytes() * static_cast<size_t>(height - 1 - y) + size_t(x) * 3];
    p[0] = static_cast<uint8_t>(rgb);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb >> 16);
}

namespace {
std::atomic<Screen*> installed{nullptr};
}  // namespace

Screen& screen() {
    Screen* s = installed.load(std::memory_order_acquire);
    return s ? *s : defaultScreen();
}

void setScreen(Screen* s) {
    installed.store(s, std::memory_order_release);
}

ScriptedScreen::ScriptedScreen() {
    // Eight vertical colour bands over a top-to-bottom grey ramp.
    static constexpr uint32_t kBands[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                          0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
    setPicture(640, 480, [](int x, int y) {
        const uint32_t band = kBands[x / 80];
        const uint32_t ramp = static_cast<uint32_t>(y * 255 / 479);
        return y < 400 ? band : ramp << 16 | ramp << 8 | ramp;
    });
}

void ScriptedScreen::setPicture(int width, int height,
                                const std::function<uint32_t(int x, int y)>& rgb) {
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
    recipient_ = recipient.substr(0, 15);
    title_ = "SCREENSHOT";
    handler_ = std::move(handler);
    frozen_ = std::move(frozen);
    return true;
}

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
