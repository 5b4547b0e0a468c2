// relaunch_app: the same executable (the AppImage when started from one) again, then this process ends.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands.hpp"
#include "quor/lib/host.hpp"

namespace quor::lib {
namespace {

// The AppImage recorded at start-up, else the running executable.
struct Target {
  std::string path;
  std::string error;
};

Target relaunch_target() {
  if (const auto& appimage = startup_appimage(); appimage) return {*appimage, {}};
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return {{}, std::string("relaunch is impossible: the running binary could not be resolved: ") + std::strerror(errno)};
  std::string path(buf, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return {path, {}};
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
  // The new process starts first; only when it runs does this one stop its daemon and end. A failed start
  // leaves everything running and says why.
  shell::Status st_restart = inv.app->restart(path);
  if (!st_restart) {
    inv.reply.reject(Json("relaunch failed: " + st_restart.error()));
  }
}

}  // namespace quor::lib
