// The transfer window on the Win32 desktop, driven for real on the test run's virtual
// screen: the window of class "TransferWindow" found by its class, its title, the toolbar
// and the report-view list found by their names, the columns and the cells read back
// through the list view's own messages from this (another) thread, a toolbar button
// pressed with WM_COMMAND, and closing that only hides. A capture of the screen with the
// window and its rows goes to build/<preset>/captures/transfer_window.png.
// clang-format off
#include "platform/ui.h"
#include "screen_capture.h"

#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using plover::platform::ListWindowLayout;

std::wstring listText(HWND list, int row, int column) {
    wchar_t text[256] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 256;
    ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                   reinterpret_cast<LPARAM>(&item));
    return text;
}

ListWindowLayout transferLayout() {
    ListWindowLayout layout;
    layout.className = "TransferWindow";
    layout.title = "Transfery";
    layout.toolbarClass = "TransferToolbar";
    layout.listClass = "TransferList";
    layout.width = 650;
    layout.height = 400;
    layout.buttons = {{"Wyczyść", 0, nullptr}, {"Anuluj", 1, nullptr}};
    layout.columns = {{"Postęp", 100},  {"Nazwa pliku", 200}, {"Od/do", 50},    {"Rozmiar", 75},
                      {"Prędkość", 75}, {"Minęło", 75},       {"Pozostało", 75}};
    return layout;
}

TEST(TransferWindow, RealWindowShowsItsRowsAndColumns) {
    auto window = plover::platform::createDesktopListWindow(transferLayout());
    ASSERT_TRUE(window);
    std::atomic<int> pressed{-1};
    window->setCommandHandler([&](int command) { pressed = command; });
    window->insertRow(0, {"Zaakceptowano", "raport.pdf", "Ala", "2.00 MB"});
    window->insertRow(1, {"Zakończono", "zdjęcie.jpg", "Bob", "512.00 KB"});
    window->setCell(0, 0, "42.00%");
    window->setCell(0, 4, "120.00 KB/s");
    window->show();

    HWND top = ::FindWindowW(L"TransferWindow", nullptr);
    ASSERT_TRUE(top);
    wchar_t title[64] = {};
    ::GetWindowTextW(top, title, 64);
    EXPECT_STREQ(title, L"Transfery");
    EXPECT_TRUE(::IsWindowVisible(top));
    RECT frame{};
    ::GetWindowRect(top, &frame);
    EXPECT_EQ(frame.right - frame.left, 650);
    EXPECT_EQ(frame.bottom - frame.top, 400);
    EXPECT_TRUE(::FindWindowExW(top, nullptr, TOOLBARCLASSNAMEW, L"TransferToolbar"));
    HWND list = ::FindWindowExW(top, nullptr, WC_LISTVIEWW, L"TransferList");
    ASSERT_TRUE(list);
    EXPECT_TRUE(::GetWindowLongW(list, GWL_STYLE) & LVS_REPORT);

    const wchar_t* headers[] = {L"Postęp",   L"Nazwa pliku", L"Od/do",    L"Rozmiar",
                                L"Prędkość", L"Minęło",      L"Pozostało"};
    const int widths[] = {100, 200, 50, 75, 75, 75, 75};
    for (int c = 0; c < 7; ++c) {
        wchar_t text[64] = {};
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.pszText = text;
        column.cchTextMax = 64;
        ASSERT_TRUE(::SendMessageW(list, LVM_GETCOLUMNW, c, reinterpret_cast<LPARAM>(&column)));
        EXPECT_STREQ(text, headers[c]);
        EXPECT_EQ(column.cx, widths[c]);
    }
    EXPECT_EQ(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 2);
    EXPECT_EQ(listText(list, 0, 0), L"42.00%");
    EXPECT_EQ(listText(list, 0, 1), L"raport.pdf");
    EXPECT_EQ(listText(list, 0, 4), L"120.00 KB/s");
    EXPECT_EQ(listText(list, 1, 1), L"zdjęcie.jpg");
    EXPECT_EQ(listText(list, 1, 3), L"512.00 KB");
    // The facade reads the same cells back.
    EXPECT_EQ(window->cell(1, 0), "Zakończono");
    EXPECT_EQ(window->title(), "Transfery");
    ASSERT_EQ(window->columns().size(), 7u);
    EXPECT_EQ(window->columns()[1].text, "Nazwa pliku");

    const std::string captures = PLOVER_CAPTURE_DIR;
    ::CreateDirectoryA(("Z:" + captures).c_str(), nullptr);
    const std::string png = captures + "/transfer_window.png";
    std::string pngWindows = "Z:" + png;
    for (char& c : pngWindows) {
        if (c == '/') c = '\\';
    }
    ::DeleteFileA(pngWindows.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the window paint
    if (startScreenCapture(png)) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::GetFileAttributesA(pngWindows.c_str()) == INVALID_FILE_ATTRIBUTES &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_NE(::GetFileAttributesA(pngWindows.c_str()), INVALID_FILE_ATTRIBUTES);
    }

    // "Anuluj" runs its command on the window's thread.
    ::SendMessageW(top, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), 0);
    EXPECT_EQ(pressed.load(), 1);
    window->clearRows();
    EXPECT_EQ(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 0);
    // Closing hides the window; it stays for the next "Transfery".
    ::SendMessageW(top, WM_CLOSE, 0, 0);
    EXPECT_TRUE(::IsWindow(top));
    EXPECT_FALSE(::IsWindowVisible(top));
    window.reset();
    EXPECT_FALSE(::IsWindow(top));
}

}  // namespace
