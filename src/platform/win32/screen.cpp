// The Windows screen: the desktop read through GDI into a bottom-up 24-bit DIB section,
// and the selection window, a real window of class "ScreenshotWnd" titled "SCREENSHOT"
// that paints a frozen copy of the screen and reports the rectangle dragged on it.
//
// The window keeps the properties "CNT" (the recipient text, a block it owns),
// "X" and "Y" (where the left button went down, in screen coordinates; -1 until then).
// The frozen copy is painted in line with the screen, and mouse positions, which arrive
// in client coordinates, are converted to screen coordinates, so the window's caption
// and border do not shift the rectangle. While the button is down the dragged rectangle
// is outlined in red; Esc closes the window without a screenshot.
#include "platform/screen.h"

#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plover::platform {
namespace {

constexpr const char* kClassName = "ScreenshotWnd";
constexpr const char* kTitle = "SCREENSHOT";

// The window's own data, behind GWLP_USERDATA from WM_NCCREATE to WM_NCDESTROY.
struct SelectionWindow {
    SelectionHandler handler;
    HBITMAP frozen = nullptr;
    int width = 0;
    int height = 0;
    bool attached = false;
    // While the button is down: the rectangle dragged so far, in client coordinates
    // (where the button went down and where the pointer is).
    bool dragging = false;
    POINT anchor{0, 0};
    POINT pointer{0, 0};
};

// The colour of the dragged rectangle's outline and its width in pixels.
constexpr COLORREF kOutlineColour = RGB(255, 0, 0);
constexpr int kOutlineWidth = 2;

RECT draggedRect(const SelectionWindow& self) {
    return RECT{std::min(self.anchor.x, self.pointer.x), std::min(self.anchor.y, self.pointer.y),
                std::max(self.anchor.x, self.pointer.x), std::max(self.anchor.y, self.pointer.y)};
}

// The area the outline of `r` covers, for repainting it.
void invalidateOutline(HWND window, const RECT& r) {
    RECT area{r.left - kOutlineWidth, r.top - kOutlineWidth, r.right + kOutlineWidth + 1,
              r.bottom + kOutlineWidth + 1};
    ::InvalidateRect(window, &area, FALSE);
}

// Paints the frozen copy (in line with the screen) and, while dragging, the outline of
// the dragged rectangle, through a memory bitmap so that a move does not flicker.
void paintSelection(HWND window, HDC dc, const RECT& area, const SelectionWindow& self) {
    const int w = area.right - area.left, h = area.bottom - area.top;
    if (w <= 0 || h <= 0) return;
    HDC memory = ::CreateCompatibleDC(dc);
    HBITMAP canvas = ::CreateCompatibleBitmap(dc, w, h);
    HGDIOBJ oldCanvas = ::SelectObject(memory, canvas);
    ::PatBlt(memory, 0, 0, w, h, BLACKNESS);
    if (self.frozen) {
        // The frozen copy lines up with the screen: what the user drags over is where it
        // lies on the screen (only the caption and border hide a strip).
        POINT origin{area.left, area.top};
        ::ClientToScreen(window, &origin);
        HDC source = ::CreateCompatibleDC(dc);
        HGDIOBJ oldSource = ::SelectObject(source, self.frozen);
        ::BitBlt(memory, 0, 0, w, h, source, origin.x, origin.y, SRCCOPY);
        ::SelectObject(source, oldSource);
        ::DeleteDC(source);
    }
    if (self.dragging) {
        const RECT r = draggedRect(self);
        HPEN pen = ::CreatePen(PS_SOLID, kOutlineWidth, kOutlineColour);
        HGDIOBJ oldPen = ::SelectObject(memory, pen);
        HGDIOBJ oldBrush = ::SelectObject(memory, ::GetStockObject(NULL_BRUSH));
        ::Rectangle(memory, r.left - area.left, r.top - area.top, r.right - area.left + 1,
                    r.bottom - area.top + 1);
        ::SelectObject(memory, oldBrush);
        ::SelectObject(memory, oldPen);
        ::DeleteObject(pen);
    }
    ::BitBlt(dc, area.left, area.top, w, h, memory, 0, 0, SRCCOPY);
    ::SelectObject(memory, oldCanvas);
    ::DeleteObject(canvas);
    ::DeleteDC(memory);
}

std::atomic<HWND> openWindow{nullptr};

HINSTANCE thisModule() {
    HMODULE module = nullptr;
    ::GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&openWindow), &module);
    return module;
}

POINT toScreen(HWND window, LPARAM l) {
    POINT p{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
    ::ClientToScreen(window, &p);
    return p;
}

int intProperty(HWND window, const char* name) {
    return static_cast<int>(reinterpret_cast<intptr_t>(::GetPropA(window, name)));
}
void setIntProperty(HWND window, const char* name, int value) {
    ::SetPropA(window, name, reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)));
}

BOOL CALLBACK updateWindow(HWND window, LPARAM) {
    ::UpdateWindow(window);
    return TRUE;
}

// Hiding the selection window uncovers the screen, which is captured right after: the
// uncovered windows of this thread are repainted first (this thread is busy with the
// release and would otherwise paint them only afterwards), and the system is given a
// moment (bounded, 100 ms) to show what other programs' windows hold. Without this a
// screen that is not composited shows the uncovered area blank in the capture.
void settleUncoveredScreen() {
    for (int i = 0; i < 5; ++i) {
        MSG message;
        ::PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
        ::EnumThreadWindows(::GetCurrentThreadId(), updateWindow, 0);
        ::GdiFlush();
        ::Sleep(20);
    }
}

LRESULT CALLBACK selectionProc(HWND window, UINT number, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<SelectionWindow*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (number) {
        case WM_NCCREATE: {
            self =
                static_cast<SelectionWindow*>(reinterpret_cast<CREATESTRUCTA*>(l)->lpCreateParams);
            self->attached = true;
            ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
            break;
        }
        case WM_CREATE:
            setIntProperty(window, "X", -1);
            setIntProperty(window, "Y", -1);
            return 0;
        case WM_ERASEBKGND:
            return 1;  // the paint covers everything
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = ::BeginPaint(window, &paint);
            if (self) paintSelection(window, dc, paint.rcPaint, *self);
            ::EndPaint(window, &paint);
            return 0;
        }
        case WM_MOUSEMOVE: {
            const POINT p = toScreen(window, l);
            char title[32];
            std::snprintf(title, sizeof title, "%dx%d", static_cast<int>(p.x),
                          static_cast<int>(p.y));
            ::SetWindowTextA(window, title);
            if (self && self->dragging) {
                // The outline follows the pointer: the old one and the new one repainted.
                invalidateOutline(window, draggedRect(*self));
                self->pointer = POINT{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
                invalidateOutline(window, draggedRect(*self));
            }
            return 0;
        }
        case WM_LBUTTONDOWN: {
            const POINT p = toScreen(window, l);
            setIntProperty(window, "X", static_cast<int>(p.x));
            setIntProperty(window, "Y", static_cast<int>(p.y));
            if (self) {
                self->dragging = true;
                self->anchor = self->pointer = POINT{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
                invalidateOutline(window, draggedRect(*self));
            }
            // The drag goes on when the pointer leaves the window.
            ::SetCapture(window);
            return 0;
        }
        case WM_KEYDOWN:
            if (w != VK_ESCAPE) break;
            // Esc gives up the screenshot: nothing is captured or sent.
            if (self && self->handler.log) self->handler.log("ScreenshotWnd cancelled");
            if (::GetCapture() == window) ::ReleaseCapture();
            ::DestroyWindow(window);
            return 0;
        case WM_LBUTTONUP: {
            if (self) self->dragging = false;
            if (::GetCapture() == window) ::ReleaseCapture();
            ::ShowWindow(window, SW_HIDE);
            settleUncoveredScreen();
            const POINT p = toScreen(window, l);
            const auto* cnt = static_cast<const char*>(::GetPropA(window, "CNT"));
            const std::string recipient = cnt ? cnt : "";
            if (self && self->handler.released) {
                self->handler.released(intProperty(window, "X"), intProperty(window, "Y"),
                                       static_cast<int>(p.x), static_cast<int>(p.y), recipient);
            }
            ::DestroyWindow(window);
            return 0;
        }
        case WM_DESTROY:
            std::free(::RemovePropA(window, "CNT"));
            ::RemovePropA(window, "X");
            ::RemovePropA(window, "Y");
            return 0;
        case WM_NCDESTROY: {
            HWND expected = window;
            openWindow.compare_exchange_strong(expected, nullptr);
            if (self) {
                ::SetWindowLongPtrA(window, GWLP_USERDATA, 0);
                if (self->frozen) ::DeleteObject(self->frozen);
                delete self;
            }
            break;
        }
        default:
            break;
    }
    return ::DefWindowProcA(window, number, w, l);
}

bool registerClass() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = selectionProc;
    windowClass.hInstance = thisModule();
    windowClass.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    windowClass.lpszClassName = kClassName;
    return ::RegisterClassA(&windowClass) || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

class GdiScreen : public Screen {
  public:
    ScreenSize size() override {
        return {::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    }

    bool capture(ScreenBitmap& out) override {
        const ScreenSize s = size();
        if (s.width <= 0 || s.height <= 0) return false;
        HDC screenDc = ::GetDC(nullptr);
        if (!screenDc) return false;
        out.reset(s.width, s.height);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = out.paddedWidth;
        info.bmiHeader.biHeight = out.height;  // positive: bottom-up
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
        info.bmiHeader.biSizeImage = static_cast<DWORD>(out.bits.size());
        info.bmiHeader.biXPelsPerMeter = 3780;
        info.bmiHeader.biYPelsPerMeter = 3780;
        void* bits = nullptr;
        HBITMAP dib = ::CreateDIBSection(screenDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        HDC memory = dib ? ::CreateCompatibleDC(screenDc) : nullptr;
        bool ok = false;
        if (memory && bits) {
            HGDIOBJ old = ::SelectObject(memory, dib);
            ok = ::BitBlt(memory, 0, 0, out.width, out.height, screenDc, 0, 0, SRCCOPY) != 0;
            ::GdiFlush();
            if (ok) std::memcpy(out.bits.data(), bits, out.bits.size());
            ::SelectObject(memory, old);
        }
        if (memory) ::DeleteDC(memory);
        if (dib) ::DeleteObject(dib);
        ::ReleaseDC(nullptr, screenDc);
        return ok;
    }

    bool openSelection(const std::string& recipient, SelectionHandler handler) override {
        if (!registerClass()) return false;
        HDC screenDc = ::GetDC(nullptr);
        if (handler.log) {
            char line[48];
            std::snprintf(line, sizeof line, "hDesktopdc %d",
                          static_cast<int>(reinterpret_cast<intptr_t>(screenDc)));
            handler.log(line);
        }
        if (!screenDc) return false;
        auto* self = new SelectionWindow;
        self->handler = std::move(handler);
        const ScreenSize s = size();
        self->width = s.width;
        self->height = s.height;
        self->frozen = ::CreateCompatibleBitmap(screenDc, s.width, s.height);
        if (self->frozen) {
            HDC memory = ::CreateCompatibleDC(screenDc);
            HGDIOBJ old = ::SelectObject(memory, self->frozen);
            ::BitBlt(memory, 0, 0, s.width, s.height, screenDc, 0, 0, SRCCOPY);
            ::SelectObject(memory, old);
            ::DeleteDC(memory);
        }
        ::ReleaseDC(nullptr, screenDc);

        HWND window = ::CreateWindowExA(0, kClassName, kTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0,
                                        0, s.width, s.height, nullptr, nullptr, thisModule(), self);
        if (!window) {
            // Freed by WM_NCDESTROY once the window had received its data.
            if (!self->attached) {
                if (self->frozen) ::DeleteObject(self->frozen);
                delete self;
            }
            return false;
        }
        // The whole identifier: a conference's lists every member.
        auto* cnt = static_cast<char*>(std::calloc(recipient.size() + 1, 1));
        if (cnt) std::memcpy(cnt, recipient.c_str(), recipient.size());
        ::SetPropA(window, "CNT", cnt);
        openWindow.store(window);
        // In front and with the keyboard, so that Esc reaches it.
        ::SetForegroundWindow(window);
        ::SetFocus(window);
        ::UpdateWindow(window);
        return true;
    }

    bool dragSelection(int x1, int y1, int x2, int y2) override {
        HWND window = openWindow.load();
        if (!window) return false;
        POINT down{x1, y1}, up{x2, y2};
        ::ScreenToClient(window, &down);
        ::ScreenToClient(window, &up);
        ::PostMessageA(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(down.x, down.y));
        ::PostMessageA(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(up.x, up.y));
        ::PostMessageA(window, WM_LBUTTONUP, 0, MAKELPARAM(up.x, up.y));
        const ULONGLONG deadline = ::GetTickCount64() + 5000;
        while (::IsWindow(window) && ::GetTickCount64() < deadline) {
            MSG message;
            while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                ::TranslateMessage(&message);
                ::DispatchMessageA(&message);
            }
            if (::IsWindow(window)) ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        return !::IsWindow(window);
    }

    bool selectionOpen() override { return openWindow.load() != nullptr; }
};

}  // namespace

Screen& systemScreen() {
    static GdiScreen gdi;
    return gdi;
}

Screen& defaultScreen() {
    return systemScreen();
}

}  // namespace plover::platform
