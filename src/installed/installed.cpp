/*
 * Works out whether the running program is older than what is installed, from two independent
 * signs. The package database is asked first, through a child process with a deadline, and its
 * answer is parsed into an epoch and release numbers. The executable's link under /proc is then
 * checked for a file that has since been replaced. installed_update_state combines both into one
 * JSON reply whose source field tells which sign decided. Failures along the way turn into "no
 * answer" and are not reported as errors.
 */
#include "quor/installed/installed.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "quor/exec_args.hpp"
#include "quor/text.hpp"

extern char** environ;

namespace quor::installed {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr std::size_t kMaxProbeOutput = 1 << 20;
// Linux appends this to the link text of /proc/<pid>/exe once the running file has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<std::uint64_t> parse_number(std::string_view s, bool allow_plus) {
  // One leading plus is tolerated for the epoch only; a lone "+" leaves nothing and is refused.
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Reads what is available without blocking; false once the pipe is closed.
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Past the cap the data is still read but thrown away, so the child can go on writing and
      // exit. The check comes before the append, so the result may exceed the cap by less than one
      // buffer.
      if (out.size() < kMaxProbeOutput) out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty but open pipe reports EAGAIN, which needs the descriptor to be non-blocking;
    // otherwise read would wait here. Other errors count as closed.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

std::string_view app_version() { return QUOR_APP_VERSION; }

std::optional<PackageVersion> parse_package_version(std::string_view text) {
  std::string t = text::trim(text);
  std::string_view s = t;
  if (s.empty()) return std::nullopt;
  PackageVersion v;
  // The epoch is split off before the suffix is cut: "1:2.3-4" gives epoch 1 and release 2, 3.
  // Without a colon the epoch stays 0.
  if (std::size_t colon = s.find(':'); colon != std::string_view::npos) {
    auto epoch = parse_number(s.substr(0, colon), true);
    if (!epoch) return std::nullopt;
    v.epoch = *epoch;
    s.remove_prefix(colon + 1);
  }
  s = s.substr(0, s.find_first_of("-+"));
  if (s.empty()) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    // Each part between dots must be a plain number, so "1..2", "1.2." and "1.2~rc1" make the
    // whole version unreadable instead of being partly used.
    auto number = parse_number(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start), false);
    if (!number) return std::nullopt;
    v.release.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

int compare_package_versions(const PackageVersion& a, const PackageVersion& b) {
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  for (std::size_t i = 0; i < std::max(a.release.size(), b.release.size()); ++i) {
    // Padding with 0 makes 1.2 equal to 1.2.0 and lower than 1.2.1.
    std::uint64_t x = i < a.release.size() ? a.release[i] : 0, y = i < b.release.size() ? b.release[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit) {
  int out[2];
  // Both ends close by themselves when the child execs; the dup2 below gives it a stdout without
  // that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = quor::exec_pointers(argv_text);
  pid_t pid = -1;
  // The return value is the error number itself; errno is not used.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's own write end must be closed as well, because the pipe never reports its end
  // while a writer remains open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);

  // Poll for the exit every 10 ms, emptying the pipe meanwhile so a chatty probe cannot block on it.
  const auto deadline = Clock::now() + limit;
  std::string output;
  bool pipe_open = true;
  int status = 0;
  bool exited = false;
  while (true) {
    // Draining comes before the exit check, so output written in between is left for the second
    // loop below.
    if (pipe_open) pipe_open = drain(out[0], output);
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exited = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    // Tested after waitpid, so a child that has already finished counts as finished even when the
    // deadline has just passed.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    // The blocking wait collects the killed child, so it does not remain as a zombie; an
    // interrupting signal only restarts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    return std::nullopt;
  }
  // The rest of the output, up to the same deadline: a helper the probe left behind may hold the pipe.
  while (pipe_open) {
    pipe_open = drain(out[0], output);
    if (!pipe_open) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Running out of time here is not a failure: the child has exited, and what was read so far is
    // used.
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  ::close(out[0]);
  // A child ended by a signal has no exit code and is turned down along with non-zero codes.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!text::is_valid_utf8(output)) return std::nullopt;
  std::string trimmed = text::trim(output);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Replaced running_binary_replaced(const fs::path& exe_link) {
  struct stat running {};
  // Following the /proc link reaches the running file itself, even after its name has been removed
  // from the folder.
  if (::stat(exe_link.c_str(), &running) != 0) return Replaced::Unknown;
  std::error_code ec;
  fs::path target = fs::read_symlink(exe_link, ec);
  if (ec) return Replaced::Unknown;
  std::string p = target.native();
  // "/usr/bin/app (deleted)" becomes "/usr/bin/app", so the next stat looks at whatever now
  // occupies the original path.
  if (p.size() >= kDeletedSuffix.size() && p.compare(p.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0) {
    p.resize(p.size() - kDeletedSuffix.size());
  }
  struct stat on_disk {};
  // No file at the path means the running one is gone. Other errors, such as a denied folder,
  // prove nothing either way.
  if (::stat(p.c_str(), &on_disk) != 0) return errno == ENOENT ? Replaced::Yes : Replaced::Unknown;
  // A new file renamed into place has a different inode number; one overwritten in place keeps its
  // number and reads as No.
  return on_disk.st_ino != running.st_ino ? Replaced::Yes : Replaced::No;
}

namespace {

Json state_reply(std::string_view running, std::optional<std::string> installed, bool needs_restart, const char* source) {
  Json r = Json::object();
  r["running"] = std::string(running);
  r["installed"] = installed ? Json(*installed) : Json(nullptr);
  r["needs_restart"] = needs_restart;
  r["source"] = source;
  return r;
}

}  // namespace

Json installed_state_unknown(std::string_view running_version) {
  // needs_restart stays false, so a failed job does not ask the user to restart.
  return state_reply(running_version, std::nullopt, false, "unknown");
}

Json installed_update_state(std::string_view running_version, const fs::path& exe_link) {
  const char* probe = "dpkg";
  // No shell is involved, so ${Version} reaches dpkg-query as written and is expanded there.
  std::optional<std::string> answer = run_with_timeout("dpkg-query", {"-W", "-f=${Version}", kPackageName});
  // rpm is asked only when dpkg-query gave no usable output; an answer that later fails to parse
  // does not lead here.
  if (!answer) {
    probe = "rpm";
    answer = run_with_timeout("rpm", {"-q", "--qf", "%{VERSION}", kPackageName});
  }
  std::optional<PackageVersion> installed;
  if (answer) installed = parse_package_version(*answer);
  if (!installed) answer.reset();

  Replaced replaced = running_binary_replaced(exe_link);
  if (installed) {
    auto running = parse_package_version(running_version);
    // A newer package decides first: installed 1.2.0-1 against running 1.1.9 gives true with the
    // probe's name as source. If the running version cannot be parsed, the file check decides.
    if (running && compare_package_versions(*installed, *running) > 0) return state_reply(running_version, answer, true, probe);
    // Catches what the numbers cannot show, such as a reinstall of the same version or a
    // downgrade.
    if (replaced == Replaced::Yes) return state_reply(running_version, answer, true, "inode");
    // An Unknown file check ends up here as well and does not ask for a restart.
    return state_reply(running_version, answer, false, probe);
  }
  // Without a package version the file check is the only sign left, and installed is null in all
  // three replies.
  if (replaced == Replaced::Yes) return state_reply(running_version, std::nullopt, true, "inode");
  if (replaced == Replaced::No) return state_reply(running_version, std::nullopt, false, "inode");
  return state_reply(running_version, std::nullopt, false, "unknown");
}

}  // namespace quor::installed
