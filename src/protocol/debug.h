// Protocol client debug log.
//
// Lines beginning with "** " are written on entry into an operation, lines beginning with
// "// " are notes from inside one. Each line carries a level bit; a line is written only
// when gg_debug_level has that bit (0 in this system, so nothing is written unless a
// developer raises it). Handlers, when installed, receive every line instead.
// Every function here keeps the caller's errno unchanged.
#pragma once

#include <cstdarg>
#include <cstdio>

struct gg_session;

enum : int {
    GG_DEBUG_NET = 1,
    GG_DEBUG_TRAFFIC = 2,
    GG_DEBUG_DUMP = 4,
    GG_DEBUG_FUNCTION = 8,
    GG_DEBUG_MISC = 16,
};

extern int gg_debug_level;
extern void (*gg_debug_handler)(int level, const char* format, va_list ap);
extern void (*gg_debug_handler_session)(gg_session* session, int level, const char* format,
                                        va_list ap);
// Where lines go without a handler; standard error when null.
extern FILE* gg_debug_file;

// True when a line of this level would go anywhere: callers on busy paths ask first, so
// with the log off nothing is formatted or passed on.
inline bool gg_debug_wanted(int level) {
    return gg_debug_handler || gg_debug_handler_session || (gg_debug_level & level);
}

void gg_debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void gg_debug_session(gg_session* session, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Points the codecs' log hook (codecs/log.h) at this log, so their notes are filtered and
// written like gg_debug lines. gg_session_new and gg_settings_reset call it.
void gg_debug_attach_codecs();
