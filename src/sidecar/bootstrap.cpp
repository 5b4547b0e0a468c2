/*
 * Builds the JSON answer that tells the page which daemon to use. An address from the environment
 * wins; otherwise daemon_bootstrap blocks on the status the supervisor publishes until it is Ready
 * or Failed, or the deadline passes. Both routes end in sidecar_status_payload, and a failure
 * becomes a payload with null url and token plus a detail text. The status is read under
 * status_mutex, which the wait releases while it sleeps.
 */
#include "quor/sidecar/bootstrap.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "quor/sidecar/env.hpp"

namespace quor::sidecar {
namespace {

// Longer waits than this are waits for ever; the cap only keeps the clock arithmetic in range.
constexpr std::uint64_t MAX_WAIT_MS = 100ULL * 365 * 24 * 3600 * 1000;

Json unavailable(const std::string& error) {
  return Json{{"url", nullptr}, {"token", nullptr}, {"source", "none"}, {"detail", "bundled daemon unavailable: " + error}};
}

}  // namespace

std::uint64_t sidecar_bootstrap_timeout_ms() {
  auto v = env_var("QUOR_SIDECAR_BOOTSTRAP_TIMEOUT_MS");
  if (!v) return DEFAULT_BOOTSTRAP_TIMEOUT_MS;
  std::string_view digits = *v;
  // from_chars takes no leading plus, so one is dropped here: "+500" gives 500, while "++500"
  // stops at the second plus and yields the default.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t ms = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  // The end pointer check refuses trailing text: "250ms" parses as 250 but stops at the "m", so
  // the default applies. Overflow shows up in ec.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || ms == 0) {
    return DEFAULT_BOOTSTRAP_TIMEOUT_MS;
  }
  return ms;
}

SupervisorResult wait_until_healthy(SidecarShared& shared, std::uint64_t timeout_ms) {
  // Fixed once before the loop, so status changes that wake the waiter don't extend the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, MAX_WAIT_MS));
  return with_lock(shared.status_mutex, [&](std::unique_lock<std::mutex>& lock) -> SupervisorResult {
    for (;;) {
      // Checked before the clock, so a Ready that arrives right at the deadline still counts.
      if (auto* ready = std::get_if<Ready>(&shared.status)) return SidecarEndpoint{ready->url, ready->token};
      if (auto* failed = std::get_if<Failed>(&shared.status)) return failed->message;
      if (std::chrono::steady_clock::now() >= deadline) {
        std::string text = "the bundled quor daemon was not healthy within " + std::to_string(timeout_ms) + " ms";
        if (auto* restarting = std::get_if<Restarting>(&shared.status)) text += " (" + restarting->message + ")";
        return text;
      }
      shared.status_changed.wait_until(lock, deadline);
    }
  });
}

Json sidecar_status_payload(const std::optional<std::string>& env_url, const std::optional<std::string>& env_token,
                            const SupervisorResult& result) {
  if (env_url) {
    return Json{{"url", *env_url}, {"token", env_token ? Json(*env_token) : Json(nullptr)}, {"source", "env"},
                {"detail", nullptr}};
  }
  if (auto* ep = std::get_if<SidecarEndpoint>(&result)) {
    return Json{{"url", ep->url}, {"token", ep->token}, {"source", "sidecar"}, {"detail", nullptr}};
  }
  return unavailable(std::get<std::string>(result));
}

Json daemon_bootstrap(SidecarState* state) {
  auto url = env_var("QUOR_DAEMON_URL");
  auto token = env_var("QUOR_DAEMON_TOKEN");
  // Returns before state is looked at, so an environment address works even with a null state. A
  // token without a URL is ignored.
  if (url) return sidecar_status_payload(url, token, std::string());
  if (state == nullptr || !state->shared) {
    return sidecar_status_payload(std::nullopt, std::nullopt, std::string("the sidecar supervisor state was not registered"));
  }
  try {
    return sidecar_status_payload(std::nullopt, std::nullopt, wait_until_healthy(*state->shared, sidecar_bootstrap_timeout_ms()));
  } catch (const std::exception& e) {
    return daemon_bootstrap_task_failed(e.what());
  }
}

Json daemon_bootstrap_task_failed(std::string_view error) {
  return unavailable("the sidecar bootstrap task failed: " + std::string(error));
}

}  // namespace quor::sidecar
