// The Windows desktop: the common open and save dialogs and the shell's "open" verb.
// Texts cross as UTF-8 and are handed to the wide-character calls, so Polish titles and
// file names show whatever the system's ANSI code page.
#include <windows.h>
// windows.h first: commdlg.h and shellapi.h need its types.
#include <commdlg.h>
#include <shellapi.h>

#include <string>

#include "platform/ui.h"
#include "platform/win32/wide_text.h"

namespace plover::platform {
namespace {

// The name buffer holds 255 characters, its terminating zero included.
constexpr DWORD kNameBuffer = 255;

class DesktopUi : public Ui {
  public:
    std::optional<std::string> fileDialog(const FileDialogRequest& request) override {
        const std::wstring title = wide(request.title);
        // One filter: its name, a zero, its pattern, two zeros.
        std::wstring filter = wide(request.filterName);
        filter += L'\0';
        filter += wide(request.filterPattern);
        filter += L'\0';

        wchar_t name[kNameBuffer] = {};
        const std::wstring initial = wide(request.initialName);
        initial.copy(name, kNameBuffer - 1);

        OPENFILENAMEW dialog = {};
        dialog.lStructSize = sizeof dialog;
        dialog.hwndOwner = static_cast<HWND>(request.owner);
        dialog.lpstrFilter = filter.c_str();
        dialog.nFilterIndex = 1;
        dialog.lpstrFile = name;
        dialog.nMaxFile = kNameBuffer;
        dialog.lpstrTitle = title.empty() ? nullptr : title.c_str();
        dialog.Flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
        if (request.multiSelect) dialog.Flags |= OFN_ALLOWMULTISELECT;
        // A save dialog asks before it replaces a file that exists.
        if (request.save) dialog.Flags |= OFN_OVERWRITEPROMPT;

        const BOOL chosen =
            request.save ? ::GetSaveFileNameW(&dialog) : ::GetOpenFileNameW(&dialog);
        // Cancelled, or the dialog failed (a name too long for the buffer among others).
        if (!chosen) return std::nullopt;
        // With several files chosen the buffer holds the folder, a zero and the names;
        // the answer is one path, the text before the first zero.
        name[kNameBuffer - 1] = L'\0';
        return utf8(name);
    }

    bool openUrl(const std::string& url) override {
        const std::wstring target = wide(url);
        const auto result = reinterpret_cast<INT_PTR>(
            ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        return result > 32;  // values up to 32 are errors
    }
};

DesktopUi desktop;

}  // namespace

Ui* desktopUi() {
    return &desktop;
}

// The desktop Ui above opens web pages here.
std::optional<bool> openUrlOnDesktop(const std::string&) {
    return std::nullopt;
}

}  // namespace plover::platform
