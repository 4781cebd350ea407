// Screenshots through the real GDI code on a virtual screen (run by with_xvfb.sh): a test
// window painted with known colours at a known place is captured into a PNG that the test
// decodes, and the selection window is opened, looked at and driven with posted mouse
// messages. A capture of the screen with the selection window open is kept as
// PLOVER_CAPTURE_DIR/screenshot-window.png for a person to look at.
#include "messaging/screenshot.h"

#include <gtest/gtest.h>
#include <png.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/files.h"
#include "platform/screen.h"
#include "sim/host/sim_host.h"

using plover::sim::LogEntry;
using plover::sim::SimHost;

namespace {

// Member order matters: sim is built before host and destroyed after it, so the simulator that
// supplies the host's control is still there while host is torn down.
struct TestHost {
    SimHost sim;
    Host host;

    TestHost() {
        host.setControl(sim.startInertCopy());
        // Drops what starting the control logged, so sent() sees only what the test itself caused.
        sim.clearLog();
    }
    // Copies the matching entries in log order and skips those going the other way. Tests compare
    // the size with 1, so a message sent twice fails as well as a missing one.
    std::vector<LogEntry> sent(const std::string& name) const {
        std::vector<LogEntry> found;
        for (const LogEntry& e : sim.log()) {
            if (e.name == name && e.direction == LogEntry::Direction::ToHost) found.push_back(e);
        }
        return found;
    }
};

// Pixels are packed three bytes each, row after row from the top, with no padding. pixel() does no
// range check: x and y must lie inside width and height.
struct Png {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    uint32_t pixel(int x, int y) const {
        // With width 64, pixel (1, 2) starts at byte (2 * 64 + 1) * 3 = 387.
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

// Decodes an 8-bit RGB PNG; width 0 when it is not one.
Png readPng(const std::string& hostPath) {
    Png result;
    FILE* file = std::fopen(plover::platform::nativePath(hostPath).c_str(), "rb");
    if (!file) return result;
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    // A read of zero bytes ends the loop, at the end of the file or on an error; what was read is
    // judged by the checks below.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(file);
    // The raw header is checked because libpng's simplified read would convert other formats to
    // RGB and hide the difference. After the 8-byte signature and 8 bytes of chunk length and
    // type, IHDR data starts at 16: bit depth is byte 24, colour type 25, interlacing 28, and its
    // CRC ends at 33.
    if (bytes.size() < 33 || bytes[24] != 8 || bytes[25] != PNG_COLOR_TYPE_RGB || bytes[28] != 0) {
        return result;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return result;
    // Set after the begin call, which fills format with the file's own, and before PNG_IMAGE_SIZE,
    // which depends on it.
    image.format = PNG_FORMAT_RGB;
    result.rgb.resize(PNG_IMAGE_SIZE(image));
    // Row stride 0 means tightly packed rows, as pixel() expects.
    if (!png_image_finish_read(&image, nullptr, result.rgb.data(), 0, nullptr)) return result;
    // The size is set only after a full decode, so every earlier return leaves width 0, the
    // failure sign callers test.
    result.width = static_cast<int>(image.width);
    result.height = static_cast<int>(image.height);
    return result;
}

// The test window: four quadrants of known colours, 64 x 32 at (100, 50).
constexpr int kLeft = 100, kTop = 50, kWidth = 64, kHeight = 32;
// As 0xRRGGBB, in the order top-left, top-right, bottom-left, bottom-right.
constexpr uint32_t kQuadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

uint32_t expectedColour(int x, int y) {
    // The lower half adds 2 and the right half adds 1: (40, 20) gives 2 + 1 = 3, yellow.
    return kQuadrants[(y >= kHeight / 2 ? 2 : 0) + (x >= kWidth / 2 ? 1 : 0)];
}

LRESULT CALLBACK paintedProc(HWND window, UINT number, WPARAM w, LPARAM l) {
    if (number == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = ::BeginPaint(window, &paint);
        for (int q = 0; q < 4; ++q) {
            const uint32_t c = kQuadrants[q];
            // COLORREF keeps red in its lowest byte, the reverse of kQuadrants, so the channels
            // are taken apart and passed through RGB.
            HBRUSH brush = ::CreateSolidBrush(RGB(c >> 16, (c >> 8) & 0xFF, c & 0xFF));
            // For q = 3 this is left 32, top 16, right 64, bottom 32. FillRect leaves out the
            // right and bottom edges, so neighbouring quadrants meet without overlapping.
            RECT r{(q % 2) * kWidth / 2, (q / 2) * kHeight / 2, (q % 2 + 1) * kWidth / 2,
                   (q / 2 + 1) * kHeight / 2};
            ::FillRect(dc, &r, brush);
            ::DeleteObject(brush);
        }
        ::EndPaint(window, &paint);
        return 0;
    }
    return ::DefWindowProcA(window, number, w, l);
}

// Runs this thread's messages for the whole time given, even when the queue is empty. Posted
// messages reach the windows made here only while something like this dispatches them.
void pump(int milliseconds) {
    const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
    while (::GetTickCount64() < end) {
        MSG message;
        while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageA(&message);
        }
        ::Sleep(10);
    }
}

struct PaintedWindow {
    HWND window = nullptr;
    PaintedWindow() {
        // The class stays registered after the first test, so a later registration fails; that
        // does no harm, as the window is created by class name.
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = paintedProc;
        windowClass.hInstance = ::GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "PloverPaintedWindow";
        ::RegisterClassA(&windowClass);
        // A bare popup has no caption or border, so its client area starts exactly at (kLeft,
        // kTop) and screen positions map straight to quadrants.
        window =
            ::CreateWindowExA(0, "PloverPaintedWindow", "", WS_POPUP | WS_VISIBLE, kLeft, kTop,
                              kWidth, kHeight, nullptr, nullptr, windowClass.hInstance, nullptr);
        ::UpdateWindow(window);
        pump(500);
    }
    ~PaintedWindow() {
        if (window) ::DestroyWindow(window);
    }
};

// The offset is where the painted window's top-left corner lies in the image: 0, 0 for a cropped
// rectangle, kLeft, kTop for a full screen. A failed ASSERT leaves only this helper; the calling
// test goes on.
void expectQuadrants(const std::string& name, int offsetX, int offsetY) {
    ASSERT_FALSE(name.empty());
    const Png png = readPng(name);
    ASSERT_GT(png.width, 0) << name;
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint32_t got = png.pixel(offsetX + x, offsetY + y);
            // The counter rises only on a mismatch, so the first five are printed while all of the
            // 2048 pixels are still counted.
            if (got != expectedColour(x, y) && wrong++ < 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << got;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

std::string captureDir() {
    return PLOVER_CAPTURE_DIR;
}

TEST(GdiScreenshot, PaintedWindowIsCapturedWholeAndAsRectangle) {
    TestHost t;
    PaintedWindow painted;
    ASSERT_NE(painted.window, nullptr);
    auto& screen = plover::platform::systemScreen();
    const auto size = screen.size();
    ASSERT_GT(size.width, kLeft + kWidth);
    // The clock moves on at each call, so the two shots below are not given the same time.
    int64_t now = 1700000000;
    const Screenshot shot(t.host, screen, [&now] { return now++; });
    {
        SCOPED_TRACE("dragged bottom-right to top-left");
        // The drag starts at (164, 82) and ends at (100, 50), so the corners must be put in order
        // to give a 64 x 32 image.
        expectQuadrants(shot.partial(kLeft + kWidth, kTop + kHeight, kLeft, kTop), 0, 0);
    }
    {
        SCOPED_TRACE("the whole screen");
        const std::string name = shot.full();
        const Png png = readPng(name);
        EXPECT_EQ(png.width, size.width);
        EXPECT_EQ(png.height, size.height);
        expectQuadrants(name, kLeft, kTop);
    }
}

TEST(GdiScreenshot, SelectionWindowIsShownAndItsDragQueuesTheRectangle) {
    TestHost t;
    PaintedWindow painted;
    const Screenshot shot(t.host, plover::platform::systemScreen(), [] { return 1700000100; });
    ASSERT_TRUE(shot.createWnd("4242"));
    // Looked at before any message runs: the real pointer over the window moves it too,
    // and a move sets the title to the position.
    HWND window = ::FindWindowA("ScreenshotWnd", "SCREENSHOT");
    ASSERT_NE(window, nullptr);
    pump(500);
    EXPECT_TRUE(::IsWindowVisible(window));
    char className[64] = {};
    ::GetClassNameA(window, className, sizeof className);
    EXPECT_STREQ(className, "ScreenshotWnd");
    RECT frame{};
    ::GetWindowRect(window, &frame);
    EXPECT_EQ(frame.left, 0);
    EXPECT_EQ(frame.top, 0);
    const auto* cnt = static_cast<const char*>(::GetPropA(window, "CNT"));
    ASSERT_NE(cnt, nullptr);
    EXPECT_STREQ(cnt, "4242");
    // The property holds a number in the handle itself, not a pointer: -1 until a button press
    // stores the start of the drag.
    EXPECT_EQ(reinterpret_cast<intptr_t>(::GetPropA(window, "X")), -1);

    // What a person sees: the frozen screen under the selection window.
    plover::platform::ScreenBitmap seen;
    ASSERT_TRUE(plover::platform::systemScreen().capture(seen));
    std::vector<uint8_t> rgb;
    for (int y = 0; y < seen.height; ++y) {
        for (int x = 0; x < seen.width; ++x) {
            const uint32_t p = seen.pixel(x, y);
            rgb.insert(rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
        }
    }
    const std::string seenName = captureDir() + "\\screenshot-window.png";
    ASSERT_TRUE(write_png_file(t.host, seenName, seen.width, seen.height, rgb.data()));
    {
        SCOPED_TRACE("the frozen copy lies where the screen showed it");
        expectQuadrants(seenName, kLeft, kTop);
    }

    // Down at the bottom-right corner, move, up at the top-left, in client coordinates as
    // the system would post them.
    POINT down{kLeft + kWidth, kTop + kHeight}, up{kLeft, kTop};
    ::ScreenToClient(window, &down);
    ::ScreenToClient(window, &up);
    ::PostMessageA(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(down.x, down.y));
    ::PostMessageA(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(up.x, up.y));
    // The posted messages only wait in the queue until this runs; the press then sets "X" and the
    // move sets the title.
    pump(200);
    char title[64] = {};
    ::GetWindowTextA(window, title, sizeof title);
    EXPECT_STREQ(title, (std::to_string(kLeft) + "x" + std::to_string(kTop)).c_str());
    EXPECT_EQ(reinterpret_cast<intptr_t>(::GetPropA(window, "X")), kLeft + kWidth);
    ::PostMessageA(window, WM_LBUTTONUP, 0, MAKELPARAM(up.x, up.y));
    pump(500);
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_FALSE(plover::platform::systemScreen().selectionOpen());

    const auto added = t.sent("HM_MESSAGE_ADD");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].number("type"), ChatMessage::TYPE_IMAGE);
    EXPECT_EQ(added[0].text("to"), "4242");
    expectQuadrants(added[0].text("body"), 0, 0);
}

// The screen as a person sees it now, kept as a PNG in the capture folder.
plover::platform::ScreenBitmap captureScreenAs(const TestHost& t, const std::string& name) {
    plover::platform::ScreenBitmap seen;
    EXPECT_TRUE(plover::platform::systemScreen().capture(seen));
    std::vector<uint8_t> rgb;
    for (int y = 0; y < seen.height; ++y) {
        for (int x = 0; x < seen.width; ++x) {
            const uint32_t p = seen.pixel(x, y);
            rgb.insert(rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
        }
    }
    EXPECT_TRUE(
        write_png_file(t.host, captureDir() + "\\" + name, seen.width, seen.height, rgb.data()));
    return seen;
}

// Red pixels on the outline of the rectangle with these corners (screen coordinates):
// samples along its four sides.
int redOnOutline(const plover::platform::ScreenBitmap& seen, int left, int top, int right,
                 int bottom) {
    int red = 0;
    for (int i = 1; i <= 8; ++i) {
        const int x = left + (right - left) * i / 9, y = top + (bottom - top) * i / 9;
        for (const auto& [px, py] :
             {std::pair{x, top}, std::pair{x, bottom}, std::pair{left, y}, std::pair{right, y}}) {
            red += seen.pixel(px, py) == 0xFF0000;
        }
    }
    return red;
}

TEST(GdiScreenshot, SelectionWindowOutlinesTheDragAndEscCancelsIt) {
    TestHost t;
    PaintedWindow painted;
    const Screenshot shot(t.host, plover::platform::systemScreen(), [] { return 1700000300; });
    ASSERT_TRUE(shot.createWnd("4242"));
    HWND window = ::FindWindowA("ScreenshotWnd", "SCREENSHOT");
    ASSERT_NE(window, nullptr);
    pump(500);
    EXPECT_EQ(::GetFocus(), window) << "the window has the keyboard, so Esc reaches it";

    // The button down above and left of the painted window, the pointer dragged past its
    // other corner, and not let go: the outline is drawn round what the drag covers.
    const int left = kLeft - 20, top = kTop - 20;
    auto moveTo = [&](int x, int y) {
        POINT p{x, y};
        ::ScreenToClient(window, &p);
        ::PostMessageA(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(p.x, p.y));
        pump(300);
    };
    POINT down{left, top};
    ::ScreenToClient(window, &down);
    ::PostMessageA(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(down.x, down.y));
    moveTo(kLeft + kWidth + 20, kTop + kHeight + 20);
    {
        SCOPED_TRACE("while dragging");
        const auto seen = captureScreenAs(t, "screenshot-dragging.png");
        EXPECT_EQ(redOnOutline(seen, left, top, kLeft + kWidth + 20, kTop + kHeight + 20), 32);
        // Inside, the frozen screen shows as it was.
        EXPECT_EQ(seen.pixel(kLeft + 2, kTop + 2), kQuadrants[0]);
        EXPECT_EQ(seen.pixel(kLeft + kWidth - 3, kTop + kHeight - 3), kQuadrants[3]);
    }
    // The pointer goes on: the outline follows it, the old one is gone.
    moveTo(kLeft + kWidth + 40, kTop + kHeight + 40);
    {
        SCOPED_TRACE("after a further move");
        const auto seen = captureScreenAs(t, "screenshot-dragging-further.png");
        EXPECT_EQ(redOnOutline(seen, left, top, kLeft + kWidth + 40, kTop + kHeight + 40), 32);
        int oldRed = 0;
        for (int i = 1; i <= 8; ++i) {
            oldRed += seen.pixel(kLeft + kWidth + 20, top + (kHeight + 40) * i / 9) == 0xFF0000;
        }
        EXPECT_EQ(oldRed, 0) << "the earlier outline's right side";
    }

    // Esc: the window goes, and nothing is captured or sent.
    ::PostMessageA(window, WM_KEYDOWN, VK_ESCAPE, 1);
    pump(300);
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_FALSE(plover::platform::systemScreen().selectionOpen());
    EXPECT_TRUE(t.sent("HM_MESSAGE_ADD").empty());
    EXPECT_FALSE(plover::platform::fileExists(plover::platform::nativePath(shot.fileName())));
}

TEST(GdiScreenshot, DragSelectionDrivesTheWindowToItsEnd) {
    TestHost t;
    PaintedWindow painted;
    const Screenshot shot(t.host, plover::platform::systemScreen(), [] { return 1700000200; });
    ASSERT_TRUE(shot.createWnd("77"));
    ASSERT_TRUE(plover::platform::systemScreen().dragSelection(kLeft, kTop, kLeft + kWidth,
                                                               kTop + kHeight));
    // Searched by class alone, since moves during the drag change the title.
    EXPECT_EQ(::FindWindowA("ScreenshotWnd", nullptr), nullptr);
    const auto added = t.sent("HM_MESSAGE_ADD");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].text("to"), "77");
    expectQuadrants(added[0].text("body"), 0, 0);
}

}  // namespace
