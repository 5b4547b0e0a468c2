#pragma once
// `daemon_bootstrap`: where the daemon listens and which token to send, for the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quor/command_error.hpp"
#include "quor/sidecar/state.hpp"

namespace quor::sidecar {

inline constexpr std::uint64_t DEFAULT_BOOTSTRAP_TIMEOUT_MS = 25'000;

// QUOR_SIDECAR_BOOTSTRAP_TIMEOUT_MS when it is a decimal (a leading "+" allowed) above 0 that fits 64 bits,
// else 25000. Read again on every call.
std::uint64_t sidecar_bootstrap_timeout_ms();

struct SidecarEndpoint {
  std::string url;
  std::string token;
};
// The endpoint of a Ready status, or why there is none.
using SupervisorResult = std::variant<SidecarEndpoint, std::string>;

// Blocks until the status is Ready or Failed, or the timeout passes.
SupervisorResult wait_until_healthy(SidecarShared& shared, std::uint64_t timeout_ms);

// {url, token, source, detail} in that order; absent values are null.
Json sidecar_status_payload(const std::optional<std::string>& env_url, const std::optional<std::string>& env_token,
                            const SupervisorResult& result);

// The command body. Blocking (run it on the blocking pool); never rejects. A null state means the state was
// never registered.
Json daemon_bootstrap(SidecarState* state);
inline Json daemon_bootstrap(SidecarState& state) { return daemon_bootstrap(&state); }

// The answer when the blocking job itself could not run to its end.
Json daemon_bootstrap_task_failed(std::string_view error);

}  // namespace quor::sidecar
