// relaunch_app: the same executable (the AppImage when started from one) again, then this process ends.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands.hpp"
#include "quor/lib/host.hpp"
#include "quor/sidecar/start.hpp"
#include "quor/sidecar/state.hpp"
#include "quor/tray/autostart.hpp"
#include "quor/tray/notify.hpp"
#include "shell/autostart.hpp"
#include "shell/plugins.hpp"

namespace quor::lib {
namespace {

// The AppImage recorded at start-up, else the running executable.
struct Target {
  std::string path;
  std::string error;
};

Target relaunch_target() {
  if (const auto& appimage = startup_appimage(); appimage) return {*appimage, {}};
  auto exe = shell::own_executable();
  if (!exe) return {{}, "relaunch is impossible: the running binary could not be resolved: " + exe.error()};
  return {exe.value(), {}};
}

}  // namespace

void relaunch_app(shell::Invocation& inv) {
  Target target = relaunch_target();
  if (!target.error.empty()) {
    inv.reply.reject(Json(target.error));
    return;
  }
  const std::string& path = target.path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    inv.reply.reject(Json("relaunch is impossible: the binary to restart (" + path + ") is not an existing file"));
    return;
  }
  // The daemon stops first, so two daemons never share the data folder. When the new process cannot be
  // started, the daemon is started again and the page told why: the user keeps a working application.
  stop_daemon(*inv.app);
  shell::Status st_restart = inv.app->restart(path);
  if (!st_restart) {
    if (auto* state = inv.app->try_state<sidecar::SidecarState>()) sidecar::resume_sidecar(*state, inv.app->path());
    inv.reply.reject(Json("relaunch failed: " + st_restart.error()));
  }
}

void notify_companion(shell::Invocation& inv) {
  auto notifier = tray::desktop_notifier(inv.app->context().product_name);
  tray::CallReply r = tray::notify_companion_call(inv.is_bytes() ? nullptr : &inv.args(), inv.duplicates, notifier);
  if (r.ok) inv.reply.resolve(std::move(r.value));
  else inv.reply.reject(std::move(r.value));
}

void autostart_command(Command c, shell::Invocation& inv) {
  const char* name = command_info(c).name;
  bool enabled = false;
  if (c == Command::companion_autostart_set && !take_bool(inv, name, "enabled", enabled)) return;
  shell::Autostart* facility = shell::plugins::autostart_of(*inv.app);
  if (facility == nullptr) {
    tray::AutostartStatus status;
    status.error = "launch at login is not available: the running program could not be resolved";
    inv.reply.resolve(tray::to_json(status));
    return;
  }
  tray::LoginItem item = tray::login_item(*facility);
  inv.reply.resolve(c == Command::companion_autostart_set ? tray::companion_autostart_set(item, enabled)
                                                         : tray::companion_autostart_state(item));
}

}  // namespace quor::lib
