#include "platform/terminal.h"

#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <atomic>

namespace plover::platform {
namespace {

std::atomic<void (*)()> interruptHandler{nullptr};
std::atomic<int> interrupts{0};
HANDLE readerThread = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI controlHandler(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (interrupts.fetch_add(1) > 0) return FALSE;  // the default: the process ends
    if (auto handler = interruptHandler.load()) handler();
    if (readerThread) CancelSynchronousIo(readerThread);  // the reader's ReadFile returns
    return TRUE;
}

}  // namespace

bool stdinIsTerminal() {
    return _isatty(_fileno(stdin)) != 0;
}

void onInterrupt(void (*handler)()) {
    interruptHandler = handler;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &readerThread, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    SetConsoleCtrlHandler(controlHandler, TRUE);
}

}  // namespace plover::platform
