/*
 * Works out the pause before a relaunch, doubling it with each failure up to the policy's cap.
 */
#include "quor/sidecar/policy.hpp"

#include <algorithm>

namespace quor::sidecar {

milliseconds sidecar_backoff(const SidecarPolicy& policy, std::uint32_t failures) {
  // Zero and one failure both wait the base; three wait four times it. The limit of 16 keeps the
  // shift small.
  std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  auto wait = policy.backoff_base * (std::int64_t{1} << exponent);
  return std::min(wait, policy.backoff_cap);
}

}  // namespace quor::sidecar
