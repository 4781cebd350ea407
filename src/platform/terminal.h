// The console a program runs in: whether a person types its input, and Ctrl-C.
#pragma once

namespace plover::platform {

// True when standard input is a terminal (an interactive session).
bool stdinIsTerminal();

// From now on the first Ctrl-C (or a termination request) calls `handler` instead of ending
// the program, and makes a read of standard input in progress on the calling thread return
// (end of input); a second one ends the program as usual. `handler` runs in a signal or
// console-control context: it may only store to lock-free atomics.
void onInterrupt(void (*handler)());

}  // namespace plover::platform
