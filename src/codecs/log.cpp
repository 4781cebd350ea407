/*
 * Forwards notes through one shared atomic pointer, loaded once per note so that removing the hook
 * midway cannot turn the call null.
 */
#include "codecs/log.h"

#include <atomic>
#include <cerrno>

namespace {
std::atomic<gg_codecs_log_fn> hook{nullptr};
}  // namespace

void gg_codecs_set_log(gg_codecs_log_fn fn) {
    hook.store(fn);
}

void gg_codecs_log(int level, const char* format, ...) {
    const gg_codecs_log_fn fn = hook.load();
    if (!fn) return;
    const int saved = errno;
    va_list ap;
    va_start(ap, format);
    fn(level, format, ap);
    va_end(ap);
    errno = saved;
}
