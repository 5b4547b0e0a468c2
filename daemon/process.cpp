/*
 * Starts child processes in their own process groups, collects their output and ends them group by
 * group. spawn_in_own_group() does the fork on one permanent thread and reports a failed exec as
 * an errno; spawn_command() adds the pipes and records the group, and run_command() polls until
 * exit, time-out, excess output or a departed caller. end_group() then kills, reaps and
 * unregisters the group. Children also carry the daemon's run id in their environment, by which a
 * later daemon can find and kill leftovers.
 */
#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "quor/exec_args.hpp"
#include "quor/text.hpp"
#include "service.hpp"

extern char** environ;

namespace quord {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_GROUPS = 512;
// 0 marks a free slot; atomics let groups be added, removed and killed without a lock.
std::array<std::atomic<pid_t>, MAX_GROUPS> g_groups{};

// Drains what the pipe holds now. `fd` must be non-blocking: after a read that fills the buffer
// the loop reads again, which could otherwise wait.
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

// Keeps the daemon's token and admin key from children. An inherited run mark is dropped too, so
// that the one added at the end is what a later sweep_earlier_children() compares. 18, 15 and 16
// are the lengths of the prefixes.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.substr(0, 18) == "QUOR_DAEMON_TOKEN=" || kv.substr(0, 15) == "QUOR_ADMIN_KEY=" ||
        kv.substr(0, 16) == "QUOR_DAEMON_RUN=") {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back("QUOR_DAEMON_RUN=" + daemon_run_id());
  return env;
}

const std::string& daemon_run_id() {
  static const std::string id = random_id();
  return id;
}

// Kills what an earlier daemon left running: its id is read from the file, and processes whose
// environment carries that id are killed. The new id is written after the sweep, since it replaces
// the old one.
void sweep_earlier_children(const std::string& home) {
  if (home.empty()) return;
  const std::string file = home + "/daemon-run";
  std::string earlier = quor::text::trim(file_text(file).value_or(""));
  if (earlier.size() == 32 && earlier != daemon_run_id()) {
    const std::string mark = "QUOR_DAEMON_RUN=" + earlier;
    const pid_t own_group = getpgrp();
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 1 || *end != '\0' || pid == getpid()) continue;
        auto environ_text = file_text("/proc/" + std::string(e->d_name) + "/environ");
        if (!environ_text) continue;
        std::string_view env(*environ_text);
        bool marked = false;
        // Entries in environ are separated by NUL; comparing whole entries keeps a value that
        // merely contains the mark from matching.
        for (std::size_t at = 0; at < env.size() && !marked;) {
          std::size_t nul = env.find('\0', at);
          marked = env.substr(at, nul - at) == mark;
          at = nul == std::string_view::npos ? env.size() : nul + 1;
        }
        if (!marked) continue;
        pid_t group = getpgid(static_cast<pid_t>(pid));
        // The group kill reaches the other members too; the daemon's own group is spared, and
        // there the single kill below does the work.
        if (group > 1 && group != own_group) kill(-group, SIGKILL);
        kill(static_cast<pid_t>(pid), SIGKILL);
      }
      closedir(d);
    }
  }
  mkdir(home.c_str(), 0700);
  write_atomically(file, daemon_run_id() + "\n");
}

// Runs `work` on one thread that lasts as long as the process, and waits for it. Linux sends the
// parent-death signal when the forking thread ends, not the whole process, so a child forked from
// a short-lived thread would be killed early.
void on_spawner_thread(const std::function<void()>& work) {
  struct Spawner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::thread::id id;
  };
  static Spawner* spawner = [] {
    auto* sp = new Spawner;  // lives as long as the process, like its thread
    std::promise<std::thread::id> started;
    std::thread([sp, &started] {
      started.set_value(std::this_thread::get_id());
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock lock(sp->mu);
          sp->cv.wait(lock, [&] { return !sp->queue.empty(); });
          next = std::move(sp->queue.front());
          sp->queue.pop_front();
        }
        next();
      }
    }).detach();
    sp->id = started.get_future().get();
    return sp;
  }();
  // Work queued from the spawner thread itself would wait for itself forever.
  if (std::this_thread::get_id() == spawner->id) return work();
  std::promise<void> done;
  {
    std::lock_guard lock(spawner->mu);
    spawner->queue.emplace_back([&] {
      work();
      done.set_value();
    });
  }
  spawner->cv.notify_one();
  done.get_future().wait();
}

// Called in the child, with a `daemon_pid` taken before the fork: a different parent by now means
// the daemon died before prctl(), and no signal would come.
void die_with_daemon(pid_t daemon_pid) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != daemon_pid) _exit(127);  // it died before the request took hold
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

// `lock` must be held on entry; wait_for() releases it, so another thread can record the end and
// notify `changed`. Waits up to 2 s after `first` and 2 s more after SIGKILL, and does no reaping.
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

// WNOWAIT leaves the child a zombie, so its pid, which is also the group's id, cannot be reused
// before end_group(). `info` is zeroed because with WNOHANG waitid() returns 0 even when nothing
// has ended.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The kill comes before the reaping, while the unreaped leader still holds the group's id. A
// leader that had already exited keeps its own status, and the kill ends the children it left in
// the group.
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
  // As shells do: SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Adds default signal handling and an empty mask to the caller's `flags`; destroying `attr` is
// left to the caller.
void init_child_spawnattr(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

namespace {

// `file` as execvp would find it on the PATH of `env`; empty when there is no such program.
std::string on_path(const std::string& file, const std::vector<std::string>& env) {
  if (file.find('/') != std::string::npos) return file;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& kv : env) {
    if (kv.rfind("PATH=", 0) == 0) path = kv.substr(5);
  }
  std::string_view rest(path);
  while (true) {
    std::size_t colon = rest.find(':');
    // An empty entry, as in "/usr/bin::/bin", means the current folder.
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + file;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// In the child after fork: hands errno to the parent through `fd` and ends (async-signal-safe).
[[noreturn]] void report_and_exit(int fd) {
  int e = errno;
  ssize_t n = write(fd, &e, sizeof e);
  (void)n;
  _exit(127);
}

}  // namespace

// Returns 0 or an errno value. The report pipe tells the two apart: a successful exec closes its
// write end and the parent reads 0 bytes, while a failed step sends its errno. After such a
// failure the child is already reaped, so `pid` must not be used.
int spawn_in_own_group(pid_t& pid, const char* file, char* const argv[], const ChildIo& io, bool search_path) {
  // Everything the child needs is made before fork: after it only async-signal-safe calls are allowed.
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp = quor::exec_pointers(env);
  const std::string program = search_path ? on_path(file, env) : std::string(file);
  if (program.empty()) return ENOENT;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  int rc = 0;
  on_spawner_thread([&] {
    const pid_t daemon = getpid();
    pid = fork();
    if (pid < 0) {
      rc = errno;
      return;
    }
    if (pid == 0) {
      setpgid(0, 0);
      die_with_daemon(daemon);
      int in = io.in >= 0 ? io.in : open("/dev/null", O_RDONLY);
      if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(io.out, STDOUT_FILENO) < 0 || dup2(io.err, STDERR_FILENO) < 0) {
        report_and_exit(report[1]);
      }
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // Handlers vanish on exec, but ignored signals and the mask carry over, so both are reset
      // here.
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // cwd_fd wins over cwd; with neither, the child stays in the daemon's folder.
      if ((io.cwd_fd >= 0 && fchdir(io.cwd_fd) != 0) || (io.cwd_fd < 0 && !io.cwd.empty() && chdir(io.cwd.c_str()) != 0)) {
        report_and_exit(report[1]);
      }
      execve(program.c_str(), argv, envp.data());
      report_and_exit(report[1]);
    }
    setpgid(pid, pid);  // also from this side, so the group exists before anyone signals it
  });
  ::close(report[1]);
  if (rc == 0) {
    int child_errno = 0;
    ssize_t n;
    // The parent's write end has to be closed by now, or this read would not see the end of the
    // pipe.
    while ((n = read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      rc = child_errno;
    }
  }
  ::close(report[0]);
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

  ChildIo io;
  io.in = with_stdin ? in_r.get() : -1;
  io.out = out_w.get();
  io.err = err_w.get();
  io.cwd_fd = cwd_fd;
  std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  int rc = spawn_in_own_group(pid, "/bin/sh", argv, io, false);
  if (rc != 0) {
    s.error = std::strerror(rc);
    return s;
  }
  // Registered for kill_all_groups(); end_group() takes it out again.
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
    // Nothing in the poll set reports the command's exit, so the wait is capped at 50 ms to check
    // for it.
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
    // Reached after both exit tests, so a loop that ends normally right at the deadline does not
    // count as a time-out.
    if (!stop && Clock::now() >= deadline) {
      r.timed_out = true;
      stop = true;
    }
  }
  // Needed after a normal exit too: it reaps the command and ends background children still in its
  // group.
  const int status = end_group(s.pid);
  if (r.truncated) {
    std::size_t keep_out = std::min(r.out.size(), limits.max_output);
    r.out.resize(keep_out);
    r.err.resize(std::min(r.err.size(), limits.max_output - keep_out));
  }
  // For a command that was stopped, the status may just show the SIGKILL sent above, so it is not
  // passed on.
  if (!r.timed_out && !r.truncated && !r.cancelled) r.exit_code = exit_code_of(status);
  return r;
}

}  // namespace quord
