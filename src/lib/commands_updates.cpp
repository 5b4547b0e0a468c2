// Update and install commands: domain failures are answers with ok false, never rejections.

#include <exception>

#include "commands.hpp"
#include "quor/context/deployment.hpp"
#include "quor/installed/installed.hpp"
#include "quor/lib/host.hpp"
#include "quor/updates/appimage.hpp"
#include "quor/updates/download.hpp"
#include "quor/updates/install.hpp"
#include "quor/updates/launch.hpp"
#include "quor/updates/manifest.hpp"
#include "quor/updates/probes.hpp"
#include "quor/updates/runtime_state.hpp"

namespace quor::lib {
namespace {

namespace up = quor::updates;

}  // namespace

// Collects what the update functions need from the application, so that they need not know
// shell::App. The two callbacks hold a reference to `app`, so the application must outlive any job
// that carries this environment.
up::UpdateEnv update_env(shell::App& app) {
  up::UpdateEnv env;
  env.allowed_hosts = {std::string(context::kVendorUpdateHost), std::string(context::kVendorApiHost),
                       std::string(context::kVendorRelayHost)};
  // A cache folder that cannot be resolved does not stop the command here; the error text is
  // carried along for the update function to deal with.
  auto cache = app.path().app_cache_dir();
  if (cache) env.app_cache_dir = cache.value();
  else env.app_cache_dir_error = cache.error();
  env.appimage_endpoint = "https://" + std::string(context::kVendorUpdateHost) + "/updates/latest.json";
  env.update_pubkey = std::string(context::kUpdatePublicKey);
  env.current_version = app.context().version;
  env.stop_daemon = [&app] { stop_daemon(app); };
  env.request_exit = [&app](int code) { app.exit(code); };
  return env;
}

void run_update_command(Command c, shell::Invocation& inv) {
  const char* name = command_info(c).name;
  // Binds to the application itself, not to `inv`. The cases below can therefore use `app` in the
  // same call that moves `inv`, whatever order the arguments are evaluated in.
  shell::App& app = *inv.app;
  auto* state = app.try_state<up::UpdateRuntimeState>();
  std::string format, path, url, file_name, sha256;
  switch (c) {
    case Command::appimage_update_progress:
      // Answered at once on the calling thread. This case dereferences the state, so it must be
      // registered before the command can arrive; the others pass the pointer on.
      inv.reply.resolve(up::appimage_update_progress(*state));
      return;
    case Command::host_package_family:
      inv.reply.resolve(up::host_package_family());
      return;
    // Both check the package's content, up to hundreds of MiB: that work stays off the GUI thread.
    case Command::plan_local_package_install:
      // Arguments are decoded before the job is queued, so a malformed call is rejected, while a
      // problem with the package itself is a resolved answer.
      if (!take_text(inv, name, "format", format) || !take_text(inv, name, "path", path)) return;
      answer_blocking(
          std::move(inv),
          [state, env = update_env(app), format, path] {
            return up::plan_local_package_install(state, env, format, path).to_json();
          },
          [](const std::string& e) { return up::plan_task_failed(e).to_json(); });
      return;
    case Command::launch_downloaded_installer:
      if (!take_text(inv, name, "path", path)) return;
      answer_blocking(
          std::move(inv),
          [state, env = update_env(app), path] { return up::launch_downloaded_installer(state, env, path); },
          [](const std::string& e) { return up::launch_task_failed(e); });
      return;
    case Command::fetch_update_manifest:
      if (!take_text(inv, name, "url", url)) return;
      // Needs no runtime state, only the environment and the address given by the page.
      answer_blocking(
          std::move(inv), [env = update_env(app), url] { return up::fetch_update_manifest(env, url); },
          [](const std::string& e) { return up::manifest_task_failed(e); });
      return;
    case Command::fetch_update_package:
      // The key is spelled "fileName" as the page sends it. Checking stops at the first bad
      // argument, so only that one is reported.
      if (!take_text(inv, name, "fileName", file_name) || !take_text(inv, name, "url", url) ||
          !take_text(inv, name, "sha256", sha256)) {
        return;
      }
      answer_blocking(
          std::move(inv),
          [state, env = update_env(app), file_name, url, sha256] {
            return up::fetch_update_package(state, env, file_name, url, sha256);
          },
          [](const std::string& e) { return up::download_task_failed(e); });
      return;
    case Command::install_local_package:
      if (!take_text(inv, name, "format", format) || !take_text(inv, name, "path", path)) return;
      // The failure answer is built around an install plan, so the second lambda has its own
      // copies of the inputs and computes the plan again on the pool thread. An exception during
      // the install thus still yields an answer that describes the package.
      answer_blocking(
          std::move(inv), [state, env = update_env(app), format, path] {
            return up::install_local_package(state, env, format, path);
          },
          [state, env = update_env(app), format, path](const std::string& e) {
            return up::install_task_failed(up::plan_local_package_install(state, env, format, path), e);
          });
      return;
    case Command::installed_update_state:
      answer_blocking(
          std::move(inv), [] { return installed::installed_update_state(); },
          [](const std::string&) { return installed::installed_state_unknown(); });
      return;
    case Command::apply_appimage_update:
      // Takes no arguments from the page. The failure handler gets the runtime state as well as
      // the error text, so the state must stay alive until either lambda has finished.
      answer_blocking(
          std::move(inv), [state, env = update_env(app)] { return up::apply_appimage_update(state, env); },
          [state](const std::string& e) { return up::appimage_task_failed(state, e); });
      return;
    // Without this, a command routed here by mistake would leave the page waiting for a reply.
    default:
      reject_unrouted(inv);
      return;
  }
}

}  // namespace quor::lib
