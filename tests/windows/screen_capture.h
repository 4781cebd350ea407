// A capture of the whole virtual screen for the Windows tests that keep one for a person.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>

// Starts a capture of the whole virtual screen into PNG_UNIX_PATH; the file appears,
// complete, once it is written (renamed into place). The screen is read from the virtual
// screen's framebuffer, which Xvfb keeps as an X window dump (PLOVER_SCREEN_XWD): asking
// the server for the root window's image shows dialogs as black boxes. sh, a program of
// the machine, runs from its Z: path; under wine it gives no handle to wait on.
inline bool startScreenCapture(const std::string& pngUnixPath) {
    const char* screen = std::getenv("PLOVER_SCREEN_XWD");
    if (!screen) return false;
    const std::string partial = pngUnixPath + ".part";
    std::string command = "Z:\\bin\\sh -c \"convert 'xwd:" + std::string(screen) +
                          "' 'png:" + partial + "' && mv '" + partial + "' '" + pngUnixPath + "'\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return false;
    }
    if (process.hProcess) ::CloseHandle(process.hProcess);
    if (process.hThread) ::CloseHandle(process.hThread);
    return true;
}
