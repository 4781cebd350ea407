// Calling convention of the host's interface: stdcall on 32-bit Windows (the callee pops
// its arguments), the platform's default elsewhere.
#pragma once

#if defined(_WIN32) && !defined(_WIN64)
#define PLOVER_STDCALL __stdcall
#else
#define PLOVER_STDCALL
#endif

// Marks the one symbol the module exports.
#if defined(_WIN32)
#define PLOVER_EXPORT
#else
#define PLOVER_EXPORT __attribute__((visibility("default")))
#endif
