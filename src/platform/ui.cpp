#include "platform/ui.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/library.h"

namespace plover::platform {
namespace {

// Null when the program exports no such symbol, when its function answers null, or when the struct
// is too short to hold the members before listWindowCreated. Callers still check the individual
// function pointers.
const PloverUiBridge* processBridge() {
    auto function = reinterpret_cast<PloverUiBridgeFunction>(findProcessSymbol("plover_ui_bridge"));
    const PloverUiBridge* bridge = function ? function() : nullptr;
    // A program built before the list-window members still answers dialogs.
    return bridge && bridge->size >= offsetof(PloverUiBridge, listWindowCreated) ? bridge : nullptr;
}

// The size is compared before the window members are read, since a shorter struct from an older
// program ends before them.
bool bridgeHasListWindows(const PloverUiBridge* bridge) {
    return bridge && bridge->size >= sizeof(PloverUiBridge) && bridge->listWindowCreated &&
           bridge->listWindowDestroyed;
}

// A headless window the host program can read and press through its bridge.
class BridgedListWindow : public HeadlessListWindow {
  public:
    // Fills view_ completely before announcing it, because the host may call back from within
    // listWindowCreated. The callbacks are captureless lambdas, which convert to plain C function
    // pointers; the window itself travels as context.
    BridgedListWindow(const ListWindowLayout& layout, const PloverUiBridge* bridge)
        : HeadlessListWindow(layout), bridge_(bridge), title_(layout.title) {
        view_.size = sizeof view_;
        view_.title = title_.c_str();
        view_.context = this;
        view_.rowCount = [](void* c) { return static_cast<BridgedListWindow*>(c)->rowCount(); };
        view_.columnCount = [](void* c) {
            return static_cast<int>(static_cast<BridgedListWindow*>(c)->columns().size());
        };
        // The size test also keeps outSize - 1 from wrapping below zero. cell() checks the range
        // again under its own lock, so rows cleared in between give an empty text rather than a
        // bad access.
        view_.cell = [](void* c, int row, int column, char* out, uint32_t outSize) {
            auto* w = static_cast<BridgedListWindow*>(c);
            if (!out || !outSize || row < 0 || row >= w->rowCount() || column < 0 ||
                column >= static_cast<int>(w->columns().size())) {
                return 0;
            }
            const std::string text = w->cell(row, column);
            // Leaves one byte for the terminator: with outSize 4, "abcdef" is copied as "abc" and
            // out[3] becomes 0.
            const size_t n = text.size() < outSize - 1 ? text.size() : outSize - 1;
            std::memcpy(out, text.data(), n);
            out[n] = 0;
            return 1;
        };
        view_.press = [](void* c, int command) {
            return static_cast<BridgedListWindow*>(c)->press(command) ? 1 : 0;
        };
        bridge_->listWindowCreated(&view_);
    }
    // Runs before the members and the base class are destroyed, so the host can still read the
    // window during this call.
    ~BridgedListWindow() override { bridge_->listWindowDestroyed(&view_); }

  private:
    const PloverUiBridge* const bridge_;
    // Owns the characters view_.title points to; being const, it never moves them while the window
    // lives.
    const std::string title_;
    PloverListWindow view_{};
};

// Forwards to the host program's bridge when it has one, else to the desktop; records like
// HeadlessUi where there is neither.
class DefaultUi : public HeadlessUi {
  public:
    // A bridge without a fileDialog function counts as no bridge here, and the request goes on to
    // the desktop, then to the queued answers.
    std::optional<std::string> fileDialog(const FileDialogRequest& request) override {
        const PloverUiBridge* bridge = processBridge();
        if (!bridge || !bridge->fileDialog) {
            if (Ui* desktop = desktopUi()) return desktop->fileDialog(request);
            return HeadlessUi::fileDialog(request);
        }
        std::vector<char> out(4096, '\0');
        if (!bridge->fileDialog(request.save ? 1 : 0, request.title.c_str(),
                                request.filterName.c_str(), request.filterPattern.c_str(),
                                request.initialName.c_str(), out.data(),
                                static_cast<uint32_t>(out.size()))) {
            return std::nullopt;
        }
        // Guarantees a terminator even if the bridge filled the whole buffer.
        out.back() = '\0';
        return std::string(out.data());
    }
    bool openUrl(const std::string& url) override {
        const PloverUiBridge* bridge = processBridge();
        if (!bridge || !bridge->openUrl) {
            if (Ui* desktop = desktopUi()) return desktop->openUrl(url);
            // An empty optional means there is no desktop session, and the address is merely
            // recorded below. A false inside it is a real answer and is returned.
            if (auto opened = openUrlOnDesktop(url)) return *opened;
            return HeadlessUi::openUrl(url);
        }
        return bridge->openUrl(url.c_str()) != 0;
    }
};

DefaultUi defaultUi;
std::atomic<Ui*> installed{nullptr};

}  // namespace

// The acquire load pairs with the release store in setUi(), so a thread that sees a new Ui also
// sees it fully constructed.
Ui& ui() {
    Ui* u = installed.load(std::memory_order_acquire);
    return u ? *u : defaultUi;
}

// Only the pointer is kept: the caller owns the Ui and must keep it alive while any thread may
// still use a reference from ui().
void setUi(Ui* u) {
    installed.store(u, std::memory_order_release);
}

void HeadlessUi::queueAnswer(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(path));
}

std::vector<FileDialogRequest> HeadlessUi::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

std::vector<std::string> HeadlessUi::urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

// Records the request even when no answer is queued. Answers are used up in the order they were
// queued, one per dialog.
std::optional<std::string> HeadlessUi::fileDialog(const FileDialogRequest& request) {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(request);
    if (answers_.empty()) return std::nullopt;
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

bool HeadlessUi::openUrl(const std::string& url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    return true;
}

std::unique_ptr<ListWindow> createBridgedListWindowIfBridged(const ListWindowLayout& layout) {
    const PloverUiBridge* bridge = processBridge();
    if (bridgeHasListWindows(bridge)) return std::make_unique<BridgedListWindow>(layout, bridge);
    return nullptr;
}

std::unique_ptr<ListWindow> createBridgedListWindow(const ListWindowLayout& layout) {
    if (auto bridged = createBridgedListWindowIfBridged(layout)) return bridged;
    return std::make_unique<HeadlessListWindow>(layout);
}

void HeadlessListWindow::setCommandHandler(std::function<void(int)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void HeadlessListWindow::show() {
    std::lock_guard lock(mutex_);
    visible_ = true;
}

void HeadlessListWindow::hide() {
    std::lock_guard lock(mutex_);
    visible_ = false;
}

bool HeadlessListWindow::visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

// Keeps every row exactly as wide as the layout, which lets setCell() and cell() check a column
// against the layout alone. With three columns, one given cell leaves two empty texts, and surplus
// cells are dropped.
void HeadlessListWindow::insertRow(int index, const std::vector<std::string>& cells) {
    std::lock_guard lock(mutex_);
    // An index outside 0 to the row count, negative ones included, appends.
    if (index < 0 || index > static_cast<int>(rows_.size())) index = static_cast<int>(rows_.size());
    std::vector<std::string> row(layout_.columns.size());
    for (size_t i = 0; i < cells.size() && i < row.size(); ++i) row[i] = cells[i];
    rows_.insert(rows_.begin() + index, std::move(row));
    ++changes_;
}

void HeadlessListWindow::setCell(int row, int column, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 ||
        column >= static_cast<int>(layout_.columns.size())) {
        return;
    }
    rows_[row][column] = text;
    ++changes_;
}

// Leaves changes_ as it is; only insertRow() and setCell() raise it.
void HeadlessListWindow::clearRows() {
    std::lock_guard lock(mutex_);
    rows_.clear();
}

int HeadlessListWindow::rowCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(rows_.size());
}

std::string HeadlessListWindow::cell(int row, int column) const {
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 ||
        column >= static_cast<int>(layout_.columns.size())) {
        return "";
    }
    return rows_[row][column];
}

// Answers whether a button has the command, so a known command with no handler set still gives
// true.
bool HeadlessListWindow::press(int command) {
    std::function<void(int)> handler;
    {
        std::lock_guard lock(mutex_);
        bool known = false;
        for (const ToolbarButton& b : layout_.buttons) known = known || b.command == command;
        if (!known) return false;
        // Copied so that it can run after the lock is released: the mutex is not recursive, and a
        // handler that calls insertRow() or setCell() would otherwise deadlock. The copy also
        // survives a setCommandHandler() made meanwhile.
        handler = handler_;
    }
    // Outside the lock, as a window's thread runs its commands.
    if (handler) handler(command);
    return true;
}

uint64_t HeadlessListWindow::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

}  // namespace plover::platform
