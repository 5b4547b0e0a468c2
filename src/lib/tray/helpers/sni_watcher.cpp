// quor-sni-watcher: a StatusNotifierWatcher (and host) for tests. It owns org.kde.StatusNotifierWatcher
// on the session bus, reads each item that registers and its com.canonical.dbusmenu menu, and can
// click a menu entry by its label.
//
//   quor-sni-watcher [--click LABEL [--defer-click]] [--wait-gone] [--stay] [--timeout SECONDS]
//
// Writes JSON lines on stdout:
//   {"event":"ready"}                                   the watcher name is owned
//   {"event":"item","service":…,"path":…,"id":…,"title":…,"status":…,"icon_name":…,
//    "icon_theme_path":…,"menu":…}                       an item registered (its properties)
//   {"event":"menu","items":[{"id":…,"label":…,"enabled":…,"visible":…,"type":…},…]}
//   {"event":"clicked","id":…,"label":…}               Event(id,"clicked") was sent
//   {"event":"item_gone","service":…}                  the item's owner left the bus
//   {"event":"timeout"} / {"event":"error","message":…}
// Without --click it exits 0 after the first menu; with --click after the click, or with --wait-gone
// once the item's owner left the bus. --defer-click holds the click until the process gets SIGUSR1.
// --stay keeps it running as the desktop's tray host until SIGTERM. --timeout 0 waits for ever
// (default 30 s; not applied with --stay).
// Exit status: 0 done, 1 timeout, 2 the watcher name is taken, 3 no menu entry with that label.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Calls to an item block the main loop, so this is also the longest a single call can hold up
// signals and the --timeout timer.
constexpr int kCallTimeoutMs = 5000;
constexpr guint kMenuRetryMs = 100;

// GDBus uses this to refuse undeclared methods and wrong argument types, and to know which
// properties on_get_property may be asked for.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)XML";

// One registered tray item. bus plus path is the id used in the watcher's signals and property. An
// empty menu_path means there is no menu to read, either because the item named none or because it
// has left the bus.
struct Item {
  std::string bus;
  std::string path;
  std::string menu_path;
  guint watch = 0;
  bool menu_done = false;
};

// State shared by the callbacks, kept on main's stack for the whole run. items holds pointers so
// that an Item stays at its address while the vector changes; menu_item and pending MenuRetry
// objects point at the same Items.
struct Watcher {
  GDBusConnection* conn = nullptr;
  GMainLoop* loop = nullptr;
  std::optional<std::string> click_label;
  bool wait_gone = false;
  bool stay = false;
  bool defer_click = false;
  // Remembers a SIGUSR1 that came before any menu was read, so that read_menu can click as soon as
  // it has the entries.
  bool click_requested = false;
  bool clicked = false;
  Item* menu_item = nullptr;  // the item whose menu was read last
  json menu_entries;
  int exit_code = 0;
  std::vector<Item*> items;
};

void print_event(const json& j) {
  std::printf("%s\n", j.dump().c_str());
  // A reader on a pipe would otherwise not see the line until the buffer fills or the process
  // ends.
  std::fflush(stdout);
}

// Quitting only takes effect when the running callback returns to the main loop, so callers still
// have to return by themselves. The last code stored is the exit status.
void finish(Watcher* w, int code) {
  w->exit_code = code;
  g_main_loop_quit(w->loop);
}

std::string string_prop(GVariant* dict, const char* key) {
  GVariant* v = g_variant_lookup_value(dict, key, nullptr);
  if (v == nullptr) return {};
  std::string out;
  // Both types are accepted because the item's Menu property is an object path, while its other
  // texts are strings. A missing key and a value of another type both give an empty string.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  return out;
}

// A value that is not a boolean counts as missing and gives the fallback.
bool bool_prop(GVariant* dict, const char* key, bool fallback) {
  GVariant* v = g_variant_lookup_value(dict, key, G_VARIANT_TYPE_BOOLEAN);
  if (v == nullptr) return fallback;
  bool out = g_variant_get_boolean(v) != FALSE;
  g_variant_unref(v);
  return out;
}

// Makes one blocking call to the item's owner. The caller must unref the result; null means
// failure, with the text in error when one was given. A reply that does not match reply_type is a
// failure as well, so callers can unpack it without checking its shape. NO_AUTO_START keeps the
// bus from launching a service that has gone.
GVariant* call(Watcher* w, const Item& item, const char* path, const char* iface, const char* method, GVariant* args,
               const char* reply_type, std::string* error) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(w->conn, item.bus.c_str(), path, iface, method, args,
                                            G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            kCallTimeoutMs, nullptr, &err);
  if (r == nullptr) {
    if (error != nullptr) *error = err->message;
    g_error_free(err);
  }
  return r;
}

gboolean read_menu(gpointer data);

// Work order for one item, allocated in on_method and passed from inspect_item to read_menu and
// its timer. Whichever step ends the work deletes it; the two pointers are only borrowed.
struct MenuRetry {
  Watcher* w;
  Item* item;
};

// Sends the click to the first entry whose label matches exactly. Only top-level entries can
// match, because read_menu does not collect submenus. A missing label or a failed Event call ends
// the run with 3, even with --stay.
void click(Watcher* w, Item* item, const json& entries) {
  for (const auto& e : entries) {
    if (e.value("label", "") != *w->click_label) continue;
    gint32 id = e["id"].get<gint32>();
    std::string err;
    // Microseconds become whole seconds before the cast, so the value fits 32 bits:
    // 1700000000000000 becomes 1700000000.
    auto ts = static_cast<guint32>(g_get_real_time() / 1000000);
    GVariant* r = call(w, *item, item->menu_path.c_str(), kMenuInterface, "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), ts), "()", &err);
    if (r == nullptr) {
      print_event({{"event", "error"}, {"message", "Event failed: " + err}});
      finish(w, 3);
      return;
    }
    g_variant_unref(r);
    w->clicked = true;
    print_event({{"event", "clicked"}, {"id", id}, {"label", *w->click_label}});
    // With --wait-gone the run is ended by on_item_vanished instead, and with --stay by a signal.
    if (!w->wait_gone && !w->stay) finish(w, 0);
    return;
  }
  print_event({{"event", "error"}, {"message", "no menu entry labelled " + *w->click_label}});
  finish(w, 3);
}

// dbusmenu servers may fill their layout after registering; ask again until the entries are there.
gboolean read_menu(gpointer data) {
  // Called directly by inspect_item and then by a timer, so the return value also tells who owns
  // retry: on G_SOURCE_CONTINUE it is still alive and will be used again, on G_SOURCE_REMOVE it
  // has been deleted here.
  auto* retry = static_cast<MenuRetry*>(data);
  Watcher* w = retry->w;
  Item* item = retry->item;
  if (item->menu_path.empty()) {
    delete retry;
    return G_SOURCE_REMOVE;
  }
  const char* no_props[] = {nullptr};
  // Tells the server that the root menu, id 0, is about to open, so that it can fill the entries
  // first. A failure is ignored because GetLayout below decides whether there is a menu.
  GVariant* shown = call(w, *item, item->menu_path.c_str(), kMenuInterface, "AboutToShow", g_variant_new("(i)", 0),
                         "(b)", nullptr);
  if (shown != nullptr) g_variant_unref(shown);
  // Parent 0 with depth -1 asks for the whole tree, and an empty name list asks for all
  // properties. The reply is a revision and the root node, which is why child 1 and then its child
  // 2 lead to the entries.
  GVariant* r = call(w, *item, item->menu_path.c_str(), kMenuInterface, "GetLayout",
                     g_variant_new("(ii^as)", 0, -1, no_props), "(u(ia{sv}av))", nullptr);
  if (r == nullptr) return G_SOURCE_CONTINUE;
  json entries = json::array();
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is wrapped in a variant of its own and has to be unboxed first. Every value taken
    // out in this loop is a separate reference, hence the four unrefs at its end.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* sub = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
    std::string type = string_prop(props, "type");
    // dbusmenu leaves out properties that have their default value, so a missing enabled or
    // visible reads as true and a missing type as standard.
    entries.push_back({{"id", id},
                       {"label", string_prop(props, "label")},
                       {"enabled", bool_prop(props, "enabled", true)},
                       {"visible", bool_prop(props, "visible", true)},
                       {"type", type.empty() ? "standard" : type}});
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  if (entries.empty()) return G_SOURCE_CONTINUE;
  item->menu_done = true;
  print_event({{"event", "menu"}, {"items", entries}});
  delete retry;
  // Kept so that a later SIGUSR1 can click without reading the menu again.
  w->menu_item = item;
  w->menu_entries = entries;
  if (w->click_label) {
    // A deferred click happens here only if the signal has already come; otherwise on_click_signal
    // does it.
    if (!w->defer_click || w->click_requested) click(w, item, entries);
  } else if (!w->stay) {
    finish(w, 0);
  }
  return G_SOURCE_REMOVE;
}

void on_item_vanished(GDBusConnection*, const gchar* name, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  print_event({{"event", "item_gone"}, {"service", name}});
  // Each registration has its own watch, so one call removes one item. The Item is taken out of
  // the list but not deleted, because a pending MenuRetry may still point at it.
  for (auto it = w->items.begin(); it != w->items.end(); ++it) {
    if ((*it)->bus == name) {
      std::string id = (*it)->bus + (*it)->path;
      g_dbus_connection_emit_signal(w->conn, nullptr, "/StatusNotifierWatcher", kWatcherName,
                                    "StatusNotifierItemUnregistered", g_variant_new("(s)", id.c_str()), nullptr);
      (*it)->menu_path.clear();  // a pending menu retry sees this and stops
      // Keeps a later SIGUSR1 from clicking in the menu of an item that is gone.
      if (w->menu_item == *it) w->menu_item = nullptr;
      w->items.erase(it);
      break;
    }
  }
  // An item that leaves before the click does not end the run; another one may still register and
  // be clicked.
  if (w->clicked && w->wait_gone && !w->stay) finish(w, 0);
}

// Runs once per registration from the idle queue: reads the item's properties, reports them, then
// goes on to its menu. If the properties cannot be read, only this item is given up and the
// program keeps running.
gboolean inspect_item(gpointer data) {
  auto* retry = static_cast<MenuRetry*>(data);
  Watcher* w = retry->w;
  Item* item = retry->item;
  std::string err;
  GVariant* r = call(w, *item, item->path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                     g_variant_new("(s)", kItemInterface), "(a{sv})", &err);
  if (r == nullptr) {
    print_event({{"event", "error"}, {"message", "reading the item failed: " + err}});
    delete retry;
    return G_SOURCE_REMOVE;
  }
  GVariant* props = g_variant_get_child_value(r, 0);
  item->menu_path = string_prop(props, "Menu");
  print_event({{"event", "item"},
               {"service", item->bus},
               {"path", item->path},
               {"id", string_prop(props, "Id")},
               {"title", string_prop(props, "Title")},
               {"status", string_prop(props, "Status")},
               {"icon_name", string_prop(props, "IconName")},
               {"icon_theme_path", string_prop(props, "IconThemePath")},
               {"menu", item->menu_path}});
  g_variant_unref(props);
  g_variant_unref(r);
  if (item->menu_path.empty()) {
    delete retry;
    return G_SOURCE_REMOVE;
  }
  // The first read happens at once. If the menu is not ready, retry passes to a timer that calls
  // read_menu every 100 ms until it returns G_SOURCE_REMOVE.
  if (read_menu(retry) == G_SOURCE_CONTINUE) g_timeout_add(kMenuRetryMs, read_menu, retry);
  return G_SOURCE_REMOVE;
}

void on_method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // Items give either their object path (and are reached at the sender) or a bus name.
    auto* item = new Item;
    // For example "/Tray" sent by :1.42 gives bus ":1.42", path "/Tray" and the id ":1.42/Tray". A
    // value without the leading slash is taken as the bus name, with the usual path added.
    if (service[0] == '/') {
      item->bus = sender;
      item->path = service;
    } else {
      item->bus = service;
      item->path = "/StatusNotifierItem";
    }
    w->items.push_back(item);
    // Answered before the item is read, since an item that blocks in its registration call could
    // not serve GetAll meanwhile.
    g_dbus_method_invocation_return_value(inv, nullptr);
    std::string id = item->bus + item->path;
    g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", kWatcherName,
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()), nullptr);
    item->watch = g_bus_watch_name_on_connection(conn, item->bus.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                 on_item_vanished, w, nullptr);
    // inspect_item makes blocking calls, so it is queued rather than run inside this handler. It
    // takes over the new MenuRetry.
    g_idle_add(inspect_item, new MenuRetry{w, item});
  } else {
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                          gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  std::string name = prop;
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const Item* it : w->items) g_variant_builder_add(&b, "s", (it->bus + it->path).c_str());
    return g_variant_builder_end(&b);
  }
  // This program plays the host as well, and items may look at this before they decide to show an
  // icon.
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  // ProtocolVersion is the only declared property left at this point.
  return g_variant_new_int32(0);
}

void on_acquired(GDBusConnection*, const gchar*, gpointer) { print_event({{"event", "ready"}}); }

// Also the path taken when another watcher, such as a running desktop's own, already holds the
// name.
void on_lost(GDBusConnection*, const gchar*, gpointer data) {
  print_event({{"event", "error"}, {"message", "org.kde.StatusNotifierWatcher is not ours"}});
  finish(static_cast<Watcher*>(data), 2);
}

gboolean on_timeout(gpointer data) {
  print_event({{"event", "timeout"}});
  finish(static_cast<Watcher*>(data), 1);
  return G_SOURCE_REMOVE;
}

gboolean on_signal(gpointer data) {
  // A requested stop counts as success, whether or not an item or a click was seen.
  finish(static_cast<Watcher*>(data), 0);
  return G_SOURCE_REMOVE;
}

gboolean on_click_signal(gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  w->click_requested = true;
  // clicked makes repeated signals harmless. With no menu read yet nothing is sent, and the
  // request flag set above lets read_menu do the click.
  if (w->click_label && !w->clicked && w->menu_item != nullptr) click(w, w->menu_item, w->menu_entries);
  // The source stays installed because the default action of SIGUSR1 would end the process.
  return G_SOURCE_CONTINUE;
}

int usage() {
  std::fprintf(stderr,
               "usage: quor-sni-watcher [--click LABEL [--defer-click]] [--wait-gone] [--stay] [--timeout SECONDS]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  Watcher w;
  guint timeout_s = 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--click" && i + 1 < argc) {
      w.click_label = argv[++i];
    } else if (a == "--defer-click") {
      w.defer_click = true;
    } else if (a == "--wait-gone") {
      w.wait_gone = true;
    } else if (a == "--stay") {
      w.stay = true;
    } else if (a == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long v = std::strtoul(argv[++i], &end, 10);
      // The whole argument must be a number: "15" stops at the terminator and is accepted, "15s"
      // stops at the s and gives the usage text.
      if (end == nullptr || *end != '\0') return usage();
      timeout_s = static_cast<guint>(v);
    } else {
      return usage();
    }
  }
  GError* err = nullptr;
  w.conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (w.conn == nullptr) {
    std::fprintf(stderr, "quor-sni-watcher: no session bus: %s\n", err->message);
    return 2;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusInterfaceVTable vtable{on_method, on_get_property, nullptr, {}};
  // Comes before the name request, so an item that reacts to the watcher name appearing can
  // register at once.
  g_dbus_connection_register_object(w.conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &w, nullptr,
                                    nullptr);
  // on_lost and the timer quit this loop, so it is created before either can be set up.
  w.loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(w.conn, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_acquired, on_lost, &w,
                               nullptr);
  if (!w.stay && timeout_s > 0) g_timeout_add_seconds(timeout_s, on_timeout, &w);
  g_unix_signal_add(SIGTERM, on_signal, &w);
  g_unix_signal_add(SIGUSR1, on_click_signal, &w);
  g_unix_signal_add(SIGINT, on_signal, &w);
  // From here on everything runs in callbacks on this thread, which is why the Watcher needs no
  // locking.
  g_main_loop_run(w.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(w.conn);
  return w.exit_code;
}
