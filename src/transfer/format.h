// The texts of the transfer window and the history: sizes and durations.
#pragma once

#include <cstdint>
#include <string>

namespace plover::transfer {

// "%.2f GB" above 0x3FFFFFFF, "%.2f MB" above 0xFFFFF, "%d B" below 1024, else "%.2f KB".
// Unsigned: a transferred file may be up to 4 GB, and one past 2 GB is no negative size.
std::string formatSize(uint32_t bytes);
// "%.2d:%.2d:%.2d": whole hours (not capped), minutes, seconds.
std::string formatDuration(int64_t seconds);

}  // namespace plover::transfer
