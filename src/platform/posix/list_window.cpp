// Without a desktop the transfer list lives in memory.
#include "platform/ui.h"

namespace plover::platform {

std::unique_ptr<ListWindow> createDesktopListWindow(const ListWindowSpec&) {
    return nullptr;
}

std::unique_ptr<ListWindow> createListWindow(const ListWindowSpec& spec) {
    return createBridgedListWindow(spec);
}

}  // namespace plover::platform
