// No desktop dialogs here: dialogs go to the recording HeadlessUi (or the host program's
// bridge). Web pages open with xdg-open when a desktop session runs.
#include "platform/ui.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace plover::platform {

Ui* desktopUi() {
    return nullptr;
}

std::optional<bool> openUrlOnDesktop(const std::string& url) {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!wayland || !*wayland)) return std::nullopt;
    // The address is one argument of its own (no shell sees it). The child starts a
    // grandchild that runs the handler and ends at once, so nothing is left to reap and
    // the caller never waits for the browser.
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execvp(argv[0], argv);
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace plover::platform
