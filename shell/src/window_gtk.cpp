/*
 * Implements the application's windows with GTK and WebKitGTK, from creation through navigation to
 * closing. App::create_window builds a window with one web view, loads the application's page and
 * stores the window under its label in a map guarded by windows_mu. Controls such as show and eval
 * are passed to run_on_main, while signal handlers turn GTK events into window hooks and keep
 * foreign pages out of the view. A close request first goes to the hooks; unless prevented,
 * close_window is queued, which takes the window out of the map, tells the hooks, drops its
 * listeners and destroys it. Closing the last one this way ends the application.
 */
#include <cstdio>

#include "app_impl.hpp"
#include "shell/links.hpp"
#include "shell/serving.hpp"

namespace shell {

class GtkWindowImpl : public Window {
 public:
  GtkWindowImpl(App& app, std::string label) : app_(app), label_(std::move(label)) {}
  // Destroying the toplevel also destroys the web view inside it, so view_ needs no cleanup of its
  // own. The signal handlers carry a raw pointer to this object, so it must live as long as the
  // GTK window.
  ~GtkWindowImpl() override {
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  const std::string& label() const override { return label_; }

  void show() override {
    // show_all rather than show: a window created hidden has never had its web view shown.
    on_main([](GtkWindowImpl* self) {
      gtk_widget_show_all(GTK_WIDGET(self->window_));
      gtk_window_present(self->window_);
    });
  }
  void hide() override { on_main([](GtkWindowImpl* self) { gtk_widget_hide(GTK_WIDGET(self->window_)); }); }
  void set_focus() override { on_main([](GtkWindowImpl* self) { gtk_window_present(self->window_); }); }
  void minimize() override { on_main([](GtkWindowImpl* self) { gtk_window_iconify(self->window_); }); }
  void unminimize() override { on_main([](GtkWindowImpl* self) { gtk_window_deiconify(self->window_); }); }

  // Before the window is realized there is no GdkWindow, and it counts as not minimized. The state
  // is read directly on the calling thread, not through run_on_main, so call this on the GTK
  // thread.
  Result<bool> is_minimized() const override {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gw == nullptr) return false;
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  Result<bool> is_visible() const override { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_))); }

  void eval(const std::string& script) override {
    // The task may run after the caller's string is gone, so it carries its own copy. No callback
    // is passed to WebKit, so the caller learns neither the script's result nor its failure.
    std::string copy = script;
    app_.run_on_main([this, copy] {
      webkit_web_view_evaluate_javascript(view_, copy.c_str(), static_cast<gssize>(copy.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  void* native_window() const override { return window_; }

  Status create(const WindowConfig& cfg);
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  // The task keeps a plain pointer to this window, which therefore has to exist still when the
  // task runs.
  template <class F>
  void on_main(F f) {
    app_.run_on_main([this, f] { f(this); });
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data);
  void fire(WindowEvent& ev);
  void open_externally(const char* uri);

  App& app_;
  std::string label_;
  // Both pointers are null until create has run, and the methods that use them do not check.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  friend class App;
};

namespace {

// A desktop application shows no browser menu (Back, Reload and the like would navigate the application
// page away); in text fields and selections the editing items stay.
bool is_editing_action(WebKitContextMenuAction a) {
  // A list of what to keep: an action WebKit adds later falls to the default and is dropped from
  // the menu.
  switch (a) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  const bool editing = webkit_hit_test_result_context_is_editable(hit) || webkit_hit_test_result_context_is_selection(hit);
  // TRUE tells WebKit that the event is handled, so no menu appears.
  if (!editing) return TRUE;
  // Removing an item changes the menu's own list, so the loop walks a shallow copy. Only the
  // copy's nodes are freed afterwards, not the items.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  // Separators left at the ends or side by side after the removal.
  GList* rest = g_list_copy(webkit_context_menu_get_items(menu));
  // Starting with true makes a separator at the head count as a repeat: separator, Cut, separator,
  // separator, Copy becomes Cut, separator, Copy.
  bool previous_separator = true;
  for (GList* l = rest; l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && (previous_separator || l->next == nullptr)) webkit_context_menu_remove(menu, item);
    else previous_separator = separator;
  }
  g_list_free(rest);
  // A menu left with no items is suppressed instead of popping up empty.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

bool is_app_uri(const char* uri, const std::string& dev_url) {
  if (uri == nullptr) return false;
  std::string u(uri);
  // The trailing slash keeps out an address whose host merely starts with the same letters; the
  // bare origin is compared separately below.
  std::string origin = std::string(kAppOrigin) + "/";
  if (u.rfind(origin, 0) == 0 || u == kAppOrigin) return true;
#ifdef SHELL_DEV_BUILD
  if (!dev_url.empty() && u.rfind(dev_url, 0) == 0) return true;
#else
  (void)dev_url;
#endif
  return u == "about:blank";
}

// Limits scripted downloads to web addresses, leaving out schemes such as data: or file:. The
// comparison is case-sensitive, and a null address is refused.
bool is_web_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string u(uri);
  return u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0;
}

}  // namespace

// Links that leave the application open in the user's browser, never inside the window; one the desktop
// cannot open is told to the application, which can tell the user.
void GtkWindowImpl::open_externally(const char* uri) {
  if (uri == nullptr || !is_external_link(uri)) return;
  // The callback captures the App and a copy of the link but not this window, which may be closed
  // before the outcome is known. An empty failure text means that the link was opened.
  App& app = app_;
  std::string link(uri);
  open_external_link(link, [&app, link](const std::string& failure) {
    if (failure.empty()) return;
    std::fprintf(stderr, "[shell] could not open a link externally: %s\n", failure.c_str());
    for (auto& hook : app.registered_.link_failed_hooks) hook(app, link, failure);
  });
}

// Calls the hooks in order, all with the same event object, so what one of them sets, such as
// prevented, is there for the next hook and for the caller.
void GtkWindowImpl::fire(WindowEvent& ev) {
  for (auto& hook : app_.registered_.window_hooks) hook(app_, *this, ev);
}

// Returns TRUE on both paths, because FALSE would let GTK destroy the window itself while the map
// still owns its wrapper.
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  WindowEvent ev{WindowEventKind::CloseRequested};
  self->fire(ev);
  if (ev.prevented) return TRUE;
  // The window goes; the application ends with its last window.
  std::string label = self->label_;
  // close_window deletes self, so the task gets the label by value and the App by reference, and
  // self is not used once it has been queued.
  App& app = self->app_;
  app.run_on_main([&app, label] { app.impl().close_window(label); });
  return TRUE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  WindowEvent ev{WindowEventKind::Focused, true};
  self->fire(ev);
  // FALSE lets GTK go on with its own focus handling.
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  WindowEvent ev{WindowEventKind::Unfocused, false};
  self->fire(ev);
  return FALSE;
}

// TRUE means the decision was made here, FALSE leaves it to WebKit, which then loads the page. A
// click on an outside link is ignored in the view and handed to the browser; a script that
// navigates to the same address is ignored and nothing opens. A request for a new window is
// refused here even when it names an application page.
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // A frame the page's policy admits (an outside widget such as a human check) loads in its frame; the
    // policy itself keeps it out of every other place.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        !webkit_navigation_action_is_user_gesture(action) &&
        policy_admits_frame(self->app_.context().content_security_policy, uri)) {
      return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_app_uri(uri, self->app_.context().dev_url)) {
      // The gesture is required so that a page cannot open the user's browser by script alone.
      if (webkit_navigation_action_is_user_gesture(action)) self->open_externally(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // No second window ever: a link meant for one opens in the user's browser, and a scripted request (a signed
  // download address opened after an awaited request has no gesture left) is saved as a download.
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Returning null tells WebKit that no new view was made.
  if (action == nullptr) return nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (webkit_navigation_action_is_user_gesture(action)) self->open_externally(uri);
  else if (self->app_.downloads().scripted_windows_download && is_web_uri(uri)) {
    // The call returns a reference of ours, which is dropped at once; the download goes on without
    // it.
    WebKitDownload* download = webkit_web_view_download_uri(self->view_, uri);
    if (download != nullptr) g_object_unref(download);
  }
  return nullptr;
}

// Builds the window from the configuration in a fixed order: web context, toplevel, view,
// handlers, and only then the first load. Only a failure to make the toplevel is reported; a page
// that does not load is not an error here.
Status GtkWindowImpl::create(const WindowConfig& cfg) {
  app_.impl().ensure_web_context();
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (window_ == nullptr) return Error{"failed to create a window"};
  gtk_window_set_title(window_, cfg.title.c_str());
  gtk_window_set_default_size(window_, cfg.width, cfg.height);
  gtk_window_set_resizable(window_, cfg.resizable);
  gtk_window_set_decorated(window_, cfg.decorations);
  gtk_window_set_deletable(window_, cfg.closable);
  // These are optionals, so the tests ask whether a limit was given, not whether it is above zero.
  // The side that was left out gets a neutral value: a lone minimum width of 400 gives 400 x 0, a
  // lone maximum width of 800 gives 800 x 32767. The mask names only the limits in use.
  if (cfg.min_width || cfg.min_height || cfg.max_width || cfg.max_height) {
    GdkGeometry geo{};
    int mask = 0;
    if (cfg.min_width || cfg.min_height) {
      geo.min_width = cfg.min_width.value_or(0);
      geo.min_height = cfg.min_height.value_or(0);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (cfg.max_width || cfg.max_height) {
      geo.max_width = cfg.max_width.value_or(G_MAXSHORT);
      geo.max_height = cfg.max_height.value_or(G_MAXSHORT);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window_, nullptr, &geo, static_cast<GdkWindowHints>(mask));
  }
  if (cfg.theme != Theme::System) {
    // This setting belongs to the whole process, so it also changes the application's other
    // windows, and the last window with an explicit theme decides. Theme::System leaves it as it
    // is.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", cfg.theme == Theme::Dark, nullptr);
  }
  const auto& ctx = app_.context();
  // The pixels must be square RGBA, so a size of 64 needs 16384 bytes. Anything else leaves the
  // window without this icon.
  if (ctx.icon_size > 0 && ctx.icon_rgba.size() == static_cast<std::size_t>(ctx.icon_size * ctx.icon_size * 4)) {
    // g_bytes_new copies the pixels, so the icon does not depend on the context's buffer.
    GBytes* bytes = g_bytes_new(ctx.icon_rgba.data(), ctx.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_size, ctx.icon_size,
                                                ctx.icon_size * 4);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.impl().web_context,
                                       "user-content-manager", ucm, nullptr));
  // The view holds its own reference to the manager, so ours can go.
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifdef SHELL_DEV_BUILD
  // Developer builds have the inspector on by default and others have it off; a value in the
  // configuration overrides either.
  webkit_settings_set_enable_developer_extras(settings, cfg.devtools.value_or(true));
#else
  webkit_settings_set_enable_developer_extras(settings, cfg.devtools.value_or(false));
#endif
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // Scripted window requests reach on_create only when scripts may ask for windows; no window is ever
  // created there, such a request becomes a download or nothing.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, app_.downloads().scripted_windows_download);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (cfg.background) {
    // WebKit takes channels from 0 to 1, so 255 becomes 1.0.
    GdkRGBA c{cfg.background->r / 255.0, cfg.background->g / 255.0, cfg.background->b / 255.0,
              cfg.background->a / 255.0};
    webkit_web_view_set_background_color(view_, &c);
    // The window itself paints the same colour before the page's first frame.
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[128];
    // Only the three colour channels go into the rule, so alpha reaches the web view alone: 30,
    // 30, 46 becomes #1e1e2e.
    std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", cfg.background->r,
                  cfg.background->g, cfg.background->b);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  // The bridge and the handlers below are in place before webkit_web_view_load_uri, so the first
  // navigation already passes through on_decide_policy.
  install_bridge(app_, label_, view_);
  install_tooltip_hold(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  // The container takes over the view's floating reference, and from here the window owns the
  // view.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  std::string url;
#ifdef SHELL_DEV_BUILD
  if (!ctx.dev_url.empty()) url = ctx.dev_url;
#endif
  if (url.empty()) {
    std::string path = cfg.url;
    // Makes the path absolute, since it is appended to an origin without a slash: "index.html"
    // becomes "/index.html" and an empty one becomes "/".
    if (path.empty() || path[0] != '/') path = "/" + path;
    url = std::string(kAppOrigin) + path;
  }
  webkit_web_view_load_uri(view_, url.c_str());
  if (cfg.maximized) gtk_window_maximize(window_);
  if (cfg.fullscreen) gtk_window_fullscreen(window_);
  if (cfg.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (cfg.focus) gtk_window_present(window_);
  } else {
    // Realizing creates the underlying GdkWindow without putting anything on the screen, so
    // is_minimized has a state to read while the window is still hidden.
    gtk_widget_realize(GTK_WIDGET(window_));
  }
  return ok_status();
}

// All windows share one context, made when the first is created; later calls return at once. The
// scheme and the download handling are therefore installed once, and before any view can load a
// page.
void App::Impl::ensure_web_context() {
  if (web_context != nullptr) return;
  auto data = app->path().app_data_dir();
  auto cache = app->path().app_cache_dir();
  // If a directory cannot be determined, its string stays empty and is passed on as null, which
  // leaves the place to WebKit.
  std::string data_dir = data ? (data.value() / "webview").string() : std::string();
  std::string cache_dir = cache ? (cache.value() / "webview").string() : std::string();
  // Persistent website data: the page's local storage must survive a restart.
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  register_app_scheme(*app, web_context);
  install_downloads(*app, web_context);
}

App::Impl::Impl() = default;
App::Impl::~Impl() = default;

// The map is emptied under the lock, but the windows are destroyed after it is released, when
// doomed goes out of scope. A handler that runs during destruction can then call App::window
// without deadlock. Unlike close_window, this sends no Destroyed event and does not exit.
void App::Impl::close_all_windows() {
  std::map<std::string, std::unique_ptr<GtkWindowImpl>> doomed;
  {
    std::lock_guard<std::mutex> lock(windows_mu);
    doomed.swap(windows);
  }
}

void App::Impl::close_window(const std::string& label) {
  std::unique_ptr<GtkWindowImpl> doomed;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(windows_mu);
    auto it = windows.find(label);
    // An unknown label is ignored, so a second close request queued for the same window does
    // nothing.
    if (it == windows.end()) return;
    doomed = std::move(it->second);
    windows.erase(it);
    last = windows.empty();
  }
  // The hooks run without the lock and after the entry is gone: App::window no longer finds the
  // label, yet the object they receive is still alive in doomed.
  WindowEvent ev{WindowEventKind::Destroyed};
  for (auto& hook : app->registered_.window_hooks) hook(*app, *doomed, ev);
  {
    std::lock_guard<std::mutex> lock(listeners_mu);
    for (auto it = listeners.begin(); it != listeners.end();) {
      // erase returns the next valid iterator, so the loop never steps from an erased entry.
      it = it->second.window == label ? listeners.erase(it) : std::next(it);
    }
  }
  // The GTK window is destroyed before the application is asked to exit.
  doomed.reset();
  if (last) app->exit(0);
}

Result<Window*> App::create_window(const WindowConfig& config) {
  if (headless_) return Error{"no windows in a headless application"};
  {
    // Checks the label before anything is built. The lock is then released, so it is not held
    // while create runs GTK and WebKit code.
    std::lock_guard<std::mutex> lock(impl_->windows_mu);
    if (impl_->windows.count(config.label) != 0) return Error{"a window labelled `" + config.label + "` already exists"};
  }
  auto w = std::make_unique<GtkWindowImpl>(*this, config.label);
  Status st = w->create(config);
  // On failure w destroys whatever was built, and the map has not been touched.
  if (!st) return Error{st.error()};
  // The map owns the window; the returned pointer is valid only until that window is closed.
  Window* raw = w.get();
  std::lock_guard<std::mutex> lock(impl_->windows_mu);
  impl_->windows.emplace(config.label, std::move(w));
  return raw;
}

// The lock covers the lookup, not the use of the result, so the borrowed pointer must not be kept
// past the closing of the window. An unknown label gives null.
Window* App::window(const std::string& label) {
  std::lock_guard<std::mutex> lock(impl_->windows_mu);
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

}  // namespace shell
