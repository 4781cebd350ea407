// Painting on the X server DISPLAY names (apart from the tests: Xlib's macros clash with
// GoogleTest's names).
#pragma once

#include <cstdint>

// Paints rgb(x, y) (0xRRGGBB) over the root window's width x height pixels and waits
// until the server has done it. False when no display answers.
bool paintRoot(int width, int height, uint32_t (*rgb)(int x, int y));
