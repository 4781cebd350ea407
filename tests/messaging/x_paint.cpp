/*
 * Builds the picture in the client's memory, one 32-bit pixel at a time through rgb, and copies it
 * to the root window in one call. XSync comes before the connection is closed, so the drawing is
 * finished by then.
 */
#include "x_paint.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

bool paintRoot(int width, int height, uint32_t (*rgb)(int x, int y)) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const int s = DefaultScreen(display);
    // Allocated with malloc because XDestroyImage releases it with free; a 10 x 2 area takes 80
    // bytes.
    auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(width) * height * 4));
    XImage* image =
        XCreateImage(display, DefaultVisual(display, s), 24, ZPixmap, 0, data,
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) XPutPixel(image, x, y, rgb(x, y));
    }
    XPutImage(display, DefaultRootWindow(display), DefaultGC(display, s), image, 0, 0, 0, 0,
              static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display, False);
    XDestroyImage(image);  // frees data
    XCloseDisplay(display);
    return true;
}
