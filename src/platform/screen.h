// The screen: its size, a copy of what it shows, and the selection window on which the
// user drags a rectangle over a frozen copy of it.
//
// Implementations: on Windows the desktop through GDI and a real window of class
// "ScreenshotWnd"; on Linux the root window of the X server named by DISPLAY; without a
// display a ScriptedScreen whose picture code sets (tests, the console). On Linux the
// selection window is the ScriptedScreen's stand-in on either screen: it is driven by
// dragSelection() and draws nothing.
//
// Threads: the selection window belongs to the thread that opened it; its messages run on
// that thread's message pump, and dragSelection() must be called there. capture() and
// size() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plover::platform {

struct ScreenSize {
    int width = 0;
    int height = 0;
};

// A copy of the screen in the layout of a bottom-up 24-bit device-independent bitmap:
// `height` rows, the first one the screen's bottom row; each row holds paddedWidth
// pixels (the width rounded up to a multiple of 4), each pixel stored blue, green, red.
struct ScreenBitmap {
    int width = 0;
    int height = 0;
    int paddedWidth = 0;
    std::vector<uint8_t> bits;  // rowBytes() * height bytes

    size_t rowBytes() const { return static_cast<size_t>(paddedWidth) * 3; }
    // Sizes the bitmap for a width x height screen (all pixels black).
    void reset(int width, int height);
    // The pixel at screen position (x, y), y counted from the top: 0xRRGGBB.
    uint32_t pixel(int x, int y) const;
    void setPixel(int x, int y, uint32_t rgb);
};

// What the selection window reports to the code that opened it.
struct SelectionHandler {
    // The window's debug lines ("hDesktopdc %d").
    std::function<void(const std::string& line)> log;
    // The left button went up and the window is hidden; it is destroyed right after this
    // returns. (x1, y1) is where the button went down, (-1, -1) when it never did; (x2,
    // y2) where it went up. Screen coordinates. `recipient` is the text the window was
    // opened with.
    std::function<void(int x1, int y1, int x2, int y2, const std::string& recipient)> released;
};

class Screen {
  public:
    virtual ~Screen() = default;
    // The screen's size in pixels; 0 x 0 when there is no screen.
    virtual ScreenSize size() = 0;
    // Copies the whole live screen into `out`; false when it cannot be read.
    virtual bool capture(ScreenBitmap& out) = 0;
    // Opens the selection window over a frozen copy of the screen for `recipient` (at
    // most 15 characters are kept). False, with nothing opened, when the screen cannot be
    // read.
    virtual bool openSelection(const std::string& recipient, SelectionHandler handler) = 0;
    // Drags on the open selection window as the user would: the left button down at
    // (x1, y1), a move to (x2, y2) and the button up there (screen coordinates). Returns
    // once the window has handled the release (bounded, a few seconds); false when no
    // selection window is open or it did not finish.
    virtual bool dragSelection(int x1, int y1, int x2, int y2) = 0;
    virtual bool selectionOpen() = 0;
};

// The platform's own screen: the desktop on Windows; on Linux the X server that DISPLAY
// names at each call (no screen when none answers).
Screen& systemScreen();
// This program's screen, chosen at first use: a ScriptedScreen when the environment has
// PLOVER_SCREEN=scripted; else systemScreen() on Windows, and on Linux the X server of
// DISPLAY when it answers, else a ScriptedScreen.
Screen& localScreen();

// The installed screen. setScreen(nullptr) restores the default: the screen of the
// running program when it exports `plover_screen_bridge` (the simulated host does, so a
// host program can show and drive a module's screen), else localScreen().
Screen& screen();
void setScreen(Screen* screen);

// A screen whose picture is set by code. Its initial picture is 640 x 480 of colour bands.
class ScriptedScreen : public Screen {
  public:
    ScriptedScreen();
    // Replaces the picture: width x height, pixel (x, y) from the top-left is rgb(x, y)
    // (0xRRGGBB). A 0 x 0 picture is no screen at all.
    void setPicture(int width, int height, const std::function<uint32_t(int x, int y)>& rgb);
    // The selection window's title ("SCREENSHOT", then the last mouse position "XxY").
    std::string selectionTitle() const;
    // The button going up without having gone down.
    bool releaseSelection(int x, int y);

    ScreenSize size() override;
    bool capture(ScreenBitmap& out) override;
    bool openSelection(const std::string& recipient, SelectionHandler handler) override;
    bool dragSelection(int x1, int y1, int x2, int y2) override;
    bool selectionOpen() override;

  private:
    bool finish(int x1, int y1, int x2, int y2);

    mutable std::mutex mutex_;
    ScreenBitmap picture_;
    bool open_ = false;
    std::string recipient_;
    std::string title_;
    SelectionHandler handler_;
    ScreenBitmap frozen_;  // what the window would paint
};

}  // namespace plover::platform

// The bridge a host program may export (C linkage, looked up by name at run time).
extern "C" {
struct PloverScreenBridge {
    uint32_t size;  // sizeof(PloverScreenBridge)
    void (*screenSize)(int* width, int* height);
    // Captures the screen and hands it to deliver() (bits: a bottom-up bitmap as
    // ScreenBitmap holds it, valid during the call); 0 when there is no screen.
    int (*capture)(void* context, void (*deliver)(void* context, int width, int height,
                                                  int paddedWidth, const uint8_t* bits));
    // Opens the selection window; the program calls log() and released() as the
    // SelectionHandler's, and done() once when it no longer needs the context. 0 when
    // nothing was opened (done() has been called).
    int (*openSelection)(const char* recipient, void* context,
                         void (*log)(void* context, const char* line),
                         void (*released)(void* context, int x1, int y1, int x2, int y2,
                                          const char* recipient),
                         void (*done)(void* context));
};
// Signature of the exported function `plover_screen_bridge`.
typedef const PloverScreenBridge* (*PloverScreenBridgeFunction)();
}
