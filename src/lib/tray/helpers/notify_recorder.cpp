// quor-notify-recorder: a desktop notification server for tests. It owns org.freedesktop.Notifications
// on the session bus and appends one JSON line per Notify call to the log file, before it answers.
//
//   quor-notify-recorder --log FILE [--markup]
//
// Prints {"event":"ready"} on stdout once it owns the name; exits 2 when the name is taken. --markup
// advertises the "body-markup" capability. Ends on SIGTERM or SIGINT.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// GDBus checks incoming calls against this description before on_method runs, and answers an
// undeclared method or wrong argument types with an error itself. The format strings in on_method
// must therefore keep matching the signatures declared here.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// State the callbacks share through their user-data pointer. It lives on main's stack, which is
// long enough because the callbacks run inside g_main_loop_run. next_id starts at 1 because the
// notification protocol does not allow 0 as an id.
struct Recorder {
  std::string log_path;
  bool markup = false;
  guint32 next_id = 1;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
};

void print_event(const nlohmann::json& j) {
  // The flush matters when stdout is a pipe: the line would otherwise sit in the buffer while a
  // test waits for it.
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* inv, gpointer data) {
  auto* rec = static_cast<Recorder*>(data);
  std::string name = method;
  if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    // The &s strings are borrowed from params and get copied into the JSON line. The @ formats
    // hand over new references to actions and hints, which is why those two are released below.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    nlohmann::json line = {{"app_name", app},     {"replaces_id", replaces},
                           {"icon", icon},        {"summary", summary},
                           {"body", body},        {"expire_timeout", timeout},
                           {"id", rec->next_id}};
    g_variant_unref(actions);
    g_variant_unref(hints);
    // Written and flushed before the answer, so a caller that got its id can read the line.
    FILE* f = std::fopen(rec->log_path.c_str(), "a");
    // A log that cannot be opened turns the call into a D-Bus error. next_id stays as it was, so
    // no id is used up without a line.
    if (f == nullptr) {
      g_dbus_method_invocation_return_error(inv, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot open the log: %s",
                                            std::strerror(errno));
      return;
    }
    std::fprintf(f, "%s\n", line.dump().c_str());
    std::fclose(f);
    // The id goes up only once its line was written: the first Notify logs and returns 1 and
    // leaves 2 for the next.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", rec->next_id++));
  } else if (name == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&caps, "s", "body");
    if (rec->markup) g_variant_builder_add(&caps, "s", "body-markup");
    // Building the tuple consumes caps, so the builder needs no clearing of its own.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "quor-notify-recorder", "quor", "1", "1.2"));
  } else {
    // Of the declared methods only CloseNotification gets here. It has no out arguments, so an
    // empty reply fits.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

void on_acquired(GDBusConnection*, const gchar*, gpointer) { print_event({{"event", "ready"}}); }

// Runs when the request for the name is refused, and would run for a later loss too. The code is
// stored first because main returns it once the loop has stopped.
void on_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto* rec = static_cast<Recorder*>(data);
  print_event({{"event", "error"}, {"message", "org.freedesktop.Notifications is not ours"}});
  rec->exit_code = 2;
  g_main_loop_quit(rec->loop);
}

gboolean on_signal(gpointer data) {
  g_main_loop_quit(static_cast<Recorder*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  Recorder rec;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A --log without a following value fails this test and ends in the usage text.
    if (a == "--log" && i + 1 < argc) {
      rec.log_path = argv[++i];
    } else if (a == "--markup") {
      rec.markup = true;
    } else {
      std::fprintf(stderr, "usage: quor-notify-recorder --log FILE [--markup]\n");
      return 64;
    }
  }
  if (rec.log_path.empty()) {
    std::fprintf(stderr, "usage: quor-notify-recorder --log FILE [--markup]\n");
    return 64;
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::fprintf(stderr, "quor-notify-recorder: no session bus: %s\n", err->message);
    return 2;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name owned
  // can call it right away.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, &rec,
                                    nullptr, nullptr);
  // on_lost quits this loop, so it must exist before the name is requested.
  rec.loop = g_main_loop_new(nullptr, FALSE);
  // Without DO_NOT_QUEUE a taken name would leave this process waiting in the bus's queue; with it
  // the refusal arrives through on_lost.
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_acquired,
                               on_lost, &rec, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, &rec);
  g_unix_signal_add(SIGINT, on_signal, &rec);
  g_main_loop_run(rec.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return rec.exit_code;
}
