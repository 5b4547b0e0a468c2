/*
 * Finds the daemon program, prepares its log and environment, and starts it as a child process
 * with a pipe on its stdin. The search climbs from the executable's folder and the working folder
 * to a source checkout, and the first candidate that is a regular file wins. Launching then runs
 * in a fixed order: private log folder, log rotation, arguments and environment built before fork,
 * and a close-on-exec report pipe that tells the parent whether execve worked. On success the pid
 * and the write end of the stdin pipe go to a SidecarChild; on failure the caller gets the errno
 * as a SysError.
 */
#include "quor/sidecar/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quor/clock.hpp"
#include "quor/exec_args.hpp"
#include "quor/fd_write.hpp"
#include "quor/sidecar/env.hpp"
#include "quor/text.hpp"

extern char** environ;

namespace quor::sidecar {
namespace {

bool is_regular_file_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Descriptors handed to the child are kept off 0-2, so the dup2 calls there never clobber each other.
int above_stdio(int fd) {
  // A failed open passes straight through with its errno intact. Low numbers turn up when the host
  // itself runs with a standard stream closed: descriptor 1, say, is copied to the lowest free
  // number from 3 up, and the original is closed.
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

int open_log_for_append(const fs::path& path) {
  // No link is followed: the log folder may be a fallback under a shared temporary folder.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The mode given to open counts only for a new file; this tightens a log that already existed
  // with looser rights.
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

// Leaves -1 behind, so closing the same variable again does nothing; close_all in
// spawn_sidecar_child depends on that.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Inherited entries with these names are dropped by daemon_environment, which then adds its own
// values, so the daemon sees one entry for each.
constexpr const char* kManagedEnv[] = {"QUOR_DAEMON_TOKEN", "QUOR_INSTANCE_ID", "QUOR_WATCH_STDIN", "QUOR_NO_OPEN",
                                       "QUOR_DAEMON_RUNS",  "QUOR_APP_BUILD",   "QUOR_APP_CHANNEL"};

bool named(std::string_view entry, std::string_view name) {
  // The '=' must come right after the name: for QUOR_NO_OPEN, "QUOR_NO_OPEN=1" matches but
  // "QUOR_NO_OPENER=1" does not.
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// Only a valid, truthy value of the host's own variable is normalised to "1"; anything else passes as is.
bool debug_upstream_requested() {
  auto v = text::env_text("QUOR_DEBUG_UPSTREAM");
  return v && env_flag_enabled(*v);
}

std::vector<std::string> daemon_environment(const SidecarLaunch& launch) {
  const bool debug = debug_upstream_requested();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = debug && named(entry, "QUOR_DEBUG_UPSTREAM");
    for (const char* name : kManagedEnv) replaced = replaced || named(entry, name);
    if (!replaced) env.emplace_back(entry);
  }
  env.push_back("QUOR_DAEMON_TOKEN=" + launch.token);
  env.push_back("QUOR_INSTANCE_ID=" + launch.instance_id);
  env.emplace_back("QUOR_WATCH_STDIN=1");
  env.emplace_back("QUOR_NO_OPEN=1");
  env.emplace_back("QUOR_DAEMON_RUNS=1");
  env.emplace_back("QUOR_APP_BUILD=desktop");
  env.emplace_back("QUOR_APP_CHANNEL=stable");
  if (debug) env.emplace_back("QUOR_DEBUG_UPSTREAM=1");
  return env;
}

[[noreturn]] void report_and_exit(int report_fd, int e) {
  // An int is far below PIPE_BUF, so the pipe takes it in one piece and the parent can recognise a
  // report by its length.
  ssize_t n = ::write(report_fd, &e, sizeof e);
  (void)n;
  // _exit rather than exit: the child holds copies of the host's stdio buffers and exit handlers,
  // which must not be flushed or run here.
  _exit(127);
}

// Runs between fork and exec: async-signal-safe calls only, errors reported through `report_fd`.
[[noreturn]] void exec_child(int stdin_fd, int out_fd, int err_fd_log, int report_fd, pid_t parent, const char* program,
                             char* const* argv, char* const* envp) {
  auto fail = [report_fd](int e) { report_and_exit(report_fd, e); };
  // The copies made by dup2 lose close-on-exec and survive execve, while the higher-numbered
  // originals close on their own.
  if (::dup2(stdin_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd_log, 2) < 0) fail(errno);
  // Its own session: the daemon leads a process group we can signal as a whole.
  if (::setsid() < 0) fail(errno);
  // Linux sends this signal when the thread that forked ends, not only when the whole process
  // does, so the thread that calls spawn_sidecar_child has to outlive the daemon.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  // The host may have died before the death signal was armed.
  if (::getppid() != parent) _exit(1);
  // A blocked signal mask and ignored signals survive execve; without this reset the daemon would
  // start with whatever the forking thread had blocked and with SIGPIPE possibly ignored.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  // Descriptors the host opened without close-on-exec stay out of the daemon (failure is harmless).
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(program, argv, envp);
  // Reached only when execve failed. On success the close-on-exec report descriptor closes, and
  // the parent reads end of file instead of an errno.
  report_and_exit(report_fd, errno);
}

}  // namespace

fs::path sidecar_log_path(const fs::path& log_dir) { return log_dir / SIDECAR_LOG_NAME; }

std::string sidecar_log_line(std::string_view message) {
  std::string line = "[quor-sidecar " + std::to_string(wall_clock_millis()) + "] ";
  line.append(message);
  line.push_back('\n');
  return line;
}

SysResult<bool> ensure_private_dir(const fs::path& dir) {
  fs::path partial;
  // Creates each level in turn: "/a/b" tries "/", "/a" and "/a/b". EEXIST is accepted for files
  // too, which is why the finished path is checked to be a folder below.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  // Only the last folder is tightened, and only when it is ours: mode 0755 leaves 055 under the
  // mask and becomes 0700. A failed chmod is not reported.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return true;
}

void append_sidecar_log(const fs::path& log_dir, std::string_view message) {
  (void)ensure_private_dir(log_dir);
  int fd = open_log_for_append(sidecar_log_path(log_dir));
  // Logging is best effort: a log that cannot be opened drops the message and the caller hears
  // nothing.
  if (fd < 0) return;
  (void)write_all(fd, sidecar_log_line(message));
  ::close(fd);
}

bool is_source_checkout(const fs::path& dir) { return is_regular_file_followed(dir / "quor-core" / "CMakeLists.txt"); }

std::optional<fs::path> find_source_checkout(const fs::path& exe_dir, const fs::path& cwd) {
  // The executable's folder and all its parents are tried before the working folder, so a checkout
  // around the program wins over one around the current directory.
  for (const fs::path& start : {exe_dir, cwd}) {
    std::error_code ec;
    fs::path dir = fs::absolute(start, ec);
    if (ec) dir = start;
    for (;;) {
      if (is_source_checkout(dir)) return dir;
      fs::path parent = dir.parent_path();
      // The root is its own parent and a bare relative name has an empty one; either ends the
      // climb.
      if (parent.empty() || parent == dir) break;
      dir = parent;
    }
  }
  return std::nullopt;
}

std::vector<fs::path> daemon_candidates(const fs::path& exe_dir, const std::optional<fs::path>& checkout) {
  // The order is the preference, since find_daemon_program takes the first hit: beside the
  // executable first, checkout builds last.
  std::vector<fs::path> out{exe_dir / "quor"};
  if (std::string_view(SIDECAR_TARGET_TRIPLE).find_first_not_of(" \t") != std::string_view::npos) {
    out.push_back(exe_dir / (std::string("quor-") + SIDECAR_TARGET_TRIPLE));
  }
  if (checkout) {
    // The CMake build folders of a checkout: `build` for release, `build-debug` for debug.
    out.push_back(*checkout / "build" / "quor");
    out.push_back(*checkout / "build-debug" / "quor");
  }
  return out;
}

std::optional<fs::path> find_daemon_program(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    if (is_regular_file_followed(c)) return c;
  }
  return std::nullopt;
}

SysResult<std::unique_ptr<SidecarChild>> spawn_sidecar_child(const SidecarLaunch& launch, const SidecarPolicy& policy) {
  if (auto made = ensure_private_dir(launch.log_dir); !made) return made.error();
  const fs::path log_path = sidecar_log_path(launch.log_dir);
  struct stat st {};
  // lstat keeps a link from being rotated; the O_NOFOLLOW open below then refuses it. Renaming
  // replaces an earlier ".1", so one old log is kept. This comes before the open, or the child
  // would go on writing to the renamed file.
  if (::lstat(log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > MAX_SIDECAR_LOG_BYTES) {
    fs::path old = log_path;
    old += ".1";
    ::rename(log_path.c_str(), old.c_str());
  }
  int out_fd = above_stdio(open_log_for_append(log_path));
  if (out_fd < 0) return os_error(errno);
  const std::string port = std::to_string(launch.port);
  (void)write_all(out_fd, sidecar_log_line("spawning " + launch.program.string() + " --port " + port + " (workspace " +
                                     launch.workspace.string() + ", home " + launch.home.string() + ", log " +
                                     log_path.string() + ")"));
  // Both descriptors share one open file in append mode, so the child's stdout and stderr land in
  // the same log without overwriting each other.
  int err_fd = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (err_fd < 0) {
    int e = errno;
    close_fd(out_fd);
    return os_error(e);
  }

  // Everything the child needs is built here: after fork only async-signal-safe calls are allowed.
  std::vector<std::string> args{launch.program.string(), launch.workspace.string(), "--home", launch.home.string(),
                                "--port", port};
  std::vector<std::string> env = daemon_environment(launch);
  std::vector<char*> argv = exec_pointers(args);
  std::vector<char*> envp = exec_pointers(env);

  int in_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  auto close_all = [&] {
    close_fd(out_fd);
    close_fd(err_fd);
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    close_fd(report[0]);
    close_fd(report[1]);
  };
  // Close-on-exec from the start keeps these ends out of programs that other host threads may
  // launch meanwhile.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return os_error(e);
  }
  // The read end of the report pipe is not moved, because the child never uses it.
  in_pipe[0] = above_stdio(in_pipe[0]);
  in_pipe[1] = above_stdio(in_pipe[1]);
  report[1] = above_stdio(report[1]);
  if (in_pipe[0] < 0 || in_pipe[1] < 0 || report[1] < 0) {
    int e = errno;
    close_all();
    return os_error(e);
  }

  // Taken before fork, so the child can compare it with getppid() and notice a host that has
  // already died.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(in_pipe[0], out_fd, err_fd, report[1], parent, argv[0], argv.data(), envp.data());
  if (pid < 0) {
    int e = errno;
    close_all();
    return os_error(e);
  }
  int stdin_fd = in_pipe[1];
  in_pipe[1] = -1;
  // The parent's copy of the write end must go before the read below, or end of file would never
  // arrive and a successful launch would hang here.
  close_fd(report[1]);
  close_fd(in_pipe[0]);
  close_fd(out_fd);
  close_fd(err_fd);

  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  // A full int is the errno of a failed step in the child; zero bytes mean the pipe closed without
  // a report, normally because execve succeeded.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // The child never ran the daemon; it has already _exit-ed, so reaping it is all that is left.
    ::close(stdin_fd);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return os_error(child_errno);
  }
  return std::make_unique<SidecarChild>(pid, stdin_fd, launch, policy);
}

}  // namespace quor::sidecar
