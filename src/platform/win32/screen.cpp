// The Windows screen: the desktop read through GDI into a bottom-up 24-bit DIB section,
// and the selection window, a real window of class "ScreenshotWnd" titled "SCREENSHOT"
// that paints a frozen copy of the screen and reports the rectangle dragged on it.
//
// The window keeps the properties "CNT" (the recipient text, a block it owns),
// "X" and "Y" (where the left button went down, in screen coordinates; -1 until then).
// The frozen copy is painted in line with the screen, and mouse positions, which arrive
// in client coordinates, are converted to screen coordinates, so the window's caption
// and border do not shift the rectangle.
#include "platform/screen.h"

#include <windows.h>
#include <windowsx.h>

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
};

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
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = ::BeginPaint(window, &paint);
            if (self && self->frozen) {
                // The frozen copy lines up with the screen: what the user drags over is
                // where it lies on the screen (only the caption and border hide a strip).
                POINT origin{0, 0};
                ::ClientToScreen(window, &origin);
                HDC memory = ::CreateCompatibleDC(dc);
                HGDIOBJ old = ::SelectObject(memory, self->frozen);
                ::BitBlt(dc, 0, 0, self->width, self->height, memory, origin.x, origin.y, SRCCOPY);
                ::SelectObject(memory, old);
                ::DeleteDC(memory);
            }
            ::EndPaint(window, &paint);
            return 0;
        }
        case WM_MOUSEMOVE: {
            const POINT p = toScreen(window, l);
            char title[32];
            std::snprintf(title, sizeof title, "%dx%d", static_cast<int>(p.x),
                          static_cast<int>(p.y));
            ::SetWindowTextA(window, title);
            return 0;
        }
        case WM_LBUTTONDOWN: {
            const POINT p = toScreen(window, l);
            setIntProperty(window, "X", static_cast<int>(p.x));
            setIntProperty(window, "Y", static_cast<int>(p.y));
            return 0;
        }
        case WM_LBUTTONUP: {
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
