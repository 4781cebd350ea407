// Without a desktop the transfer list lives in memory.
#include "platform/ui.h"

namespace plover::platform {

std::unique_ptr<ListWindow> createDesktopListWindow(const ListWindowLayout&) {
    return nullptr;
}

std::unique_ptr<ListWindow> createListWindow(const ListWindowLayout& layout) {
    return createBridgedListWindow(layout);
}

}  // namespace plover::platform
