#pragma once
// One running daemon child and the sequence that stops it. The child is never reaped before the stop
// sequence ends, so its process id (and its group id) cannot be reused while we still signal them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quor/sidecar/policy.hpp"

namespace quor::sidecar {

// The start parameters the supervisor hands to every launch.
struct SidecarLaunch {
  std::filesystem::path program;
  std::filesystem::path home;
  std::filesystem::path workspace;
  std::filesystem::path log_dir;
  std::string token;
  std::string instance_id;
  std::uint16_t port = 0;
};

struct ChildExit {
  bool signaled = false;
  int value = 0;  // exit code, or the signal number
  bool core_dumped = false;
  // "exit status: 3", "signal: 9 (SIGKILL)".
  std::string describe() const;
};

enum class ChildPoll { Running, Exited, Failed };

class SidecarChild {
 public:
  SidecarChild(pid_t pid, int stdin_fd, SidecarLaunch launch, SidecarPolicy policy);
  // Dropping a child stops it first.
  ~SidecarChild();
  SidecarChild(const SidecarChild&) = delete;
  SidecarChild& operator=(const SidecarChild&) = delete;

  pid_t pid() const { return pid_; }
  const SidecarLaunch& launch() const { return launch_; }
  // Whether it has exited, without blocking and without reaping it.
  ChildPoll poll();
  const std::optional<ChildExit>& exit_status() const { return exit_; }
  bool stopped() const { return stopped_; }
  // Closing its input tells a daemon that watches it to leave.
  void close_stdin();
  // It answered a compatible health check with our instance id: only then does the stop sequence send it
  // the token (before that, whatever listens on the port may be someone else).
  void mark_verified() { verified_ = true; }
  bool verified() const { return verified_; }

  friend void shutdown_sidecar_child(SidecarChild& child);

 private:
  bool wait_for_exit(milliseconds limit);
  void reap();

  pid_t pid_;
  int stdin_fd_;  // the write end of its standard input; never written, closed to tell it to go
  SidecarLaunch launch_;
  SidecarPolicy policy_;
  std::optional<ChildExit> exit_;
  bool verified_ = false;
  bool gone_ = false;  // reaped by someone else: its ids may already belong to another process
  bool stopped_ = false;
};

// Asks a verified daemon to shut down over HTTP, closes its input, then SIGTERM and SIGKILL to its process group
// with the policy's waits, and reaps it. Blocking; never fails; a second call only closes the input.
void shutdown_sidecar_child(SidecarChild& child);

}  // namespace quor::sidecar
