// The list window on the Win32 desktop: a top-level window of its own class with a flat
// toolbar and a report-view list view below it, run by a thread of its own that pumps its
// messages. Other threads reach the list with SendMessage, which the window's thread
// serves one message at a time. A host program that exports the UI bridge gets the
// in-memory window instead, so it can read the rows and press the buttons.
#include <windows.h>
// windows.h first: commctrl.h needs its types.
#include <commctrl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "platform/ui.h"
#include "platform/win32/wide_text.h"

namespace plover::platform {

namespace {

// Private to this window, in the range Windows leaves to applications. It exists because
// DestroyWindow works only on the thread that created the window, so the destructor has to ask
// that thread.
constexpr UINT kDestroyMessage = WM_APP + 1;

// The module holding this code, found by the function's own address: in a DLL,
// GetModuleHandle(nullptr) would name the host program instead. The reference count is left alone,
// so nothing has to be released.
HINSTANCE moduleInstance() {
    HMODULE module = nullptr;
    ::GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&moduleInstance), &module);
    return module;
}

// An icon handle the host gave, when it is one.
HICON realIcon(void* handle) {
    // GetIconInfo doubles as the test for a real icon, since it fails on other values. On success
    // it creates bitmaps that the caller owns, so they are deleted here, while the icon itself
    // stays with the host.
    ICONINFO info{};
    if (!handle || !::GetIconInfo(static_cast<HICON>(handle), &info)) return nullptr;
    if (info.hbmMask) ::DeleteObject(info.hbmMask);
    if (info.hbmColor) ::DeleteObject(info.hbmColor);
    return static_cast<HICON>(handle);
}

// The window thread runs loop(), which creates the window, lets build() fill it and then pumps
// messages until WM_QUIT. Public methods may be called from other threads: they read layout_,
// which is const, or send messages to the controls, and so depend on the pump still running.
// Button presses travel the other way, from proc() through command() to the handler, on the window
// thread.
class Win32ListWindow : public ListWindow {
  public:
    explicit Win32ListWindow(ListWindowLayout layout) : layout_(std::move(layout)) {
        // Started in the constructor body, when the members declared further down are already
        // initialized, because loop() uses them at once. The wait lets ok() see the outcome of
        // window creation.
        thread_ = startThread(&Win32ListWindow::run, this);
        if (thread_) created_.wait(10000);
    }
    ~Win32ListWindow() override {
        // Shutdown is a chain: this message leads to DestroyWindow, WM_DESTROY posts the quit
        // message, GetMessageW returns 0 and loop() ends, which the wait below looks for.
        if (HWND window = window_.load()) ::PostMessageW(window, kDestroyMessage, 0, 0);
        if (thread_) {
            waitThread(thread_, 10000);
            closeThread(thread_);
        }
    }
    bool ok() const { return window_.load() != nullptr; }

    void setCommandHandler(std::function<void(int)> handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void show() override { ::ShowWindow(window_.load(), SW_SHOWNORMAL); }
    void hide() override { ::ShowWindow(window_.load(), SW_HIDE); }
    bool visible() const override { return ::IsWindowVisible(window_.load()) != 0; }

    void insertRow(int index, const std::vector<std::string>& cells) override {
        const std::wstring first = wide(cells.empty() ? std::string() : cells[0]);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = index;
        // The API wants a non-const pointer but only reads the text on insertion. SendMessageW
        // returns after the list has handled the item, so the local string lives long enough.
        item.pszText = const_cast<wchar_t*>(first.c_str());
        const auto row = static_cast<int>(
            ::SendMessageW(list_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        // Inserting an item sets column 0 only, so the other cells follow one by one at the index
        // the list returned. That index is -1 on failure, and then nothing more is written.
        for (size_t c = 1; row >= 0 && c < cells.size(); ++c) {
            setCell(row, static_cast<int>(c), cells[c]);
        }
    }
    void setCell(int row, int column, const std::string& text) override {
        if (row < 0 || column < 0 || column >= static_cast<int>(layout_.columns.size())) return;
        const std::wstring w = wide(text);
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = const_cast<wchar_t*>(w.c_str());
        ::SendMessageW(list_, LVM_SETITEMTEXTW, static_cast<WPARAM>(row),
                       reinterpret_cast<LPARAM>(&item));
    }
    void clearRows() override { ::SendMessageW(list_, LVM_DELETEALLITEMS, 0, 0); }
    int rowCount() const override {
        return static_cast<int>(::SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0));
    }
    std::string cell(int row, int column) const override {
        if (row < 0 || row >= rowCount() || column < 0 ||
            column >= static_cast<int>(layout_.columns.size())) {
            return "";
        }
        // Room for 1023 characters and the terminating null; a longer cell text comes back cut.
        wchar_t text[1024] = {};
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = text;
        item.cchTextMax = 1024;
        ::SendMessageW(list_, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                       reinterpret_cast<LPARAM>(&item));
        return utf8(text);
    }
    std::string title() const override {
        wchar_t text[256] = {};
        ::GetWindowTextW(window_.load(), text, 256);
        return utf8(text);
    }
    // Asks the control rather than layout_, so a column the user has dragged wider is reported
    // with its present width.
    std::vector<ListColumn> columns() const override {
        std::vector<ListColumn> out;
        for (int c = 0; c < static_cast<int>(layout_.columns.size()); ++c) {
            wchar_t text[256] = {};
            LVCOLUMNW column{};
            column.mask = LVCF_TEXT | LVCF_WIDTH;
            column.pszText = text;
            column.cchTextMax = 256;
            if (!::SendMessageW(list_, LVM_GETCOLUMNW, static_cast<WPARAM>(c),
                                reinterpret_cast<LPARAM>(&column))) {
                break;
            }
            out.push_back({utf8(text), column.cx});
        }
        return out;
    }

  private:
    static uint32_t PLOVER_STDCALL run(void* self) {
        static_cast<Win32ListWindow*>(self)->loop();
        return 0;
    }

    static LRESULT CALLBACK proc(HWND window, UINT number, WPARAM w, LPARAM l) {
        // The this pointer passed to CreateWindowExW is stored with the first message that carries
        // it. Messages arriving earlier find self null, hence the checks below. WM_NCCREATE then
        // still goes on to DefWindowProcW, which must accept it for creation to continue.
        if (number == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
            ::SetWindowLongPtrW(window, GWLP_USERDATA,
                                reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32ListWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (number) {
            case WM_CLOSE:  // closing only hides the window
                ::ShowWindow(window, SW_HIDE);
                return 0;
            case WM_SIZE:
                if (self) self->arrange();
                return 0;
            case WM_COMMAND:
                // A toolbar click arrives with 0 in the high word, which equals BN_CLICKED. The
                // command is the low word, so ids must fit in 16 bits: 65537 would come out as 1.
                if (self && HIWORD(w) == BN_CLICKED) self->command(static_cast<int>(LOWORD(w)));
                return 0;
            case kDestroyMessage:
                ::DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                ::PostQuitMessage(0);
                return 0;
            default:
                return ::DefWindowProcW(window, number, w, l);
        }
    }

    // The handler is copied under the lock and called outside it, so it may itself call
    // setCommandHandler without deadlock. A handler replaced meanwhile can therefore still finish
    // one last call.
    void command(int c) {
        std::function<void(int)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(c);
    }

    void arrange() {
        HWND window = window_.load();
        // A size message can come before the window and its controls are recorded; there is
        // nothing to place then.
        if (!window || !toolbar_ || !list_) return;
        ::SendMessageW(toolbar_, TB_AUTOSIZE, 0, 0);
        RECT client{}, bar{};
        ::GetClientRect(window, &client);
        ::GetWindowRect(toolbar_, &bar);
        // The toolbar rectangle is in screen coordinates, but its height is the same in either
        // system: with a bar of 28 in a client area 400 high, the list starts at 28 and is 372
        // high.
        const int top = bar.bottom - bar.top;
        ::MoveWindow(list_, 0, top, client.right, client.bottom - top, TRUE);
    }

    void loop() {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES};
        ::InitCommonControlsEx(&controls);
        HINSTANCE instance = moduleInstance();
        const std::wstring className = wide(layout_.className);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = proc;
        windowClass.hInstance = instance;
        windowClass.hIcon = realIcon(layout_.icon);
        windowClass.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = className.c_str();
        // An existing class is accepted, so a second window with the same class name can open. On
        // any other failure the event is set before leaving, or the constructor would sit out its
        // full wait.
        if (!::RegisterClassW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            created_.set();
            return;
        }
        HWND window = ::CreateWindowExW(0, className.c_str(), wide(layout_.title).c_str(),
                                        WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                                        CW_USEDEFAULT, layout_.width, layout_.height, nullptr,
                                        nullptr, instance, this);
        if (window) build(window, instance);
        // Stored after build(), so a thread that sees a window handle also finds toolbar_ and
        // list_ filled in. The event follows even when creation failed, leaving window_ null for
        // ok() to report.
        window_ = window;
        created_.set();
        if (!window) return;
        MSG message;
        // GetMessageW returns 0 for WM_QUIT and -1 on an error; comparing with > 0 ends the loop
        // on both.
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        // A toolbar does not free the image list it was given, so that is done here, after the
        // message loop has ended.
        if (images_) ::ImageList_Destroy(images_);
        ::UnregisterClassW(className.c_str(), instance);
    }

    void build(HWND window, HINSTANCE instance) {
        toolbar_ = ::CreateWindowExW(0, TOOLBARCLASSNAMEW, wide(layout_.toolbarClass).c_str(),
                                     WS_CHILD | WS_VISIBLE | TBSTYLE_FLAT | TBSTYLE_LIST, 0, 0, 0,
                                     0, window, nullptr, instance, nullptr);
        ::SendMessageW(toolbar_, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
        ::SendMessageW(toolbar_, TB_SETBITMAPSIZE, 0, MAKELPARAM(16, 16));
        images_ = ::ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK,
                                     static_cast<int>(layout_.buttons.size()), 0);
        std::vector<std::wstring> texts;
        // The texts are all converted before the first c_str() is taken below: growing the vector
        // later could move the strings and leave earlier buttons with dangling pointers.
        for (const ToolbarButton& b : layout_.buttons) texts.push_back(wide(b.text));
        std::vector<TBBUTTON> buttons;
        for (size_t i = 0; i < layout_.buttons.size(); ++i) {
            TBBUTTON button{};
            HICON icon = realIcon(layout_.buttons[i].icon);
            // The image index comes from the list, not from the button's position, as buttons
            // without an icon add no image: icon, none, icon gives 0, I_IMAGENONE, 1.
            button.iBitmap = icon ? ::ImageList_AddIcon(images_, icon) : I_IMAGENONE;
            button.idCommand = layout_.buttons[i].command;
            button.fsState = TBSTATE_ENABLED;
            button.fsStyle = BTNS_BUTTON | BTNS_AUTOSIZE | BTNS_SHOWTEXT;
            button.iString = reinterpret_cast<INT_PTR>(texts[i].c_str());
            buttons.push_back(button);
        }
        ::SendMessageW(toolbar_, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images_));
        ::SendMessageW(toolbar_, TB_ADDBUTTONSW, buttons.size(),
                       reinterpret_cast<LPARAM>(buttons.data()));
        ::SendMessageW(toolbar_, TB_AUTOSIZE, 0, 0);

        list_ =
            ::CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, wide(layout_.listClass).c_str(),
                              WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SINGLESEL | LVS_NOSORTHEADER,
                              0, 0, 0, 0, window, nullptr, instance, nullptr);
        ::SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT,
                       LVS_EX_FULLROWSELECT);
        // Inserted in layout order, so position and subitem number agree with the index in
        // layout_.columns, which setCell() and cell() use as the column.
        for (size_t c = 0; c < layout_.columns.size(); ++c) {
            const std::wstring text = wide(layout_.columns[c].text);
            LVCOLUMNW column{};
            column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
            column.cx = layout_.columns[c].width;
            column.pszText = const_cast<wchar_t*>(text.c_str());
            column.iSubItem = static_cast<int>(c);
            ::SendMessageW(list_, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&column));
        }
        arrange();
    }

    const ListWindowLayout layout_;
    ThreadHandle thread_ = nullptr;
    Event created_{true, false};
    std::atomic<HWND> window_{nullptr};
    HWND toolbar_ = nullptr;  // written before created_ is set, then only read
    HWND list_ = nullptr;
    HIMAGELIST images_ = nullptr;  // window thread
    std::mutex mutex_;
    std::function<void(int)> handler_;  // under mutex_
};

}  // namespace

// Null when the window did not come up; the object is then destroyed on return, and its destructor
// still waits for the thread and closes its handle.
std::unique_ptr<ListWindow> createDesktopListWindow(const ListWindowLayout& layout) {
    auto window = std::make_unique<Win32ListWindow>(layout);
    if (!window->ok()) return nullptr;
    return window;
}

std::unique_ptr<ListWindow> createListWindow(const ListWindowLayout& layout) {
    // A host program with the bridge reads the rows itself; elsewhere the desktop shows them.
    std::unique_ptr<ListWindow> bridged = createBridgedListWindowIfBridged(layout);
    if (bridged) return bridged;
    // Without a bridge or a desktop window the headless one stands in, so the caller never
    // receives null.
    if (std::unique_ptr<ListWindow> desktop = createDesktopListWindow(layout)) return desktop;
    return std::make_unique<HeadlessListWindow>(layout);
}

}  // namespace plover::platform
