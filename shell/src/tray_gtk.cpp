// Tray icon over libayatana-appindicator3 (status-notifier items with a dbusmenu menu). The library is
// opened with dlopen when the tray is built; its headers are only needed to type the entry points.

#include "shell/tray.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <exception>
#include <utility>

#ifdef QUOR_HAVE_APPINDICATOR_HEADERS
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace shell {

#ifdef QUOR_HAVE_APPINDICATOR_HEADERS
namespace {

// Tried in this order, and the first one that opens is used. The error text lists a reason for
// each name only when neither opens.
constexpr const char* kIndicatorLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Limits each of the two method calls in has_host separately, so a bus that does not answer can
// hold the caller for about two seconds there.
constexpr int kBusTimeoutMs = 1000;
// Shown when the application gives no image of its own.
constexpr const char* kFallbackIconName = "application-x-executable";

// The entry points get their types from the headers through decltype, so calls are type-checked
// without linking to the library. A null new_with_path marks the whole table as unusable, and
// error then says why.
struct IndicatorApi {
  decltype(&app_indicator_new_with_path) new_with_path = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;  // optional: older libraries lack it
  std::string error;
};

// Fn is deduced from the field passed in, so the cast always matches the declared type. A missing
// symbol leaves the field null.
template <class Fn>
bool resolve(void* lib, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(lib, name));
  return out != nullptr;
}

IndicatorApi load_indicator_api() {
  IndicatorApi api;
  void* lib = nullptr;
  std::string tried;
  for (const char* name : kIndicatorLibraries) {
    lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
    // dlerror reports only the latest failure and clears it, so it is read before the next dlopen.
    const char* why = dlerror();
    if (!tried.empty()) tried += "; ";
    tried += why != nullptr ? why : name;
  }
  if (lib == nullptr) {
    api.error = "the tray indicator library could not be loaded: " + tried;
    return api;
  }
  // The library stays loaded for the process: it registers GObject types that cannot be unloaded.
  if (!resolve(lib, "app_indicator_new_with_path", api.new_with_path) ||
      !resolve(lib, "app_indicator_set_status", api.set_status) ||
      !resolve(lib, "app_indicator_set_menu", api.set_menu)) {
    // The chain of || stops at the first symbol that is not found, so this text belongs to that
    // one.
    const char* why = dlerror();
    api.error = std::string("the tray indicator library lacks an entry point: ") + (why != nullptr ? why : "?");
    // It may have resolved before a later symbol failed. Tray::create tests only this field, so it
    // has to be null on every failure.
    api.new_with_path = nullptr;
    return api;
  }
  // The result is ignored on purpose: set_title stays null when absent and create checks it before
  // the call.
  resolve(lib, "app_indicator_set_title", api.set_title);
  return api;
}

// The load runs once, at the first call. A failure is kept as well, so later attempts to create a
// tray return the same error without trying again.
const IndicatorApi& indicator_api() {
  static const IndicatorApi api = load_indicator_api();
  return api;
}

// File names and icon names allow only a safe subset of the application's id.
std::string icon_stem(const std::string& id) {
  // Replacement works byte by byte: "com.example.app" becomes "com_example_app", and a letter of
  // two UTF-8 bytes becomes two underscores.
  std::string out;
  for (char c : id) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(safe ? c : '_');
  }
  return out.empty() ? "tray" : out;
}

// GdkPixbuf is handed a bare pointer without a length, so the size must match exactly at four
// bytes a pixel: 32 x 32 needs 4096. Widening before the multiplication keeps large sizes from
// overflowing int.
bool image_is_usable(const TrayImage& img) {
  return img.width > 0 && img.height > 0 &&
         img.rgba.size() == static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4;
}

}  // namespace

struct Tray::Impl {
  // User data of one menu item's signal. It points at the heap-allocated Impl, whose address does
  // not change when its owner moves into the Tray.
  struct ItemRef {
    Impl* impl;
    std::size_t index;
  };

  // Kept for the tray's whole life, because on_item_activate reads the handler and the item ids
  // from here.
  TrayOptions options;
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string icon_dir;
  std::string icon_file;
  // Signal handlers hold raw pointers to these, so each has its own allocation and stays put when
  // the vector grows.
  std::vector<std::unique_ptr<ItemRef>> refs;

  // The menu is destroyed here, before the refs its items point at, since members are freed only
  // after this body. The file goes before the folder because g_rmdir removes only an empty one.
  ~Impl() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (!icon_file.empty()) g_remove(icon_file.c_str());
    if (!icon_dir.empty()) g_rmdir(icon_dir.c_str());
  }

  // The indicator reads icons from a folder, so the picture is written to a private temporary one.
  // Any failure here only costs the picture; the desktop's generic icon is shown instead.
  std::string write_icon() {
    // Returns the icon's name without folder or extension, or an empty string when there is no
    // picture to use.
    if (!options.image || !image_is_usable(*options.image)) return {};
    GError* err = nullptr;
    gchar* dir = g_dir_make_tmp("shell-tray-XXXXXX", &err);
    if (dir == nullptr) {
      std::fprintf(stderr, "[shell] tray icon folder: %s\n", err->message);
      g_error_free(err);
      return {};
    }
    // Recorded before the save, so the destructor also removes the folder when saving fails.
    icon_dir = dir;
    g_free(dir);
    std::string stem = icon_stem(options.id);
    std::string file = icon_dir + "/" + stem + ".png";
    TrayImage& img = *options.image;
    // The pixbuf borrows the pixels without copying them, so options.image must stay unchanged
    // until the unref below.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height,
                                             img.width * 4, nullptr, nullptr);
    bool saved = pb != nullptr && gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
    if (pb != nullptr) g_object_unref(pb);
    if (!saved) {
      std::fprintf(stderr, "[shell] tray icon file: %s\n", err != nullptr ? err->message : "no pixbuf");
      if (err != nullptr) g_error_free(err);
      return {};
    }
    icon_file = file;
    return stem;
  }
};

namespace {

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<Tray::Impl::ItemRef*>(data);
  const auto& opts = ref->impl->options;
  if (!opts.on_menu_event) return;
  // A C callback: nothing may unwind through GTK.
  try {
    // The index was taken from this same vector in create, so the menu must not be reordered or
    // shortened afterwards.
    opts.on_menu_event(opts.menu[ref->index].id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] tray menu handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[shell] tray menu handler failed\n");
  }
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
  const IndicatorApi& api = indicator_api();
  if (api.new_with_path == nullptr) return Error{api.error};

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // write_icon reads the options from impl, so they are moved in first.
  std::string icon_name = impl->write_icon();
  // Points into impl->icon_dir, which must not change before the call below. Null leaves the
  // lookup to the desktop's own icon themes.
  const char* theme_path = icon_name.empty() ? nullptr : impl->icon_dir.c_str();
  if (icon_name.empty()) icon_name = kFallbackIconName;

  auto* indicator = api.new_with_path(impl->options.id.c_str(), icon_name.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme_path);
  if (indicator == nullptr) return Error{"the tray indicator library refused to create the tray icon"};
  // From here on Impl's destructor releases the indicator.
  impl->indicator = G_OBJECT(indicator);
  // Status-notifier hosts show the title as the icon's tooltip.
  if (api.set_title != nullptr) api.set_title(indicator, impl->options.tooltip.c_str());

  GtkWidget* menu = gtk_menu_new();
  // A new GTK widget has a floating reference. Sinking it makes this one ours, matched by the
  // unref in the destructor.
  impl->menu = GTK_WIDGET(g_object_ref_sink(menu));
  for (std::size_t i = 0; i < impl->options.menu.size(); ++i) {
    const TrayMenuItem& item = impl->options.menu[i];
    GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(w, item.enabled ? TRUE : FALSE);
    impl->refs.push_back(std::make_unique<Impl::ItemRef>(Impl::ItemRef{impl.get(), i}));
    g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), impl->refs.back().get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  api.set_menu(indicator, GTK_MENU(menu));
  // An indicator starts out passive, which hosts hide. It is activated last, once title and menu
  // are in place.
  api.set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// Asks the bus first whether anyone owns the watcher's name, then asks the watcher whether a host
// has registered. The calls are synchronous and block the caller; without a session bus the answer
// is false.
bool Tray::has_host() const {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_error_free(err);
    return false;
  }
  bool owned = false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &err);
  if (r != nullptr) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b != FALSE;
    g_variant_unref(r);
  } else {
    g_clear_error(&err);
  }
  // This stays the answer when the second call fails or returns something other than a boolean.
  bool host = owned;
  if (owned) {
    // A watcher without a registered host (a panel) shows nothing; a watcher that cannot say is trusted.
    r = g_dbus_connection_call_sync(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr,
                                    &err);
    if (r != nullptr) {
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      if (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(v) != FALSE;
      if (v != nullptr) g_variant_unref(v);
      g_variant_unref(r);
    } else {
      g_clear_error(&err);
    }
  }
  g_object_unref(bus);
  return host;
}

#else  // no indicator headers at build time

// Tray holds a unique_ptr to Impl, whose destructor needs a complete type even in this build.
struct Tray::Impl {};

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions) {
  return Error{"this build has no tray support (the indicator headers were missing when it was built)"};
}

bool Tray::has_host() const { return false; }

#endif

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

}  // namespace shell
