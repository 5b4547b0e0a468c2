#pragma once
// Private state of the running application: the toolkit side (windows, webviews, event loop).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/app.hpp"

namespace shell {

class GtkWindowImpl;

struct App::Impl {
  Impl();   // out of line, like the destructor
  ~Impl();  // out of line: windows are complete only in window_gtk.cpp
  App* app = nullptr;
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::mutex windows_mu;
  std::map<std::string, std::unique_ptr<GtkWindowImpl>> windows;
  std::atomic<bool> exit_requested{false};
  int exit_code = 0;
  RunEventHook run_hook;

  // Event listeners registered by pages: id -> (window label, event name, handler callback id).
  struct Listener {
    std::string window;
    std::string event;
    long long handler = 0;
  };
  std::mutex listeners_mu;
  std::map<long long, Listener> listeners;
  long long next_listener = 1;

  void ensure_web_context();
  void close_window(const std::string& label);
  void close_all_windows();
};

// The application's scheme for its own pages, and the origin they load from.
inline constexpr const char* kAppScheme = "quor";
inline constexpr const char* kAppOrigin = "quor://localhost";

// Serves the embedded assets under the app scheme (scheme.cpp).
void register_app_scheme(App& app, WebKitWebContext* ctx);

// Downloads of the web context (downloads_gtk.cpp): each lands in the application's folder under a free name.
void install_downloads(App& app, WebKitWebContext* ctx);

// The page bridge (bridge.cpp): the injected script and the message handler of one webview.
void install_bridge(App& app, const std::string& label, WebKitWebView* view);

// Tooltips put away from a click or key press until the pointer moves (tooltip_hold_gtk.cpp), so no tooltip
// outlives the page under a still pointer.
void install_tooltip_hold(WebKitWebView* view);

// Core plug-in commands the shell answers itself ("plugin:event|listen", "plugin:app|version", …).
bool handle_core_command(App& app, const std::string& plugin, const std::string& cmd, Invocation& inv);

}  // namespace shell
