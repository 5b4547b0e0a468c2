/*
 * Plans and runs the elevated install of a package file, and turns what happened into reply codes.
 * plan_local_package_install checks the format and the package first, then picks a manager and
 * builds the argument vector. install_local_package makes its own fresh plan, passes the vector to
 * run_pkexec and hands the outcome to classify_pkexec_outcome. The vector is what gets executed;
 * the command line built beside it is only text. Nothing is remembered here between calls: the
 * record of verified packages is reached through the state argument.
 */
#include "quor/updates/install.hpp"
#include "quor/updates/url_rules.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "file_util.hpp"
#include "quor/exec_args.hpp"
#include "quor/text.hpp"
#include "quor/updates/probes.hpp"
#include "quor/updates/text_forms.hpp"

extern char** environ;

namespace quor::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTailChars = 2000;
// Raw bytes kept per stream: comfortably more than 2000 code points of UTF-8.
constexpr std::size_t kKeptBytes = 16 * 1024;

// A refused plan keeps args, command and manager empty and pkexec_path unset, so it holds nothing
// that could be run.
PackageInstallPlan plan_error(std::string code, std::string detail) {
  PackageInstallPlan p;
  p.ok = false;
  p.code = std::move(code);
  p.detail = std::move(detail);
  return p;
}

// Display form: only the package path is quoted, as a single-quoted shell word.
std::string display_command(const std::vector<std::string>& args) {
  std::string line = "pkexec";
  for (std::size_t i = 0; i < args.size(); ++i) {
    line += ' ';
    // The last argument is taken to be the package path, so callers must keep it at the end of the
    // vector.
    if (i + 1 < args.size()) {
      line += args[i];
      continue;
    }
    line += '\'';
    for (char c : args[i]) {
      // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
      // quote added and the word reopened: it's.deb becomes 'it'\''s.deb'.
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

// Trimming waits until the buffer passes twice the kept size, so that not every read moves bytes.
// For example, 32768 bytes plus a read of 8192 makes 40960, and the first 24576 are dropped to
// leave 16384. The cut may split a character, but it lies well before the 2000 code points shown.
void keep_tail(std::string& kept, const char* data, std::size_t n) {
  kept.append(data, n);
  if (kept.size() > 2 * kKeptBytes) kept.erase(0, kept.size() - kKeptBytes);
}

// Starts the trusted pkexec with the plan's vector, stdin from /dev/null, and reads stdout and stderr
// together until both close, then waits for it.
PkexecOutcome run_pkexec(const fs::path& pkexec, const std::vector<std::string>& args) {
  PkexecOutcome outcome;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other programs the process starts; a stray copy
  // of a write end would delay end of file. The dup2 actions below give the child copies without
  // that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    outcome.start_error = fileutil::errno_text(errno);
    // The descriptors start at -1, so when only the second pipe fails, just the first pair is
    // closed.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  std::vector<std::string> argv_text;
  argv_text.push_back(pkexec.native());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = exec_pointers(argv_text);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, pkexec.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write ends must go before reading starts: while one stays open, read never
  // reports end of file and the loop below would not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns its error number instead of setting errno, hence rc in the text.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    outcome.start_error = fileutil::errno_text(rc);
    return outcome;
  }

  std::string out_raw, err_raw;
  std::array<pollfd, 2> fds = {pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  int open_streams = 2;
  char buf[8192];
  // Both pipes are served together because a child blocked on a full stderr pipe would never
  // finish the stdout being waited for.
  while (open_streams > 0) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, including a bare hang-up, where read returns 0 and the stream
      // is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        keep_tail(i == 0 ? out_raw : err_raw, buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream stays in its slot and index 0
        // still means stdout.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  pid_t w;
  // A signal may interrupt the wait, so it is repeated; a successful wait also reaps the child.
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    outcome.start_error = fileutil::errno_text(errno);
    return outcome;
  }
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  // Conversion comes first because tail_chars expects valid UTF-8 and counts code points.
  outcome.stdout_tail = tail_chars(lossy_utf8(out_raw), kTailChars);
  outcome.stderr_tail = tail_chars(lossy_utf8(err_raw), kTailChars);
  return outcome;
}

Json install_reply(const PackageInstallPlan& plan, bool ok, const std::string& code, std::optional<int> exit_code,
                   const std::string& out, const std::string& err, std::optional<std::string> detail) {
  Json r = Json::object();
  r["ok"] = ok;
  r["code"] = code;
  r["program"] = "pkexec";
  r["argv"] = plan.args;
  r["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  r["stdoutTail"] = out;
  r["stderrTail"] = err;
  r["detail"] = detail ? Json(*detail) : Json(nullptr);
  return r;
}

// The search is case-sensitive, so phrases must be written in lower case to match text that went
// through ascii_lower.
bool contains_any(const std::string& haystack, std::initializer_list<const char*> phrases) {
  for (const char* p : phrases) {
    if (haystack.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Json PackageInstallPlan::to_json() const {
  Json r = Json::object();
  r["ok"] = ok;
  r["code"] = code;
  r["program"] = program;
  r["args"] = args;
  r["command"] = command;
  r["manager"] = manager;
  r["detail"] = detail ? Json(*detail) : Json(nullptr);
  return r;
}

PackageInstallPlan plan_local_package_install(UpdateRuntimeState* state, const UpdateEnv& env, std::string_view format,
                                              std::string_view path) {
  if (format != "deb" && format != "rpm") {
    return plan_error("unsupported-format",
                      quoted_form(format) + " is not a package format this app installs; expected \"deb\" or \"rpm\"");
  }
  // This runs before any manager look-up, so a package problem is reported ahead of a missing
  // manager. From here on only the canonical path is used, not the caller's text.
  ResolvedPackage resolved = resolve_verified_package(state, env, path);
  if (!resolved.ok) return plan_error(resolved.code, resolved.detail);
  const std::string& package = resolved.path.native();
  if (!text::is_valid_utf8(package)) {
    return plan_error("untrusted-path",
                      lossy_utf8(package) + " is not valid UTF-8 and cannot be passed as an installer argument");
  }

  const auto& trusted = env.trusted_program_dirs;
  auto apt_get = find_on_path("apt-get", trusted);
  auto dpkg = find_on_path("dpkg", trusted);
  auto rpm = find_on_path("rpm", trusted);

  PackageInstallPlan plan;
  // apt-get is preferred and dpkg is the fallback. The -y answers apt-get's confirmation, which
  // nobody could do with stdin on /dev/null.
  if (format == "deb") {
    if (apt_get) {
      plan.manager = "apt-get";
      plan.args = {apt_get->native(), "install", "-y", package};
    } else if (dpkg) {
      plan.manager = "dpkg";
      plan.args = {dpkg->native(), "-i", package};
    } else {
      return plan_error("manager-missing", "neither apt-get nor dpkg is on PATH");
    }
  } else {
    if (!rpm) return plan_error("manager-missing", "rpm is not on PATH");
    plan.manager = "rpm";
    plan.args = {rpm->native(), "-U", package};
  }
  // The package path has passed this check already, so what can still fail here is the manager's
  // own path.
  for (const auto& a : plan.args) {
    if (!text::is_valid_utf8(a)) {
      return plan_error("untrusted-path", lossy_utf8(a) + " is not valid UTF-8 and cannot be passed as an installer argument");
    }
  }
  plan.command = display_command(plan.args);

  // Looked up last so that a plan without pkexec still carries the manager, vector and display
  // line.
  plan.pkexec_path = find_on_path("pkexec", trusted);
  if (plan.pkexec_path) {
    plan.ok = true;
    plan.code = "ok";
  } else {
    plan.ok = false;
    plan.code = "pkexec-missing";
    plan.detail =
        "pkexec is not on PATH, so the interactive polkit prompt cannot be shown; the manager command is still "
        "reported for a manual install";
  }
  return plan;
}

Json classify_pkexec_outcome(const PackageInstallPlan& plan, const PkexecOutcome& o) {
  // Tested first, because a start error means there is no exit status or output to judge.
  if (o.start_error) return install_reply(plan, false, "spawn-failed", std::nullopt, "", "", "pkexec could not be started: " + *o.start_error);
  if (!o.exit_status) {
    return install_reply(plan, false, "install-failed", std::nullopt, o.stdout_tail, o.stderr_tail,
                         "pkexec was terminated before it reported an exit status");
  }
  const int n = *o.exit_status;
  auto reply = [&](bool ok, const char* code, std::optional<std::string> detail) {
    return install_reply(plan, ok, code, n, o.stdout_tail, o.stderr_tail, std::move(detail));
  };
  if (n == 0) return reply(true, "ok", std::nullopt);
  if (n == 126) return reply(false, "elevation-cancelled", "pkexec reported that the authorisation request was dismissed; nothing was changed");
  // Status 127 covers several causes, so the lower-cased stderr tail decides. The missing agent is
  // tested before the refusals, so text naming both yields no-polkit-agent.
  if (n == 127) {
    const std::string err = ascii_lower(o.stderr_tail);
    if (contains_any(err, {"no authentication agent", "нет агента аутентификации"})) {
      return reply(false, "no-polkit-agent", "pkexec reported that no polkit authentication agent is available to ask");
    }
    if (contains_any(err, {"not authorized", "unauthorized", "authorization failed", "authorization required",
                           "authentication failed", "authentication required", "not permitted", "permission denied",
                           "access denied"})) {
      return reply(false, "elevation-denied", "pkexec reported that the authorisation request was refused");
    }
    return reply(false, "manager-missing",
                 "pkexec exited 127 and the output names neither a missing agent nor a refusal, so the package manager "
                 "itself looks unavailable");
  }
  // Other statuses end here with the number kept: 100 gives install-failed with exitCode 100.
  return reply(false, "install-failed", "pkexec exited with status " + std::to_string(n));
}

Json install_local_package(UpdateRuntimeState* state, const UpdateEnv& env, std::string_view format, std::string_view path) {
  PackageInstallPlan plan = plan_local_package_install(state, env, format, path);
  // A refused plan's code and detail pass through unchanged, and nothing is started. With
  // pkexec-missing the reply's argv is still filled.
  if (!plan.ok || !plan.pkexec_path) {
    return install_reply(plan, false, plan.code, std::nullopt, "", "", plan.detail);
  }
  return classify_pkexec_outcome(plan, run_pkexec(*plan.pkexec_path, plan.args));
}

PackageInstallPlan plan_task_failed(std::string_view error) {
  return plan_error("untrusted-path", "the install plan task failed: " + redact_urls(error));
}

Json install_task_failed(const PackageInstallPlan& plan, std::string_view error) {
  return install_reply(plan, false, "spawn-failed", std::nullopt, "", "",
                       "the installer task could not be scheduled: " + redact_urls(error));
}

}  // namespace quor::updates
