#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "quor/exec_args.hpp"

extern char** environ;

namespace quord {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_GROUPS = 512;
std::array<std::atomic<pid_t>, MAX_GROUPS> g_groups{};

void append_available(int fd, std::string& to, bool& open) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      open = false;
      return;
    }
    to.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buf) return;
  }
}

}  // namespace

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.substr(0, 18) == "QUOR_DAEMON_TOKEN=" || kv.substr(0, 15) == "QUOR_ADMIN_KEY=") continue;
    env.emplace_back(kv);
  }
  return env;
}

void track_group(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pgid)) return;
  }
}

void untrack_group(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t want = pgid;
    if (slot.compare_exchange_strong(want, 0)) return;
  }
}

void stop_group(pid_t pgid, int first, std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                const std::function<bool()>& ended) {
  constexpr std::chrono::milliseconds GRACE{2000};
  ::kill(-pgid, first);
  changed.wait_for(lock, GRACE, ended);
  if (!ended()) {
    ::kill(-pgid, SIGKILL);
    changed.wait_for(lock, GRACE, ended);
  }
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int end_group(pid_t pgid) {
  kill(-pgid, SIGKILL);
  int status = 0;
  while (waitpid(pgid, &status, 0) < 0 && errno == EINTR) {
  }
  untrack_group(pgid);
  return status;
}

void kill_all_groups() {
  for (auto& slot : g_groups) {
    pid_t p = slot.load();
    if (p > 0) kill(-p, SIGKILL);
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void init_child_spawnattr(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

int spawn_in_own_group(pid_t& pid, const char* file, char* const argv[], const posix_spawn_file_actions_t& fa,
                       bool search_path) {
  posix_spawnattr_t attr;
  init_child_spawnattr(attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp = quor::exec_pointers(env);
  int rc = search_path ? posix_spawnp(&pid, file, &fa, &attr, argv, envp.data())
                       : posix_spawn(&pid, file, &fa, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

Spawned spawn_command(const std::string& command, int cwd_fd, bool with_stdin) {
  Spawned s;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if ((with_stdin && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    s.error = std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) close(fd);
    }
    return s;
  }
  Fd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (with_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), STDERR_FILENO);
  posix_spawn_file_actions_addfchdir_np(&fa, cwd_fd);
  std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  int rc = spawn_in_own_group(pid, "/bin/sh", argv, fa, false);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    s.error = std::strerror(rc);
    return s;
  }
  track_group(pid);
  s.pid = pid;
  s.in = std::move(in_w);
  s.out = std::move(out_r);
  s.err = std::move(err_r);
  return s;
}

RunResult run_command(const std::string& command, int cwd_fd, const RunLimits& limits) {
  RunResult r;
  Spawned s = spawn_command(command, cwd_fd);
  if (s.pid < 0) {
    r.error = s.error;
    return r;
  }
  fcntl(s.out.get(), F_SETFL, O_NONBLOCK);
  fcntl(s.err.get(), F_SETFL, O_NONBLOCK);
  auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeout_ms);
  bool out_open = true, err_open = true, exited = false;
  bool stop = false;
  while (!stop) {
    pollfd p[3] = {{out_open ? s.out.get() : -1, POLLIN, 0},
                   {err_open ? s.err.get() : -1, POLLIN, 0},
                   {limits.peer_fd, POLLRDHUP, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int wait = static_cast<int>(std::clamp<long long>(left, 0, 50));
    int n = poll(p, 3, wait);
    if (n < 0 && errno != EINTR) break;
    if (out_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) append_available(s.out.get(), r.out, out_open);
    if (err_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) append_available(s.err.get(), r.err, err_open);
    if (limits.peer_fd >= 0 && (p[2].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      r.cancelled = true;
      stop = true;
    } else if (r.out.size() + r.err.size() > limits.max_output) {
      r.truncated = true;
      stop = true;
    } else if (!exited) {
      exited = has_exited(s.pid);
    }
    if (exited && (!out_open && !err_open)) break;
    // Once the command itself has ended, what its children still write is not waited for.
    if (exited && n == 0) break;
    if (!stop && Clock::now() >= deadline) {
      r.timed_out = true;
      stop = true;
    }
  }
  const int status = end_group(s.pid);
  if (r.truncated) {
    std::size_t keep_out = std::min(r.out.size(), limits.max_output);
    r.out.resize(keep_out);
    r.err.resize(std::min(r.err.size(), limits.max_output - keep_out));
  }
  if (!r.timed_out && !r.truncated && !r.cancelled) r.exit_code = exit_code_of(status);
  return r;
}

}  // namespace quord
