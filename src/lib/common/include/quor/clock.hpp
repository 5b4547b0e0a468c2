#pragma once
// The wall clock as every stored and logged timestamp of the host and the daemon reads it.

#include <chrono>
#include <cstdint>

namespace quor {

// Milliseconds since the Unix epoch by the wall clock; 0 when the clock reads before the epoch.
inline std::uint64_t wall_clock_millis() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace quor
