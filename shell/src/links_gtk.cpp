#include <gio/gio.h>
#include <unistd.h>

#include <memory>

#include "shell/links.hpp"

namespace shell {
namespace {

struct Opening {
  std::string uri;
  std::function<void(const std::string&)> done;
  guint timer = 0;
  bool settled = false;
};

// GIO's default handler for the address, after xdg-open could not open it.
void try_gio(Opening& o, const std::string& xdg_failure) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(o.uri.c_str(), nullptr, &err)) {
    o.done("");
    return;
  }
  std::string failure = xdg_failure + "; GIO: " + (err != nullptr ? err->message : "no handler");
  if (err != nullptr) g_error_free(err);
  o.done(failure);
}

void settle(Opening* o, const std::string& xdg_failure) {
  if (o->settled) return;
  o->settled = true;
  if (o->timer != 0) g_source_remove(o->timer);
  o->timer = 0;
  if (xdg_failure.empty()) o->done("");
  else try_gio(*o, xdg_failure);
}

void on_exit(GPid pid, gint status, gpointer data) {
  auto* o = static_cast<Opening*>(data);
  g_spawn_close_pid(pid);
  GError* err = nullptr;
  if (g_spawn_check_wait_status(status, &err)) {
    settle(o, "");
  } else {
    settle(o, std::string("xdg-open: ") + (err != nullptr ? err->message : "failed"));
  }
  if (err != nullptr) g_error_free(err);
  delete o;  // the timer, if it ran, left the opening to this watch
}

gboolean on_verdict(gpointer data) {
  auto* o = static_cast<Opening*>(data);
  o->timer = 0;
  settle(o, "");  // the child watch reaps the opener whenever it ends
  return G_SOURCE_REMOVE;
}

// The browser xdg-open starts may outlive the application: it gets a session of its own.
void new_session(gpointer) { setsid(); }

}  // namespace

bool is_external_link(const std::string& uri) {
  return uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0 || uri.rfind("mailto:", 0) == 0;
}

void open_external_link(const std::string& uri, std::function<void(const std::string&)> done,
                        std::chrono::milliseconds verdict) {
  auto o = std::make_unique<Opening>();
  o->uri = uri;
  o->done = std::move(done);
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
  GPid pid = 0;
  GError* err = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, new_session, nullptr, &pid, &err)) {
    std::string failure = std::string("xdg-open: ") + (err != nullptr ? err->message : "could not start");
    if (err != nullptr) g_error_free(err);
    o->settled = true;
    try_gio(*o, failure);
    return;
  }
  Opening* raw = o.release();
  raw->timer = g_timeout_add(static_cast<guint>(verdict.count()), on_verdict, raw);
  g_child_watch_add(pid, on_exit, raw);
}

}  // namespace shell
