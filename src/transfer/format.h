// The texts of the transfer window and the history: sizes and durations.
#pragma once

#include <cstdint>
#include <string>

namespace plover::transfer {

// "%.2f GB" above 0x3FFFFFFF, "%.2f MB" above 0xFFFFF, "%d B" below 1024, else "%.2f KB".
std::string formatSize(int32_t bytes);
// "%.2d:%.2d:%.2d": whole hours (not capped), minutes, seconds.
std::string formatDuration(int64_t seconds);

}  // namespace plover::transfer
