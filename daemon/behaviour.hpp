#pragma once
// Misbehaviours that only tests switch on, through QUOR_TEST_MISBEHAVE (a comma-separated list), so the
// host's supervision is exercised against a real process. Unset, the daemon behaves.

#include <optional>
#include <string>

namespace quord {

struct Behaviour {
  bool never_listen = false;
  std::optional<int> exit_now;       // exit status
  std::optional<int> die_after_ms;   // exits with status 4 after this long
  int slow_start_ms = 0;             // listen only after this long
  std::optional<std::string> instance_id;  // reported instead of QUOR_INSTANCE_ID
  bool no_instance_id = false;
  int health_status = 200;
  std::string health_body;           // "", "garbage", "oversized", "no-session-append", "lf-headers", "trailing"
  bool silent = false;               // accept connections, never answer
  std::optional<int> silent_after_ms;
  std::optional<int> silent_for_ms;  // with silent_after_ms: answer again after this long
  bool ignore_sigterm = false;
  bool grandchild = false;           // leaves a process in its group that ignores SIGTERM
  std::optional<int> shutdown_status;  // answer the shutdown request with this and stay
  bool shutdown_linger = false;        // accept the shutdown request and stay
  bool ignore_stdin = false;
  bool print_env = false;
  std::optional<int> only_first;     // behave after this many launches (counted in QUOR_TEST_LAUNCH_FILE)
};

// Parses the list; an unknown word is an error text.
std::optional<Behaviour> parse_behaviour(const std::string& list, std::string& error);

}  // namespace quord
