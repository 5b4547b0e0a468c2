/*
 * Hands a verified package to the desktop opener and then asks the application to wind down. The
 * order matters: the path is resolved first, the opener is spawned second, and the daemon and exit
 * hooks run last, so a refusal or a failed spawn leaves the application running.
 */
#include "quor/updates/launch.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "file_util.hpp"
#include "quor/text.hpp"
#include "quor/updates/text_forms.hpp"
#include "quor/updates/url_rules.hpp"

extern char** environ;

namespace quor::updates {

namespace {

Json launch_reply(bool ok, std::string code, std::optional<std::string> detail) {
  Json r = Json::object();
  r["ok"] = ok;
  r["code"] = std::move(code);
  r["detail"] = detail ? Json(*detail) : Json(nullptr);
  return r;
}

}  // namespace

Json launch_task_failed(std::string_view error) {
  return launch_reply(false, "spawn-failed", "the installer launch task failed: " + redact_urls(error));
}

Json launch_downloaded_installer(UpdateRuntimeState* state, const UpdateEnv& env, std::string_view path) {
  ResolvedPackage resolved = resolve_verified_package(state, env, path);
  if (!resolved.ok) return launch_reply(false, resolved.code, resolved.detail);
  std::string package = resolved.path.native();
  // A Linux file name may hold bytes that are not UTF-8. The refusal carries a lossy form because
  // the reply's detail has to be text.
  if (!text::is_valid_utf8(package)) {
    return launch_reply(false, "untrusted-path", lossy_utf8(package) + " is not valid UTF-8 and cannot be launched as an installer");
  }

  // The opener inherits our streams, environment and folder, and is not waited for by the command.
  std::string program = "xdg-open";
  char* argv[] = {program.data(), package.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so rc, not errno, goes to errno_text. A zero
  // means the opener started, not that an installation succeeded.
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    return launch_reply(false, "spawn-failed", "the OS could not launch " + package + ": " + fileutil::errno_text(rc));
  }
  // Reaped in the background only so that no zombie is left while the application winds down.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt waitpid, so EINTR retries; any other result ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();

  if (env.stop_daemon) env.stop_daemon();
  if (env.request_exit) env.request_exit(0);
  return launch_reply(true, "ok", std::nullopt);
}

}  // namespace quor::updates
