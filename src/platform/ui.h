// What the plug-in shows outside the host's windows: open and save file dialogs and web
// pages opened with the desktop's handler. Texts are UTF-8.
//
// The default Ui hands every request, in this order of preference, to
// - the running program's `plover_ui_bridge` when it exports one (the simulated host and
//   the console host do), so a host program can script the answers of a module it loaded;
// - the platform's desktop (desktopUi(): on Windows the common open and save dialogs and
//   the shell's "open" verb);
// - a HeadlessUi where there is no desktop (Linux builds): it records every request and
//   answers dialogs from answers queued by a test.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plover::platform {

struct FileDialogRequest {
    bool save = false;
    std::string title;
    std::string filterName;     // e.g. "Pliki XML"
    std::string filterPattern;  // e.g. "*.xml"
    std::string initialName;    // file name filled in, may be empty
    void* owner = nullptr;      // owner window, where the platform has windows
    bool multiSelect = false;
};

class Ui {
  public:
    virtual ~Ui() = default;
    // The chosen path, or nothing when the user cancelled.
    virtual std::optional<std::string> fileDialog(const FileDialogRequest& request) = 0;
    // Opens a web address with the "open" verb; false when nothing could open it.
    virtual bool openUrl(const std::string& url) = 0;
};

// The installed Ui; setUi(nullptr) restores the platform's default.
Ui& ui();
void setUi(Ui* ui);

// The platform's own dialogs and shell, or null where the platform has no desktop.
// Windows: GetOpenFileName or GetSaveFileName owned by request.owner (an HWND), explorer
// style, path must exist, current folder left unchanged, multiple selection when asked
// (the first name is the answer), a 255-character name buffer; ShellExecute with "open"
// and the normal window state.
Ui* desktopUi();

class HeadlessUi : public Ui {
  public:
    // The answer of the next dialog: a path, or nothing for a cancelled dialog. A dialog
    // with no queued answer is cancelled.
    void queueAnswer(std::optional<std::string> path);
    std::vector<FileDialogRequest> dialogs() const;
    std::vector<std::string> urls() const;

    std::optional<std::string> fileDialog(const FileDialogRequest& request) override;
    bool openUrl(const std::string& url) override;

  private:
    mutable std::mutex mutex_;
    std::deque<std::optional<std::string>> answers_;
    std::vector<FileDialogRequest> dialogs_;
    std::vector<std::string> urls_;
};

}  // namespace plover::platform

// The bridge a host program may export (C linkage, looked up by name at run time).
extern "C" {
struct PloverUiBridge {
    uint32_t size;  // sizeof(PloverUiBridge)
    // Answers 1 with the chosen path copied into out (NUL-terminated), 0 when cancelled.
    int (*fileDialog)(int save, const char* title, const char* filterName,
                      const char* filterPattern, const char* initialName, char* out,
                      uint32_t outSize);
    // Answers 1 when the address was opened.
    int (*openUrl)(const char* url);
};
// Signature of the exported function `plover_ui_bridge`.
typedef const PloverUiBridge* (*PloverUiBridgeFunction)();
}
