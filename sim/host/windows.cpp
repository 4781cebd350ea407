// The simulated host's message windows: one per contact row, what they show, and the
// window properties a plug-in module sets on them (through the window bridge where the
// platform has no windows of its own).
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/window.h"
#include "sim/host/sim_host.h"

namespace plover::sim {
namespace {

// Window properties of the tokens the simulated host hands out (platforms without
// windows). Process-wide: the tokens are unique in the process.
struct BridgeProperties {
    std::mutex mutex;
    std::map<std::pair<void*, std::string>, intptr_t> values;
};

BridgeProperties& bridgeProperties() {
    static BridgeProperties properties;
    return properties;
}

// A property that was never set reads as 0, so a caller cannot tell it from one stored as 0. A
// null name is looked up as the empty name.
intptr_t bridgeGet(void* window, const char* name) {
    BridgeProperties& p = bridgeProperties();
    std::lock_guard lock(p.mutex);
    auto it = p.values.find({window, name ? name : ""});
    return it == p.values.end() ? 0 : it->second;
}

// Answers 1 when stored, replacing an earlier value of the same name, and 0 without storing when
// the window or the name is null.
int bridgeSet(void* window, const char* name, intptr_t value) {
    if (!window || !name) return 0;
    BridgeProperties& p = bridgeProperties();
    std::lock_guard lock(p.mutex);
    p.values[{window, name}] = value;
    return 1;
}

// Walks the whole map because entries of other windows, possibly of other hosts, must stay.
// erase() hands back the next iterator, so the loop header advances nothing itself.
void forgetProperties(void* window) {
    BridgeProperties& p = bridgeProperties();
    std::lock_guard lock(p.mutex);
    for (auto it = p.values.begin(); it != p.values.end();) {
        it = it->first.first == window ? p.values.erase(it) : std::next(it);
    }
}

const PloverWindowBridge kWindowBridge = {sizeof(PloverWindowBridge), bridgeGet, bridgeSet};

}  // namespace

MessageWindow& SimHost::windowOf(int32_t row) {
    MessageWindow& window = windows_[row];
    // operator[] above makes an empty entry for a new row, and this test fills it once. Should
    // creation yield null, the next call tries again. The reference stays valid while other rows
    // are added, since std::map does not move its elements.
    if (!window.handle) {
        window.row = row;
        window.handle = platform::createPlainWindow();
    }
    return window;
}

void SimHost::showInWindow(int32_t row, const QueuedMessage& message) {
    // Row 0 is the user's own, and a row at or past the table's end does not exist: with 3 rows in
    // contacts_, only 1 and 2 pass.
    if (row < 1 || static_cast<size_t>(row) >= contacts_.size()) return;
    windowOf(row).shown.push_back(message);
}

void SimHost::showReceived(const QueuedMessage& message) {
    for (size_t row = 1; row < contacts_.size(); ++row) {
        auto& cells = contacts_[row].cells;
        // Column 1 holds the network and column 0 the identifier. The first matching row takes the
        // message; a sender that matches no row is shown nowhere.
        if (cells[1].number == static_cast<int32_t>(message.net) && cells[0].text == message.from) {
            showInWindow(static_cast<int32_t>(row), message);
            return;
        }
    }
}

HostResult SimHost::ownerWindow(const HostMessage& m) {
    const auto* query = reinterpret_cast<const OwnerWindowQuery*>(m.p1);
    if (!query) return ownerWindow_.load();  // the main window
    if (query->kind != 3) return 0;
    const auto row = static_cast<int32_t>(query->contact);
    if (row < 1 || static_cast<size_t>(row) >= contacts_.size()) return 0;
    return reinterpret_cast<HostResult>(windowOf(row).handle);
}

HostResult SimHost::runCommand(const HostMessage& m) {
    const auto* inner = reinterpret_cast<const HostMessage*>(m.p1);
    if (!inner) return 0;
    // The row is checked before the command id, so a row out of range answers 0 even for a known
    // command.
    const auto row = static_cast<int32_t>(inner->p1);
    if (row < 1 || static_cast<size_t>(row) >= contacts_.size()) return 0;
    switch (inner->id) {
        case HOST_CMD_OPEN_MESSAGE_WINDOW:
            windowOf(row).opened = true;
            return 1;
        case HOST_CMD_SHOW_CONTACT:
            shownContacts_.push_back(row);
            return 1;
        default:
            return 0;
    }
}

void SimHost::destroyWindows() {
    for (auto& [row, window] : windows_) {
        // Properties go first, found by the handle, so that none stay behind in the process-wide
        // map once the window is destroyed.
        forgetProperties(window.handle);
        platform::destroyPlainWindow(window.handle);
    }
    windows_.clear();
}

std::optional<MessageWindow> SimHost::messageWindow(int32_t row) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(row);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

intptr_t SimHost::windowProperty(int32_t row, const std::string& name) const {
    void* handle = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(row);
        if (it == windows_.end()) return 0;
        handle = it->second.handle;
    }
    return platform::windowProperty(handle, name.c_str());
}

uint32_t SimHost::submit(size_t copy, const ChatMessage& request) {
    ChatMessage queued = request;
    queued.flags |= ChatMessage::FLAG_SEND;
    HostMessage add;
    add.id = HM_MESSAGE_ADD;
    add.p1 = reinterpret_cast<HostParam>(&queued);
    MessageSelector selector;
    // The number answered for the add selects the message to process, so the two calls must stay
    // in this order. Both records are locals, so their pointers are good only until submit()
    // returns.
    selector.messageNumber = static_cast<uint32_t>(answer(copy, add));
    HostMessage process;
    process.id = HM_MESSAGE_PROCESS;
    process.p1 = reinterpret_cast<HostParam>(&selector);
    answer(copy, process);
    return selector.messageNumber;
}

std::vector<int32_t> SimHost::shownContacts() const {
    std::lock_guard lock(mutex_);
    return shownContacts_;
}

}  // namespace plover::sim

// The window bridge a plug-in module finds in this program (see platform/window.h).
extern "C" __attribute__((visibility("default"))) const PloverWindowBridge* plover_window_bridge() {
    return &plover::sim::kWindowBridge;
}
