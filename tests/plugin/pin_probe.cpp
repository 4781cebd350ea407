// A library that pins itself when asked, for the platform tests of pinOwnModule.
#include "platform/library.h"

#if defined(_WIN32)
#define PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PROBE_EXPORT int probe_pin() {
    return plover::platform::pinOwnModule() ? 1 : 0;
}
