/*
 * Decides how the bundled daemon is to run and hands the result to the supervisor thread. It
 * settles the home folder, log folder, program, port and two random tokens in that order, and the
 * first one that cannot be had ends the start with a published Failed status instead of a return
 * value. Resuming after a stop clears the shutdown flag first, then takes the same path.
 */
#include "quor/sidecar/start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "quor/sidecar/env.hpp"
#include "quor/sidecar/launch.hpp"
#include "quor/sidecar/supervisor.hpp"
#include "quor/sidecar/token.hpp"
#include "quor/text.hpp"
#include "shell/app.hpp"

namespace quor::sidecar {
namespace {

namespace fs = std::filesystem;

void say(const std::string& line) {
  std::string out = "[quor] " + line + "\n";
  std::fputs(out.c_str(), stderr);
}

FolderLookup lookup(const shell::Result<fs::path>& r) {
  if (r) return FolderLookup{r.value(), {}};
  return FolderLookup{std::nullopt, r.error()};
}

// A folder we own, not a link, closed to everyone else (tightened when it is ours but looser).
bool private_folder_of_ours(const fs::path& dir) {
  // An existing entry is accepted at first and then examined. lstat looks at the entry itself, so
  // a link fails the folder test even when it points to a folder of ours.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

SysResult<fs::path> private_fallback_home() {
  // A relative value is ignored. If the folder there cannot be made private, the temporary folder
  // is used instead.
  if (auto runtime = text::env_text("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && (*runtime)[0] == '/') {
    fs::path dir = fs::path(*runtime) / "quorbench";
    if (private_folder_of_ours(dir)) return dir;
  }
  auto tmp = text::env_text("TMPDIR");
  std::string base = tmp && !tmp->empty() ? *tmp : "/tmp";
  std::string pattern = (fs::path(base) / "quorbench-XXXXXX").string();
  // mkdtemp fills in the X characters in place and creates the folder with mode 0700. The name is
  // new each time, so a home made here is not found again by a later start.
  if (::mkdtemp(pattern.data()) == nullptr) return os_error(errno);
  return fs::path(pattern);
}

SidecarStartInputs sidecar_start_inputs(const shell::PathResolver& paths) {
  SidecarStartInputs in;
  in.exe_dir = executable_dir_or_dot();
  in.cwd = current_dir_or_dot();
  in.app_data_dir = lookup(paths.app_data_dir());
  in.app_log_dir = lookup(paths.app_log_dir());
  return in;
}

void start_sidecar(SidecarState& state, const shell::PathResolver& paths) {
  start_sidecar(state, sidecar_start_inputs(paths));
}

void resume_sidecar(SidecarState& state, const shell::PathResolver& paths) {
  // The flag must be cleared before the start below, because a supervisor that sees it set returns
  // at once.
  if (!state.shared || !state.shutdown_lock) return;
  // Under the stop-all lock, so no stop is half-way through when the flag is cleared.
  with_lock(*state.shutdown_lock, [&] { state.shared->shutdown.store(false); });
  // A bootstrap asked from now on waits for the new daemon instead of reading the stop as a failure.
  publish_sidecar_status(*state.shared, Starting{});
  start_sidecar(state, paths);
}

void start_sidecar(SidecarState& state, const SidecarStartInputs& in) {
  // With an external daemon configured, nothing is started and the published status stays as it
  // was.
  if (env_var("QUOR_DAEMON_URL")) {
    say("$QUOR_DAEMON_URL is set; the bundled daemon is not started");
    return;
  }
  // Prints the reason and publishes it as the status. It returns nothing, so "return give_up(...)"
  // also leaves the function.
  auto give_up = [&](const std::string& reason) {
    say("no usable bundled daemon: " + reason);
    publish_sidecar_status(*state.shared, Failed{reason});
  };

  fs::path home;
  if (in.app_data_dir.path) {
    home = *in.app_data_dir.path;
  } else {
    say("app_data_dir unavailable (" + in.app_data_dir.error + "); using the temp dir for the bundled daemon");
    auto fallback = private_fallback_home();
    if (!fallback) return give_up("no private temporary folder could be made: " + fallback.error().message);
    home = fallback.value();
  }
  fs::path log_dir;
  if (in.app_log_dir.path) {
    log_dir = *in.app_log_dir.path;
  } else {
    // Kept under the chosen home, so a missing log folder does not stop the start.
    log_dir = home / "logs";
    say("app_log_dir unavailable (" + in.app_log_dir.error + "); writing the daemon log to " + log_dir.string());
  }
  const fs::path workspace = home / "workspace";

  // A checkout is optional; without one only the places beside the executable are searched.
  const std::optional<fs::path> checkout = find_source_checkout(in.exe_dir, in.cwd);
  const std::vector<fs::path> candidates = daemon_candidates(in.exe_dir, checkout);
  const std::optional<fs::path> program = find_daemon_program(candidates);
  if (!program) {
    std::string looked;
    for (const auto& c : candidates) looked += (looked.empty() ? "" : ", ") + c.string();
    return give_up("the bundled quor daemon was not found; looked at: " + looked);
  }
  // The port is only chosen here, not held: it is free again until the daemon binds it.
  auto port = choose_loopback_port(in.preferred_port);
  if (!port) return give_up("no free loopback port could be chosen: " + port.error().message);

  // Two separate draws: knowing the instance id (it is in every health answer) tells nothing of the token.
  std::optional<std::string> token = in.mint_token();
  std::optional<std::string> instance_id = in.mint_token();
  if (!token || !instance_id) {
    return give_up("the system random source (getrandom, /dev/urandom) is unavailable; no daemon token was minted");
  }

  const std::string url = "http://127.0.0.1:" + std::to_string(port.value());
  say("starting the bundled daemon " + program->string() + " on " + url + " (home " + home.string() + ", log " +
      sidecar_log_path(log_dir).string() + ")");
  // Only hands over: the supervisor does the launching and health checks on its own thread, so
  // returning from here does not mean the daemon is up.
  start_supervisor_thread(state,
                          SidecarLaunch{*program, home, workspace, log_dir, std::move(*token), std::move(*instance_id),
                                        port.value()},
                          in.policy);
}

}  // namespace quor::sidecar
