// The Linux screen: the root window of the X server named by DISPLAY, read with Xlib. A
// connection is opened for each call and closed after it, so no Xlib state outlives a
// capture and any thread may capture. Without a display the default screen is a
// ScriptedScreen. The selection window is the ScriptedScreen's stand-in over either.
#include "platform/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace plover::platform {
namespace {

// Position and width of a colour mask's bits.
struct Channel {
    int shift = 0;
    int bits = 0;
    explicit Channel(unsigned long mask) {
        if (!mask) return;
        while (!(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        while (mask & 1) {
            mask >>= 1;
            ++bits;
        }
    }
    uint8_t value(unsigned long pixel) const {
        if (bits == 0) return 0;
        const unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
        return static_cast<uint8_t>(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1ul << bits) - 1));
    }
};

class X11Screen : public ScriptedScreen {
  public:
    ScreenSize size() override {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return {};
        const int s = DefaultScreen(display);
        ScreenSize result{DisplayWidth(display, s), DisplayHeight(display, s)};
        XCloseDisplay(display);
        return result;
    }

    bool capture(ScreenBitmap& out) override {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return false;
        const Window root = DefaultRootWindow(display);
        XWindowAttributes attributes{};
        bool ok = false;
        if (XGetWindowAttributes(display, root, &attributes) && attributes.width > 0 &&
            attributes.height > 0) {
            XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
            if (image) {
                const Channel red(image->red_mask), green(image->green_mask),
                    blue(image->blue_mask);
                out.reset(image->width, image->height);
                for (int y = 0; y < out.height; ++y) {
                    uint8_t* row =
                        &out.bits[out.rowBytes() * static_cast<size_t>(out.height - 1 - y)];
                    for (int x = 0; x < out.width; ++x) {
                        const unsigned long p = XGetPixel(image, x, y);
                        row[x * 3] = blue.value(p);
                        row[x * 3 + 1] = green.value(p);
                        row[x * 3 + 2] = red.value(p);
                    }
                }
                XDestroyImage(image);
                ok = true;
            }
        }
        XCloseDisplay(display);
        return ok;
    }
};

Screen& chooseScreen() {
    const char* name = std::getenv("DISPLAY");
    if (name && *name) {
        if (Display* display = XOpenDisplay(nullptr)) {
            XCloseDisplay(display);
            return systemScreen();
        }
    }
    static ScriptedScreen scripted;
    return scripted;
}

}  // namespace

Screen& systemScreen() {
    static X11Screen x11;
    return x11;
}

Screen& defaultScreen() {
    static Screen& chosen = chooseScreen();
    return chosen;
}

}  // namespace plover::platform
