// No desktop here: dialogs and web pages go to the recording HeadlessUi (or the host
// program's bridge).
#include "platform/ui.h"

namespace plover::platform {

Ui* desktopUi() {
    return nullptr;
}

}  // namespace plover::platform
