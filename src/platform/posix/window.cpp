/*
 * Keeps integer properties for windows, keyed by window pointer and name. Each get or set first
 * looks for a bridge exported by the running process and hands the call to it; without one, a
 * mutex-guarded map in this module holds the values. Destroying a plain window also clears its
 * entries from that map.
 */
#include "platform/window.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/library.h"

namespace plover::platform {
namespace {

const PloverWindowBridge* processBridge() {
    auto function =
        reinterpret_cast<PloverWindowBridgeFunction>(findProcessSymbol("plover_window_bridge"));
    const PloverWindowBridge* bridge = function ? function() : nullptr;
    // A bridge reporting a smaller size than this struct may lack members called here, so it
    // counts as absent.
    return bridge && bridge->size >= sizeof(PloverWindowBridge) ? bridge : nullptr;
}

// Properties of windows when no host program keeps them.
struct LocalProperties {
    std::mutex mutex;
    std::map<std::pair<void*, std::string>, intptr_t> values;
};

LocalProperties& local() {
    static LocalProperties properties;
    return properties;
}

}  // namespace

intptr_t windowProperty(void* window, const char* name) {
    if (!window || !name) return 0;
    if (const PloverWindowBridge* bridge = processBridge())
        return bridge->getProperty(window, name);
    LocalProperties& p = local();
    std::lock_guard lock(p.mutex);
    auto it = p.values.find({window, name});
    return it == p.values.end() ? 0 : it->second;
}

bool setWindowProperty(void* window, const char* name, intptr_t value) {
    if (!window || !name) return false;
    if (const PloverWindowBridge* bridge = processBridge()) {
        return bridge->setProperty(window, name, value) != 0;
    }
    LocalProperties& p = local();
    std::lock_guard lock(p.mutex);
    p.values[{window, name}] = value;
    return true;
}

void* createPlainWindow() {
    // Only the unique address of this byte matters: it serves as the map key.
    return new char(0);
}

void destroyPlainWindow(void* window) {
    if (!window) return;
    {
        LocalProperties& p = local();
        std::lock_guard lock(p.mutex);
        for (auto it = p.values.begin(); it != p.values.end();) {
            // Entries go before the byte is freed, since a later allocation could reuse the
            // address and inherit them.
            it = it->first.first == window ? p.values.erase(it) : std::next(it);
        }
    }
    delete static_cast<char*>(window);
}

}  // namespace plover::platform
