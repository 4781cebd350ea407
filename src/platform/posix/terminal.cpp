#include "platform/terminal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace plover::platform {
namespace {

std::atomic<void (*)()> interruptHandler{nullptr};
std::atomic<int> interrupts{0};
pthread_t readerThread;

void wake(int) {}  // its delivery alone ends the reader's blocking read (EINTR)

void interrupted(int signal) {
    if (interrupts.fetch_add(1) > 0) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    if (auto handler = interruptHandler.load()) handler();
    // The signal may have reached another thread; the reader's read must end too.
    if (!pthread_equal(pthread_self(), readerThread)) pthread_kill(readerThread, SIGUSR1);
}

void install(int signal, void (*function)(int)) {
    struct sigaction action = {};
    action.sa_handler = function;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking read returns with EINTR
    sigaction(signal, &action, nullptr);
}

}  // namespace

bool stdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

void onInterrupt(void (*handler)()) {
    interruptHandler = handler;
    readerThread = pthread_self();
    install(SIGUSR1, wake);
    install(SIGINT, interrupted);
    install(SIGTERM, interrupted);
}

}  // namespace plover::platform
