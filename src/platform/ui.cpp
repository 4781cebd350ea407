#include "platform/ui.h"

#include <atomic>
#include <vector>

#include "platform/library.h"

namespace plover::platform {
namespace {

const PloverUiBridge* processBridge() {
    auto function = reinterpret_cast<PloverUiBridgeFunction>(findProcessSymbol("plover_ui_bridge"));
    const PloverUiBridge* bridge = function ? function() : nullptr;
    return bridge && bridge->size >= sizeof(PloverUiBridge) ? bridge : nullptr;
}

// Forwards to the host program's bridge when it has one, else to the desktop; records like
// HeadlessUi where there is neither.
class DefaultUi : public HeadlessUi {
  public:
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
        out.back() = '\0';
        return std::string(out.data());
    }
    bool openUrl(const std::string& url) override {
        const PloverUiBridge* bridge = processBridge();
        if (!bridge || !bridge->openUrl) {
            if (Ui* desktop = desktopUi()) return desktop->openUrl(url);
            return HeadlessUi::openUrl(url);
        }
        return bridge->openUrl(url.c_str()) != 0;
    }
};

DefaultUi defaultUi;
std::atomic<Ui*> installed{nullptr};

}  // namespace

Ui& ui() {
    Ui* u = installed.load(std::memory_order_acquire);
    return u ? *u : defaultUi;
}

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

}  // namespace plover::platform
