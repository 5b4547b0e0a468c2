/*
 * Keeps a daemon process running from a background thread: it spawns the child, waits for a
 * compatible /health answer, publishes Ready with the address and token, then watches the child
 * until it exits, misbehaves or a stop is asked for. Each failure raises a counter that sets the
 * backoff and, once it reaches the policy's limit, brings a longer pause before a new round.
 * Child, status and shutdown flag live in the SidecarShared object, so the child is handled
 * through the store, poll and take calls and the flag is looked at again after waits.
 */
#include "quor/sidecar/supervisor.hpp"

#include <pthread.h>

#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "quor/sidecar/launch.hpp"
#include "quor/sidecar/loopback.hpp"

namespace quor::sidecar {
namespace {

using Clock = std::chrono::steady_clock;

long long whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string loopback_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string exit_text(const ChildState& s) { return s.status ? s.status->describe() : std::string("unknown status"); }

class Supervisor {
 public:
  // s_ binds to the object behind shared_, and log_path_ reads launch_, so both rely on the order
  // in which the members are declared at the end of the class.
  Supervisor(SidecarLaunch launch, std::shared_ptr<SidecarShared> shared, SidecarPolicy policy)
      : launch_(std::move(launch)),
        shared_(std::move(shared)),
        s_(*shared_),
        policy_(policy),
        log_path_(sidecar_log_path(launch_.log_dir).string()) {}

  void run() {
    while (!stopping()) {
      if (failures_ >= policy_.attempts) {
        log("gave up after " + std::to_string(failures_) + " consecutive failures; retrying in " +
            std::to_string(whole_seconds(policy_.give_up_pause)) + " s");
        wait_or_shutdown(s_, policy_.give_up_pause);
        // A new round gets the full number of attempts. Without the reset the loop would only log
        // and pause again and not launch.
        failures_ = 0;
        continue;
      }
      if (!launch_once()) continue;
      std::optional<std::string> failure = await_ready();
      // await_ready() also returns empty when a stop cut it short, so this check has to come
      // before empty is taken to mean ready.
      if (stopping()) break;
      if (!failure) {
        // One last look before the address is handed out.
        if (ChildState st = poll(); st.exited) {
          failure = "the quor daemon exited during startup (" + exit_text(st) + "); log: " + log_path_;
        }
      }
      if (failure) {
        readiness_failed(*failure);
        continue;
      }
      publish_sidecar_status(s_, Ready{loopback_url(launch_.port), launch_.token});
      serve();
    }
    take_sidecar_child(s_).reset();
  }

 private:
  bool stopping() const { return s_.shutdown.load(); }
  void log(const std::string& message) const { append_sidecar_log(launch_.log_dir, message); }
  void count_failure() {
    // Stays at the maximum instead of wrapping to 0, which would look like a clean start.
    if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
  }
  ChildState poll() { return poll_sidecar_child(s_); }

  void report(const std::string& message, std::uint32_t attempt) {
    if (stopping()) return;  // after stop-all the status belongs to stop-all
    // The published text carries the attempt count; the log keeps it too for whoever reads it later.
    log(publish_sidecar_failure(s_, message, attempt, policy_));
  }

  // After a failed spawn it does the counting, logging, publishing and backoff itself, so run()
  // only has to loop again. On success the child is in the shared state, where poll() finds it.
  bool launch_once() {
    auto child = spawn_sidecar_child(launch_, policy_);
    if (!child) {
      std::string message = "the bundled quor daemon could not be spawned from " + launch_.program.string() + ": " +
                            child.error().message;
      count_failure();
      log(message);
      report(message, failures_);
      wait_or_shutdown(s_, sidecar_backoff(policy_, failures_));
      return false;
    }
    std::string line = "[quor] bundled daemon pid " + std::to_string(child.value()->pid()) + " starting on " +
                       loopback_url(launch_.port) + " (log " + log_path_ + ")\n";
    std::fputs(line.c_str(), stderr);
    store_sidecar_child(s_, std::move(child.value()));
    return true;
  }

  // Empty when the daemon is ready; otherwise the failure message. Leaves early when stopping.
  std::optional<std::string> await_ready() {
    const std::string port = std::to_string(launch_.port);
    const auto deadline = Clock::now() + policy_.readiness_timeout;
    for (;;) {
      if (stopping()) return std::nullopt;
      if (ChildState st = poll(); st.exited) {
        return "the quor daemon exited before answering /health (" + exit_text(st) + "); log: " + log_path_;
      }
      ProbeOutcome outcome = probe_health(launch_.port, launch_.instance_id, policy_.probe_timeout);
      // Silence is normal while the daemon starts, so only this outcome is retried. The deadline
      // is checked after a probe: at least one is made, and with 10 s allowed a probe begun at 9.9
      // s still counts.
      if (std::holds_alternative<Unreachable>(outcome)) {
        if (Clock::now() < deadline) {
          wait_or_shutdown(s_, policy_.readiness_retry);
          continue;
        }
        return "the quor daemon did not answer a compatible /health on 127.0.0.1:" + port + " within " +
               std::to_string(whole_seconds(policy_.readiness_timeout)) + " s; log: " + log_path_;
      }
      if (auto* bad = std::get_if<Incompatible>(&outcome)) {
        return "127.0.0.1:" + port + " answered an incompatible /health (" + bad->reason + "); log: " + log_path_;
      }
      mark_sidecar_child_verified(s_);
      if (ChildState st = poll(); st.exited) {
        return "the quor daemon exited before becoming ready (" + exit_text(st) + "); log: " + log_path_;
      }
      return std::nullopt;
    }
  }

  void switch_to_fresh_port() {
    // 0 asks for any free port. If none can be chosen the old port stays, and the next launch
    // tries it again.
    auto fresh = choose_loopback_port(0);
    if (fresh && fresh.value() != launch_.port) {
      log("switching sidecar port from " + std::to_string(launch_.port) + " to free ephemeral port " +
          std::to_string(fresh.value()));
      launch_.port = fresh.value();
    }
  }

  void readiness_failed(const std::string& message) {
    take_sidecar_child(s_).reset();
    count_failure();
    switch_to_fresh_port();
    if (!stopping()) log(message);
    report(message, failures_);
    wait_or_shutdown(s_, sidecar_backoff(policy_, failures_));
  }

  void serve() {
    const auto started = Clock::now();
    auto next_probe = started + policy_.liveness_interval;
    std::uint32_t missed = 0;
    bool incompatible = false;
    std::string message;
    for (;;) {
      if (stopping()) return;
      if (failures_ != 0 && Clock::now() - started >= policy_.stable_uptime) failures_ = 0;
      if (ChildState st = poll(); st.exited) {
        message = "the quor daemon exited unexpectedly (" + exit_text(st) + ")";
        break;
      }
      if (Clock::now() < next_probe) {
        // Sleeps in small steps rather than until next_probe, so an exit or a stop is seen without
        // waiting out the probe interval.
        std::this_thread::sleep_for(policy_.liveness_step);
        continue;
      }
      ProbeOutcome outcome = probe_health(launch_.port, launch_.instance_id, policy_.probe_timeout);
      // Asked after the probe: a bad answer that goes with an exit or a stop isn't held against
      // the daemon's health. The next pass then reports the exit with its status, or returns.
      bool counts = !poll().exited && !stopping();
      if (std::holds_alternative<Compatible>(outcome)) {
        missed = 0;
      } else if (auto* bad = std::get_if<Incompatible>(&outcome); bad != nullptr && counts) {
        message = "the quor daemon on 127.0.0.1:" + std::to_string(launch_.port) + " answered an incompatible /health (" +
                  bad->reason + ") and was restarted";
        incompatible = true;
        break;
      } else if (std::holds_alternative<Unreachable>(outcome) && counts) {
        // With a limit of 3, two misses followed by a compatible answer put the count back to 0,
        // while three misses in a row end the loop.
        if (++missed >= policy_.missed_probes_before_restart) {
          message = "the quor daemon stopped answering /health (" + std::to_string(missed) +
                    " probes in a row) and was restarted";
          break;
        }
      }
      next_probe = Clock::now() + policy_.liveness_interval;
      std::this_thread::sleep_for(policy_.liveness_step);
    }
    // Measured before the child is let go, so time spent stopping it doesn't count as service.
    const auto uptime = Clock::now() - started;
    take_sidecar_child(s_).reset();
    log(message + " after " + std::to_string(whole_seconds(uptime)) + " s of service");
    if (uptime >= policy_.stable_uptime) {
      failures_ = 0;
    } else {
      count_failure();
      // Tested after the child was let go, since a daemon still listening would make the port look
      // taken. After an incompatible answer the port isn't kept even if it is free.
      bool keep = !incompatible && launch_.port != 0 && loopback_port_free(launch_.port);
      if (!keep) switch_to_fresh_port();
    }
    // After a stable run failures_ is 0, so the report says attempt 1 while the backoff still gets
    // the real 0.
    report(message, std::max<std::uint32_t>(failures_, 1));
    wait_or_shutdown(s_, sidecar_backoff(policy_, failures_));
  }

  // Only the port changes between launches; token, instance id and folders stay the same for the
  // supervisor's life.
  SidecarLaunch launch_;
  std::shared_ptr<SidecarShared> shared_;
  SidecarShared& s_;
  SidecarPolicy policy_;
  std::string log_path_;
  std::uint32_t failures_ = 0;
};

}  // namespace

// With a limit of 5, attempt 4 publishes Restarting and attempt 5 publishes Failed. run() compares
// with the same limit, so Failed leads to the long pause. The text is returned so the log can hold
// exactly what was published.
std::string publish_sidecar_failure(SidecarShared& shared, const std::string& message, std::uint32_t attempt,
                                    const SidecarPolicy& policy) {
  if (attempt < policy.attempts) {
    std::string text = message + "; restarting (attempt " + std::to_string(attempt) + " of " +
                       std::to_string(policy.attempts) + ")";
    publish_sidecar_status(shared, Restarting{text});
    return text;
  }
  std::string text = message + " (gave up after " + std::to_string(attempt) + " attempts; retrying in " +
                     std::to_string(whole_seconds(policy.give_up_pause)) + " s)";
  publish_sidecar_status(shared, Failed{text});
  return text;
}

void supervise_sidecar(SidecarLaunch launch, std::shared_ptr<SidecarShared> shared, SidecarPolicy policy) {
  Supervisor(std::move(launch), std::move(shared), policy).run();
}

void start_supervisor_thread(SidecarState& state, SidecarLaunch launch, SidecarPolicy policy) {
  std::shared_ptr<SidecarShared> shared = state.shared;
  try {
    // The captured shared pointer keeps the state alive after this function returns. The call
    // below copies it rather than moving it, because the catch block still needs it.
    std::thread thread([launch = std::move(launch), shared, policy]() mutable {
      try {
        supervise_sidecar(std::move(launch), shared, policy);
      } catch (const std::exception& e) {
        // Nothing may escape a thread; the daemon is stopped and the page told why.
        take_sidecar_child(*shared).reset();
        publish_sidecar_status(*shared, Failed{std::string("the sidecar supervisor stopped: ") + e.what()});
      }
    });
    pthread_setname_np(thread.native_handle(), "quor-sidecar");
    // The old handle is swapped out under the lock and detached afterwards, because destroying a
    // std::thread that is still joinable ends the program.
    auto previous = with_lock(state.supervisor->mutex, [&] { return std::exchange(state.supervisor->thread, std::move(thread)); });
    if (previous && previous->joinable()) previous->detach();
  } catch (const std::system_error& e) {
    publish_sidecar_status(*state.shared, Failed{std::string("the sidecar supervisor thread could not start: ") + e.what()});
  }
}

}  // namespace quor::sidecar
