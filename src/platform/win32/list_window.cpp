// The transfer list in memory until the Win32 list view takes its place.
#include "platform/ui.h"

namespace plover::platform {

std::unique_ptr<ListWindow> createListWindow(const ListWindowSpec& spec) {
    return createBridgedListWindow(spec);
}

}  // namespace plover::platform
