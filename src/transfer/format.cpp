/*
 * Turns byte counts and second counts into short display texts, formatting into a local buffer
 * that is copied into the returned string.
 */
#include "transfer/format.h"

#include <cstdio>

namespace plover::transfer {

std::string formatSize(uint32_t bytes) {
    char text[32];
    // Strict comparison: 0x3FFFFFFF itself falls to the next branch and rounds to "1024.00 MB".
    if (bytes > 0x3FFFFFFF) {
        std::snprintf(text, sizeof text, "%.2f GB", bytes / 1073741824.0);
    } else if (bytes > 0xFFFFF) {
        std::snprintf(text, sizeof text, "%.2f MB", bytes / 1048576.0);
    } else if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%u B", static_cast<unsigned>(bytes));
    } else {
        std::snprintf(text, sizeof text, "%.2f KB", bytes / 1024.0);
    }
    return text;
}

std::string formatDuration(int64_t seconds) {
    char text[48];
    // 3725 seconds give "01:02:05".
    std::snprintf(text, sizeof text, "%.2lld:%.2d:%.2d", static_cast<long long>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

}  // namespace plover::transfer
