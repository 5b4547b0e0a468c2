/*
 * Collects an application's plug-ins and hooks in a builder, turns them into an App, runs the GTK
 * main loop and routes page commands and events. Builder::take moves the registrations into the
 * App, build() starts the plug-ins and run() blocks until exit() quits the loop. Exit requests and
 * scripts for windows pass through run_on_main. Plug-ins start in registration order and are
 * released in reverse.
 */
#include <fnmatch.h>
#include <spawn.h>
#include <unistd.h>

#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app_impl.hpp"
#include "shell/json_parse.hpp"

extern char** environ;

namespace shell {
namespace {

// Built on first use. No lock guards it, so set_process_args must finish before another thread
// reads the arguments.
std::vector<std::string>& args_store() {
  static std::vector<std::string> args;
  return args;
}

// With no flags set, * also matches slashes and leading dots. An empty pattern list matches no
// window, so such a grant admits nobody.
bool window_matches(const std::vector<std::string>& patterns, const std::string& label) {
  for (const auto& p : patterns) {
    if (fnmatch(p.c_str(), label.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace

void set_process_args(int argc, char** argv) {
  auto& a = args_store();
  a.assign(argv, argv + argc);
}

const std::vector<std::string>& process_args() { return args_store(); }

Result<std::string> own_executable() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string's length comes from the return value.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error{std::strerror(errno)};
  std::string path(buf, static_cast<std::size_t>(n));
  // Linux adds this suffix once the running file was unlinked or replaced. Cutting it turns
  // "/opt/app (deleted)" into "/opt/app", where an upgrade puts the new program.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

// An empty pointer stands for the root value and gives an empty argument name.
std::string too_deep_text(const std::string& command, const std::string& pointer) {
  // The argument's name is the pointer's first token ("/workspace/0/0" names `workspace`).
  std::string key = pointer.substr(pointer.empty() ? 0 : 1);
  // Cut at the slash before unescaping: a slash inside a name is still written ~1 here, so
  // "/a~1b/0" yields "a~1b" and then "a/b".
  key = key.substr(0, key.find('/'));
  std::string unescaped;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '~' && i + 1 < key.size()) {
      unescaped += key[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      unescaped += key[i];
    }
  }
  if (unescaped.size() > 128) unescaped = unescaped.substr(0, 128) + "…";
  return "invalid args `" + unescaped + "` for command `" + command +
         "`: the value nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  registered_.plugins.push_back(std::move(p));
  return *this;
}
// A later call replaces the handler, as with setup and downloads; plug-ins, window hooks and link
// hooks accumulate instead.
Builder& Builder::invoke_handler(InvokeHandler h) {
  registered_.invoke = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupHook h) {
  registered_.setup = std::move(h);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook h) {
  registered_.window_hooks.push_back(std::move(h));
  return *this;
}
Builder& Builder::on_link_open_failed(LinkOpenFailedHook h) {
  registered_.link_failed_hooks.push_back(std::move(h));
  return *this;
}

Builder& Builder::downloads(DownloadPolicy policy) {
  registered_.downloads = std::move(policy);
  return *this;
}

App::App() : impl_(std::make_unique<Impl>()) { impl_->app = this; }

// The runtime is null when the build failed before creating it. After run() this is a second
// shutdown, so shutdown must tolerate repeated calls.
App::~App() {
  if (runtime_) runtime_->shutdown();
}

std::unique_ptr<App> Builder::take(Context context, bool headless) {
  std::unique_ptr<App> app(new App());
  // Leaves the builder with empty registrations, so building from it again starts with no plug-ins
  // or hooks.
  app->registered_ = std::exchange(registered_, Registrations{});
  // Must come before the context is moved away on the next line.
  app->paths_ = PathResolver(context.identifier);
  app->context_ = std::move(context);
  app->headless_ = headless;
  app->impl_->main_thread = std::this_thread::get_id();
  return app;
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
  std::unique_ptr<App> app = take(std::move(context), false);
  // Set before GTK initialises, because GTK derives the default window class from the program
  // name.
  g_set_prgname(app->context_.identifier.c_str());
  g_set_application_name(app->context_.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error{"failed to initialise GTK: no display could be opened (is DISPLAY or WAYLAND_DISPLAY set?)"};
  }
  app->runtime_ = std::make_unique<Runtime>();
  // Plug-ins initialise in registration order; each is visible to the ones after it, and none before.
  std::vector<std::unique_ptr<Plugin>> pending = std::exchange(app->registered_.plugins, {});
  for (auto& p : pending) {
    app->registered_.plugins.push_back(std::move(p));
    Status st = app->registered_.plugins.back()->initialize(*app);
    // Returning destroys the half-built app, and its destructor stops the runtime.
    if (!st) return Error{"plugin " + app->registered_.plugins.back()->name() + " failed to initialise: " + st.error()};
  }
  return app;
}

Result<std::unique_ptr<App>> Builder::build_headless(Context context) {
  std::unique_ptr<App> app = take(std::move(context), true);
  app->runtime_ = std::make_unique<Runtime>();
  // Headless builds keep the plug-ins registered but start none of them: no bus name, no tray.
  return app;
}

// Answers the first plug-in registered under the name, or null. While build() is running, it finds
// just those whose initialisation has begun.
Plugin* App::plugin(const std::string& name) {
  for (auto& p : registered_.plugins) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

bool App::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

// On the thread that owns the main context, fn runs before this returns; from other threads it is
// queued. Callers must therefore not hold a lock that fn takes.
void App::run_on_main(std::function<void()> fn) {
  if (headless_) {
    fn();
    return;
  }
  // GLib's C callback carries one pointer, so the function lives on the heap until the destroy
  // callback frees it after the call.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

int App::run(RunEventHook hook) {
  impl_->run_hook = std::move(hook);
  // Recorded again because the loop may run on another thread than the one that built the app.
  impl_->main_thread = std::this_thread::get_id();
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  // Ready and setup run as the loop's first work rather than before it, because a g_main_loop_quit
  // issued before g_main_loop_run would be lost.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<App*>(data);
        if (self->impl_->run_hook) self->impl_->run_hook(*self, RunEvent{RunEventKind::Ready, 0});
        if (self->registered_.setup) {
          Status st = self->registered_.setup(*self);
          if (!st) {
            std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
            // _exit skips destructors, exit handlers and stdio flushing, so the plug-ins are
            // released and the streams flushed by hand first.
            self->run_cleanup();
            std::fflush(nullptr);
            _exit(101);
          }
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // SIGINT and SIGTERM end the application through its exit path, so its children are stopped in order.
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          // GLib calls this from the loop, not from the signal handler itself, so ordinary code
          // may run here.
          static_cast<App*>(data)->exit(0);
          // Keeping the source means a repeated Ctrl+C still arrives here and is ignored by
          // exit(); removing it would restore the default action, which kills the process.
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  g_main_loop_run(impl_->loop);
  // The Exit hook runs while windows and plug-ins still exist; the runtime stops last, so plug-ins
  // can still use it while being released.
  if (impl_->run_hook) impl_->run_hook(*this, RunEvent{RunEventKind::Exit, impl_->exit_code});
  impl_->close_all_windows();
  run_cleanup();
  runtime_->shutdown();
  return impl_->exit_code;
}

// Can be called from other threads. Headless, it ends the process at once, without hooks or
// plug-in release.
void App::exit(int code) {
  if (headless_) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  run_on_main([this, code] {
    // The first request wins: after exit(0), a later exit(3) changes nothing and the hook is not
    // called again.
    if (impl_->exit_requested.exchange(true)) return;
    impl_->exit_code = code;
    if (impl_->run_hook) impl_->run_hook(*this, RunEvent{RunEventKind::ExitRequested, code});
    if (impl_->loop != nullptr) g_main_loop_quit(impl_->loop);
  });
}

Status App::restart(const std::string& program_path) {
  // A headless application (a test driver) has nothing to bring back and would only start itself again.
  if (headless_) return Error{"a headless application cannot restart"};
  const auto& args = process_args();
  if (args.empty()) return Error{"the program's arguments are unknown"};
  // The new process must not find this one holding the single-instance name.
  for (auto it = registered_.plugins.rbegin(); it != registered_.plugins.rend(); ++it) (*it)->release(*this);
  std::string program = program_path;
  // An empty path means the running program, with its first argument as the fallback. posix_spawn
  // does not search PATH, so the result must be a usable path.
  if (program.empty()) {
    auto exe = own_executable();
    program = exe ? exe.value() : args[0];
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps the new process clear of signals sent to this one's terminal group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno. On failure this process lives
  // on, so the plug-ins take back what they released above.
  if (rc != 0) {
    for (auto& p : registered_.plugins) p->reacquire(*this);
    return Error{"failed to start " + program + ": " + std::strerror(rc)};
  }
  // run() then releases the plug-ins a second time, so release must tolerate that.
  exit(0);
  return ok_status();
}

void App::run_cleanup() {
  for (auto it = registered_.plugins.rbegin(); it != registered_.plugins.rend(); ++it) (*it)->release(*this);
}

void App::dispatch(Invocation inv) {
  inv.app = this;
  const std::string& cmd = inv.command;
  // Checked first because the deep value was replaced by null, which a handler would mistake for
  // the real argument.
  if (inv.too_deep) {
    inv.reply.reject(Json(too_deep_text(cmd, *inv.too_deep)));
    return;
  }
  if (cmd.rfind("plugin:", 0) == 0) {
    auto it = context_.permissions.allowed.find(cmd);
    const AllowedCommand* grant = nullptr;
    if (it != context_.permissions.allowed.end()) {
      // The first entry matching the window decides, including its scope; later entries are not
      // consulted. A command without a matching entry is refused.
      for (const auto& entry : it->second) {
        if (window_matches(entry.windows, inv.window_label)) {
          grant = &entry;
          break;
        }
      }
    }
    if (grant == nullptr) {
      inv.reply.reject(Json("Command " + cmd + " not allowed by ACL"));
      return;
    }
    // "plugin:process|restart" splits into "process" and "restart"; 7 is the length of "plugin:".
    // Without a bar the subcommand is empty.
    auto bar = cmd.find('|');
    std::string plugin_name = bar == std::string::npos ? cmd.substr(7) : cmd.substr(7, bar - 7);
    std::string sub = bar == std::string::npos ? std::string() : cmd.substr(bar + 1);
    // Stays null when the grant names no scope or the name is not in the table, so plug-ins must
    // handle null.
    const CommandScope* scope = nullptr;
    if (grant->scope) {
      auto s = context_.permissions.scopes.find(*grant->scope);
      if (s != context_.permissions.scopes.end()) scope = &s->second;
    }
    // The shell's own commands come first, so a plug-in of the same name sees just those declined
    // here.
    if (handle_core_command(*this, plugin_name, sub, inv)) return;
    if (Plugin* p = plugin(plugin_name); p != nullptr && p->handle(*this, sub, inv, scope)) return;
    inv.reply.reject(Json("plugin command " + cmd + " is not available in this application"));
    return;
  }
  if (registered_.invoke && registered_.invoke(inv)) return;
  inv.reply.reject(Json("Command " + cmd + " not found"));
}

// Plug-ins hear events that come from pages; a direct emit() reaches page listeners alone.
void App::emit_from_page(const std::string& event, const Json& payload) {
  emit(event, payload);
  for (auto& p : registered_.plugins) p->page_event(*this, event, payload);
}

void App::emit(const std::string& event, const Json& payload) {
  if (headless_) return;
  std::vector<Impl::Listener> targets;
  std::vector<long long> ids;
  {
    // Listeners are copied so that the lock is free before scripts run, which may happen
    // immediately on the main thread.
    std::lock_guard<std::mutex> lock(impl_->listeners_mu);
    for (const auto& [id, l] : impl_->listeners) {
      if (l.event == event) {
        targets.push_back(l);
        ids.push_back(id);
      }
    }
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Json msg = Json::object();
    msg["event"] = event;
    msg["id"] = ids[i];
    msg["payload"] = payload;
    // The leading check makes the script do nothing on a page without the bridge.
    std::string script = "window.__QUOR_INTERNALS__&&window.__QUOR_INTERNALS__.__deliver(" +
                         std::to_string(targets[i].handler) + "," + msg.dump() + ")";
    std::string label = targets[i].window;
    // Captures the label, not the window, which may have closed by the time this runs.
    run_on_main([this, label, script] {
      if (Window* w = window(label)) w->eval(script);
    });
  }
}

}  // namespace shell
