/*
 * Sends each debug line to a single destination: the session handler if set, else the plain
 * handler, else the log file or standard error when the level bit is enabled. Both printf-style
 * functions and the codecs' hook end in debugCommon.
 */
#include "protocol/debug.h"

#include <cerrno>

#include "codecs/log.h"

int gg_debug_level = 0;
void (*gg_debug_handler)(int, const char*, va_list) = nullptr;
void (*gg_debug_handler_session)(gg_session*, int, const char*, va_list) = nullptr;
FILE* gg_debug_file = nullptr;

namespace {

void debugCommon(gg_session* session, int level, const char* format, va_list ap) {
    const int savedErrno = errno;
    if (gg_debug_handler_session) {
        // The session is null for lines from gg_debug and from the codecs, so a handler has to
        // accept that.
        gg_debug_handler_session(session, level, format, ap);
    } else if (gg_debug_handler) {
        gg_debug_handler(level, format, ap);
    } else if (gg_debug_level & level) {
        std::vfprintf(gg_debug_file ? gg_debug_file : stderr, format, ap);
    }
    errno = savedErrno;
}

}  // namespace

void gg_debug(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    debugCommon(nullptr, level, format, ap);
    va_end(ap);
}

void gg_debug_session(gg_session* session, int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    debugCommon(session, level, format, ap);
    va_end(ap);
}

void gg_debug_attach_codecs() {
    gg_codecs_set_log(
        [](int level, const char* format, va_list ap) { debugCommon(nullptr, level, format, ap); });
}
