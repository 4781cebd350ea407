// Where the codecs' notes go. The codecs know no log of their own: the protocol client
// points this hook at its debug log (gg_codecs_set_log), so a note such as
// "// gg_cp_to_utf8() not enough memory\n" is filtered and written like the protocol's own
// lines. Without a hook the notes are dropped. Every function keeps errno unchanged.
#pragma once

#include <cstdarg>

// Receives a note with its debug level bit (16 for notes from inside an operation) and a
// printf format with its arguments.
using gg_codecs_log_fn = void (*)(int level, const char* format, va_list ap);

// Installs the hook (null removes it). Safe from any thread.
void gg_codecs_set_log(gg_codecs_log_fn hook);

// Passes one note to the hook, if one is installed.
void gg_codecs_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The level bit of notes from inside an operation (the protocol's GG_DEBUG_MISC).
constexpr int GG_CODECS_LOG_MISC = 16;
