#pragma once
// Commands of the shell tool: `/bin/sh -c` in a folder of the workspace, in a process group of their own,
// without the daemon's token in their environment. The whole group is killed on a time-out, on too much
// output, when the caller goes away, and when the daemon ends.

#include <spawn.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "workspace.hpp"

namespace quord {

struct Spawned {
  pid_t pid = -1;  // also the process group
  Fd in;           // only when asked for; otherwise the command reads /dev/null
  Fd out;
  Fd err;
  std::string error;  // why nothing started
};

// The daemon's environment without its secrets (its token and the administrator key): a command or an MCP
// server must never be able to approve itself or act as the administrator.
std::vector<std::string> child_environment();

// Initialises spawn attributes for a child of the daemon: every signal at its default (the daemon ignores
// SIGPIPE; its children must not) and none blocked, with `flags` (POSIX_SPAWN_SETSID, …) on top.
void init_child_spawnattr(posix_spawnattr_t& attr, short flags);

// Where a child's standard streams and working folder come from; -1 for stdin means /dev/null.
struct ChildIo {
  int in = -1;
  int out = -1;
  int err = -1;
  int cwd_fd = -1;  // else `cwd` when not empty
  std::string cwd;
};

// Starts `file` (looked up on PATH with `search_path`, never through a shell) in a process group of its own,
// with default signal handling and `child_environment`. The child is killed when the daemon dies, however it
// dies. 0, or the error number (of the start, the folder change or the exec).
int spawn_in_own_group(pid_t& pid, const char* file, char* const argv[], const ChildIo& io, bool search_path);

// Runs `work` on the one long-lived thread that makes every child: a child's parent-death signal comes when
// the thread that made it ends, and request threads end with their requests.
void on_spawner_thread(const std::function<void()>& work);

// For the child side of a fork made on the spawner thread: asks for SIGKILL when the daemon dies and ends at
// once when it already has. Async-signal-safe.
void die_with_daemon(pid_t daemon_pid);

// This run's mark in every child's environment (QUOR_DAEMON_RUN), and the sweep of the processes that still
// carry the mark of an earlier run recorded in `home`: a daemon that was killed left them behind.
const std::string& daemon_run_id();
void sweep_earlier_children(const std::string& home);

Spawned spawn_command(const std::string& command, int cwd_fd, bool with_stdin = false);

struct RunLimits {
  int timeout_ms = 30000;
  std::size_t max_output = 1024 * 1024;  // stdout and stderr together
  int peer_fd = -1;                      // a caller whose connection closes cancels the run
};

struct RunResult {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // 128 + the signal for a command a signal ended
  bool timed_out = false;
  bool truncated = false;
  bool cancelled = false;
  std::string error;  // the command did not start
};

RunResult run_command(const std::string& command, int cwd_fd, const RunLimits& limits);

// The exit status of a finished child as the tools report it.
int exit_code_of(int wait_status);

// Process groups the daemon started; `kill_all_groups` is safe inside a signal handler.
void track_group(pid_t pgid);
void untrack_group(pid_t pgid);
void kill_all_groups();

// Asks a group to end with `first` (SIGTERM, SIGHUP), then kills it after a grace; each time waits on `changed`
// under `lock` until `ended` holds or the grace runs out.
void stop_group(pid_t pgid, int first, std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                const std::function<bool()>& ended);

// Whether a child has ended, noticed without reaping it, so its group id stays ours until `end_group`.
bool has_exited(pid_t pid);
// Kills the whole group a tracked child leads, reaps the child and stops tracking the group; its wait status.
int end_group(pid_t pgid);

}  // namespace quord
