#pragma once
// The supervisor's timings and limits. Production uses the defaults; tests pass a scaled copy.

#include <chrono>
#include <cstdint>

namespace quor::sidecar {

using std::chrono::milliseconds;

struct SidecarPolicy {
  milliseconds readiness_timeout{20'000};
  milliseconds probe_timeout{2'000};
  milliseconds readiness_retry{100};  // after a probe that found nothing listening
  milliseconds liveness_step{250};
  milliseconds liveness_interval{5'000};
  std::uint32_t missed_probes_before_restart = 4;
  std::uint32_t attempts = 8;  // the eighth consecutive failure gives up
  milliseconds stable_uptime{30'000};
  milliseconds backoff_base{250};
  milliseconds backoff_cap{8'000};
  milliseconds give_up_pause{60'000};
  // The stop sequence of one child.
  milliseconds shutdown_request_timeout{1'200};
  milliseconds exit_wait{1'500};
  milliseconds exit_poll{25};
};

// min(base × 2^min(max(n − 1, 0), 16), cap).
milliseconds sidecar_backoff(const SidecarPolicy& policy, std::uint32_t failures);

}  // namespace quor::sidecar
