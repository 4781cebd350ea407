// A finished transfer in the host's message history (folder "Transfery\\GG").
#pragma once

#include <cstdint>
#include <string>

class Host;

namespace plover::transfer {

// The description text (CP1250): direction and file name, size, time taken, average speed.
// `fileName` is CP1250.
std::string transferHistoryText(const std::string& fileName, uint32_t size, int64_t elapsed,
                                bool incoming, double speed);

// Stores one history entry from or to `uin` (elapsed: seconds, at least 1; speed: KB/s,
// never 0).
void addTransferToHistory(const Host& host, const std::string& fileName, uint32_t uin,
                          uint32_t size, int64_t elapsed, bool incoming, double speed);

}  // namespace plover::transfer
