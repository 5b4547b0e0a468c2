#pragma once
// The application: a builder that registers managed states, plug-ins and hooks, and the running
// application that owns them, its windows and its runtime.

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/context.hpp"
#include "shell/downloads.hpp"
#include "shell/invoke.hpp"
#include "shell/result.hpp"
#include "shell/runtime.hpp"

namespace shell {

class App;
class Window;

// Folders of the application, resolved from the environment the way desktops expect (XDG).
class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}
  Result<std::filesystem::path> home_dir() const;
  Result<std::filesystem::path> data_dir() const;        // XDG_DATA_HOME or ~/.local/share
  Result<std::filesystem::path> config_dir() const;      // XDG_CONFIG_HOME or ~/.config
  Result<std::filesystem::path> cache_dir() const;       // XDG_CACHE_HOME or ~/.cache
  Result<std::filesystem::path> app_data_dir() const;    // data_dir / identifier
  Result<std::filesystem::path> app_log_dir() const;     // data_dir / identifier / logs
  Result<std::filesystem::path> app_cache_dir() const;   // cache_dir / identifier
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;
  // For CloseRequested: a hook that calls this keeps the window open.
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  int code = 0;  // the requested exit status
};

// A window request may be issued from any thread; the shell carries it out on the GUI thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_visible() const = 0;
  // Evaluate script in the window's page (shell internals and tests).
  virtual void eval(const std::string& script) = 0;
  // The toolkit's window (a GtkWindow*), for shell plug-ins that parent dialogs to it; GUI thread only.
  virtual void* native_window() const { return nullptr; }
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called while the application is built, in registration order; an error fails the build.
  virtual Status initialize(App& app) = 0;
  // A page command "plugin:NAME|CMD" that the permission tables let through; `scope` is the grant's scope.
  // Returns false when the plug-in has no such command.
  virtual bool handle(App&, const std::string& /*cmd*/, Invocation& /*inv*/, const CommandScope* /*scope*/) {
    return false;
  }
  // Pre-exit clean-up (also run before a restart starts the new process); must be idempotent.
  virtual void release(App&) {}
  // Undo release() when a restart could not start the new process and this one keeps running.
  virtual void reacquire(App&) {}
  // An event a page emitted through "plugin:event|emit" (after the pages' listeners got it). Page text:
  // a plug-in may only act on it in ways a page is allowed to ask for.
  virtual void page_event(App&, const std::string& /*event*/, const Json& /*payload*/) {}
};

using SetupHook = std::function<Status(App&)>;
using WindowEventHook = std::function<void(App&, Window&, WindowEvent&)>;
using RunEventHook = std::function<void(App&, const RunEvent&)>;
// A link the user followed out of a window that the desktop could not open (no browser, say): the address
// and why, in the opener's words.
using LinkOpenFailedHook = std::function<void(App&, const std::string& uri, const std::string& failure)>;

// What a Builder registers and the App built from it keeps.
struct Registrations {
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler invoke;
  SetupHook setup;
  std::vector<WindowEventHook> window_hooks;
  std::vector<LinkOpenFailedHook> link_failed_hooks;
  DownloadPolicy downloads;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Registers one managed state per type; a type registered twice is a programming error that aborts.
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    auto key = std::type_index(typeid(T));
    if (registered_.states.count(key) != 0) {
      std::fprintf(stderr, "state for type '%s' is already being managed\n", typeid(T).name());
      std::abort();
    }
    registered_.states.emplace(key, std::static_pointer_cast<void>(std::move(state)));
    return *this;
  }
  Builder& plugin(std::unique_ptr<Plugin> p);
  Builder& invoke_handler(InvokeHandler h);
  Builder& setup(SetupHook h);
  Builder& on_window_event(WindowEventHook h);
  Builder& on_link_open_failed(LinkOpenFailedHook h);
  // Where the webview's downloads go; without a policy every download is cancelled.
  Builder& downloads(DownloadPolicy policy);

  // Builds the application: initialises the plug-ins in registration order.
  Result<std::unique_ptr<App>> build(Context context);
  // Builds without a display: no windows, no event loop; commands are answered by dispatching directly.
  Result<std::unique_ptr<App>> build_headless(Context context);

 private:
  friend class App;
  std::unique_ptr<App> take(Context context, bool headless);
  Registrations registered_;
};

class App {
 public:
  ~App();

  template <class T>
  T* try_state() {
    auto it = registered_.states.find(std::type_index(typeid(T)));
    return it == registered_.states.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  T& state() {
    T* s = try_state<T>();
    if (s == nullptr) {
      std::fprintf(stderr, "state not managed for type '%s'\n", typeid(T).name());
      std::abort();
    }
    return *s;
  }

  const Context& context() const { return context_; }
  const DownloadPolicy& downloads() const { return registered_.downloads; }
  const PathResolver& path() const { return paths_; }
  Runtime& runtime() { return *runtime_; }
  bool headless() const { return headless_; }

  // Runs the event loop until exit; returns the exit status. Calls `hook` for run events.
  int run(RunEventHook hook);

  // Windows (GUI thread for create; lookups from any thread).
  Result<Window*> create_window(const WindowConfig& config);
  Window* window(const std::string& label);

  // Work for the GUI thread; from the GUI thread itself it still runs later, never re-entrantly.
  void run_on_main(std::function<void()> fn);
  bool on_main_thread() const;

  // Asks the event loop to end with `code`; the run-event hook sees ExitRequested then Exit.
  void exit(int code);
  // Starts the program again with the same arguments, then ends this process like exit(0). The new process
  // is started first (after the cleanup steps that would make it find this one, such as the single-instance
  // name, are run); when it cannot be started this process keeps running and the error is returned.
  // `program` names the executable to start (empty: this process's own executable).
  Status restart(const std::string& program = {});

  // Sends an event to the page of every window (the page listens through the bridge's event API).
  void emit(const std::string& event, const Json& payload);
  // An event from a page: to the pages like emit(), then to every plug-in's page_event().
  void emit_from_page(const std::string& event, const Json& payload);

  // The plug-in registered under `name`, if any.
  Plugin* plugin(const std::string& name);

  // Dispatches one invocation the way a page call would be dispatched (plug-in check, then the handler).
  void dispatch(Invocation inv);

  // The shell's pre-exit clean-up: every plug-in's release(), in reverse registration order.
  void run_cleanup();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Builder;
  friend class GtkWindowImpl;
  App();
  Registrations registered_;
  Context context_;
  PathResolver paths_{""};
  std::unique_ptr<Runtime> runtime_;
  bool headless_ = false;
  std::unique_ptr<Impl> impl_;
};

// The running executable's path, without the " (deleted)" the kernel appends once the file was replaced
// (an update installed under a running program); the error is the system's text.
Result<std::string> own_executable();

// The argument error of a call whose value at `pointer` (relative to its arguments) nests too deep.
std::string too_deep_text(const std::string& command, const std::string& pointer);

// The process's argument list as given to main (for restart); set once by the program.
void set_process_args(int argc, char** argv);
const std::vector<std::string>& process_args();

}  // namespace shell
