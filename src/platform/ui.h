// What the plug-in shows outside the host's windows: open and save file dialogs and web
// pages opened with the desktop's handler. Texts are UTF-8.
//
// The default Ui hands every request, in this order of preference, to
// - the running program's `plover_ui_bridge` when it exports one (the simulated host and
//   the console host do), so a host program can script the answers of a module it loaded;
// - the platform's desktop (desktopUi(): on Windows the common open and save dialogs and
//   the shell's "open" verb; on Linux web pages alone, through xdg-open in a desktop
//   session, see openUrlOnDesktop());
// - a HeadlessUi where there is no desktop (Linux builds): it records every request and
//   answers dialogs from answers queued by a test.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
// style, path must exist, current folder left unchanged, a save dialog asking before it
// replaces an existing file, multiple selection when asked (the first name is the
// answer), a 255-character name buffer; ShellExecute with "open"
// and the normal window state.
Ui* desktopUi();

// Where the platform has no desktop Ui but a desktop session runs (Linux with DISPLAY or
// WAYLAND_DISPLAY set), opens the address with the desktop's handler, xdg-open, started
// without a shell and not waited for; the answer says whether it could be started.
// Nothing (and nothing started) where there is no such session.
std::optional<bool> openUrlOnDesktop(const std::string& url);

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

// A window of its own with a toolbar above a report-view list (one row per item, one
// text per column). Texts are UTF-8. Every call may come from any thread; the calls are
// served one at a time, and each returns once the window has taken it.
struct ListColumn {
    std::string text;
    int width = 0;
};
struct ToolbarButton {
    std::string text;
    int command = 0;
    void* icon = nullptr;  // an icon handle, where the platform has them
};
struct ListWindowLayout {
    std::string className;  // window class
    std::string title;
    std::string toolbarClass;
    std::string listClass;
    int width = 0, height = 0;
    void* icon = nullptr;  // class icon
    std::vector<ToolbarButton> buttons;
    std::vector<ListColumn> columns;
};

class ListWindow {
  public:
    virtual ~ListWindow() = default;
    // Runs on the window's thread when a toolbar button is pressed (command of the button).
    virtual void setCommandHandler(std::function<void(int command)> handler) = 0;
    virtual void show() = 0;
    // Closing the window only hides it.
    virtual void hide() = 0;
    virtual bool visible() const = 0;
    // Inserts a row at `index` (at most rowCount()) with the first cells given.
    virtual void insertRow(int index, const std::vector<std::string>& cells) = 0;
    // Out-of-range rows and columns are ignored.
    virtual void setCell(int row, int column, const std::string& text) = 0;
    virtual void clearRows() = 0;
    virtual int rowCount() const = 0;
    // "" for cells out of range.
    virtual std::string cell(int row, int column) const = 0;
    virtual std::string title() const = 0;
    virtual std::vector<ListColumn> columns() const = 0;
};

// The platform's window (on desktops a real one; elsewhere a HeadlessListWindow, shown to
// the host program's bridge when it has one).
std::unique_ptr<ListWindow> createListWindow(const ListWindowLayout& layout);
// A HeadlessListWindow that the running program's bridge, if any, sees while it lives.
std::unique_ptr<ListWindow> createBridgedListWindow(const ListWindowLayout& layout);
// The same, or null when the running program has no bridge for windows.
std::unique_ptr<ListWindow> createBridgedListWindowIfBridged(const ListWindowLayout& layout);
// A real window on the desktop (class layout.className, with a toolbar and a report-view
// list), run by a thread of its own; null where there is no desktop.
std::unique_ptr<ListWindow> createDesktopListWindow(const ListWindowLayout& layout);

// The rows and columns in memory; a toolbar button is pressed with press().
class HeadlessListWindow : public ListWindow {
  public:
    explicit HeadlessListWindow(ListWindowLayout layout) : layout_(std::move(layout)) {}
    void setCommandHandler(std::function<void(int command)> handler) override;
    void show() override;
    void hide() override;
    bool visible() const override;
    void insertRow(int index, const std::vector<std::string>& cells) override;
    void setCell(int row, int column, const std::string& text) override;
    void clearRows() override;
    int rowCount() const override;
    std::string cell(int row, int column) const override;
    std::string title() const override { return layout_.title; }
    std::vector<ListColumn> columns() const override { return layout_.columns; }

    const ListWindowLayout& layout() const { return layout_; }
    // Presses a toolbar button on the calling thread; false when no button has it.
    bool press(int command);
    // Cell changes since the window was made (inserted rows count one each).
    uint64_t changes() const;

  private:
    const ListWindowLayout layout_;
    mutable std::mutex mutex_;
    std::function<void(int)> handler_;            // under mutex_
    std::vector<std::vector<std::string>> rows_;  // under mutex_
    bool visible_ = false;                        // under mutex_
    uint64_t changes_ = 0;                        // under mutex_
};

}  // namespace plover::platform

// The bridge a host program may export (C linkage, looked up by name at run time).
extern "C" {
// A window of the plug-in as the host program sees it through the bridge: its rows and
// its toolbar. Valid from listWindowCreated to listWindowDestroyed.
struct PloverListWindow {
    uint32_t size;      // sizeof(PloverListWindow)
    const char* title;  // UTF-8
    void* context;
    int (*rowCount)(void* context);
    int (*columnCount)(void* context);
    // Copies the cell's UTF-8 text into out (NUL-terminated, cut to outSize); 0 when the
    // cell does not exist.
    int (*cell)(void* context, int row, int column, char* out, uint32_t outSize);
    // Presses a toolbar button; 0 when no button has that command.
    int (*press)(void* context, int command);
};
struct PloverUiBridge {
    uint32_t size;  // sizeof(PloverUiBridge); the list-window members follow openUrl
    // Answers 1 with the chosen path copied into out (NUL-terminated), 0 when cancelled.
    int (*fileDialog)(int save, const char* title, const char* filterName,
                      const char* filterPattern, const char* initialName, char* out,
                      uint32_t outSize);
    // Answers 1 when the address was opened.
    int (*openUrl)(const char* url);
    // A window without a desktop was made / is going away (on the thread that made it,
    // which works for the host that started the plug-in).
    void (*listWindowCreated)(const PloverListWindow* window);
    void (*listWindowDestroyed)(const PloverListWindow* window);
};
// Signature of the exported function `plover_ui_bridge`.
typedef const PloverUiBridge* (*PloverUiBridgeFunction)();
}
