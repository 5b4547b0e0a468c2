/*
 * Implements small shell plugins behind factory functions that return them as Plugin pointers. The
 * largest keeps one running copy per user session: initialize exports a D-Bus object, then asks
 * for a bus name, and a process that finds the name taken sends its arguments and working
 * directory to the holder and exits. The holder receives them in on_method and passes them to its
 * callback. The others answer a few page commands, hold an autostart facility that autostart_of
 * looks up, or only carry a name.
 */
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "shell/autostart.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

constexpr const char* kInterface = "org.shell.SingleInstance";
// The argument types here must agree with the (ass) tuple that hand_over packs and the (as&s)
// pattern that on_method unpacks; change all of them together, and keep the interface name equal
// to kInterface.
constexpr const char* kIntrospection =
    "<node><interface name='org.shell.SingleInstance'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// Dots and hyphens become path separators and other characters outside letters, digits and
// underscore become underscores, because a D-Bus path element admits only those. For example
// com.example.my-app gives /com/example/my/app/SingleInstance. Both processes compute the path
// from the same identifier, so the sender finds the object without asking.
std::string object_path_for(const std::string& identifier) {
  std::string path = "/";
  for (char c : identifier) {
    if (c == '.' || c == '-') path += '/';
    else if (g_ascii_isalnum(c) || c == '_') path += c;
    else path += '_';
  }
  return path + "/SingleInstance";
}

class SingleInstance : public Plugin {
 public:
  explicit SingleInstance(SecondInstanceCallback cb) : callback_(std::move(cb)) {}
  ~SingleInstance() override {
    // The session connection is shared within the process and can outlive this plugin, so the
    // object has to be unregistered first; otherwise a later call would reach on_method with a
    // dangling pointer.
    if (conn_ != nullptr) {
      if (registration_ != 0) g_dbus_connection_unregister_object(conn_, registration_);
      g_object_unref(conn_);
    }
  }

  std::string name() const override { return "single-instance"; }

  Status initialize(App& app) override {
    app_ = &app;
    GError* err = nullptr;
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (conn_ == nullptr) {
      std::fprintf(stderr, "[shell] no session bus (%s); running without the single-instance check\n",
                   err != nullptr ? err->message : "unknown error");
      if (err != nullptr) g_error_free(err);
      // Without a bus the application still starts. conn_ stays null, which turns release and
      // reacquire into no-ops.
      return ok_status();
    }
    bus_name_ = single_instance_bus_name(app.context().identifier);
    path_ = object_path_for(app.context().identifier);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {nullptr}};
    // The object is exported before the name is requested, so whoever sees the name taken can
    // already address the object behind it.
    registration_ = g_dbus_connection_register_object(conn_, path_.c_str(), info->interfaces[0], &vtable, this,
                                                      nullptr, &err);
    g_dbus_node_info_unref(info);
    if (registration_ == 0) {
      Status st = Error{std::string("could not register the single-instance object: ") + (err ? err->message : "")};
      if (err != nullptr) g_error_free(err);
      return st;
    }
    guint32 result = request_name();
    // 1 means the name was just acquired and 4 that this connection already had it. Answer 0 is
    // request_name's own value for a failed call, and what is left, normally 3, means another
    // process holds the name.
    if (result == 1 || result == 4) {
      owned_ = true;
      return ok_status();
    }
    if (result == 0) {
      std::fprintf(stderr, "[shell] the single-instance name could not be requested; running non-unique\n");
      return ok_status();
    }
    // Someone holds the name: hand over to it and leave.
    hand_over();
    app.run_cleanup();
    // _exit skips static destructors, atexit handlers and the stdio flush, so cleanup and flushing
    // have to be done by hand before it.
    std::fflush(nullptr);
    _exit(0);
  }

  // Gives up the name while the object stays exported. owned_ is cleared before the call, so a
  // repeated release does nothing; if the call failed and the name is still held, a later
  // reacquire gets answer 4 and sets it again.
  void release(App&) override {
    if (!owned_ || conn_ == nullptr) return;
    owned_ = false;
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", bus_name_.c_str()), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }

  // Unlike initialize, this does not hand over or exit when another process has taken the name;
  // the process just goes on with owned_ false.
  void reacquire(App&) override {
    if (owned_ || conn_ == nullptr) return;
    guint32 result = request_name();
    owned_ = result == 1 || result == 4;
  }

 private:
  guint32 request_name() {
    GError* err = nullptr;
    // Flag 4: do not queue; answer 1 primary owner, 3 exists, 4 already owner.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", bus_name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r == nullptr) {
      if (err != nullptr) g_error_free(err);
      return 0;
    }
    guint32 out = 0;
    g_variant_get(r, "(u)", &out);
    g_variant_unref(r);
    return out;
  }

  // Waits at most five seconds for the holder's answer. A failure is only logged, and initialize
  // ends the process either way.
  void hand_over() {
    GVariantBuilder argv;
    g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
    for (const auto& a : process_args()) g_variant_builder_add(&argv, "s", a.c_str());
    char cwd[4096];
    const char* dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, bus_name_.c_str(), path_.c_str(), kInterface, "ExecuteCallback",
                                              g_variant_new("(ass)", &argv, dir), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &err);
    if (r != nullptr) g_variant_unref(r);
    if (err != nullptr) {
      std::fprintf(stderr, "[shell] could not reach the running instance: %s\n", err->message);
      g_error_free(err);
    }
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    if (std::strcmp(method, "ExecuteCallback") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
      return;
    }
    GVariantIter* iter = nullptr;
    const gchar* cwd = nullptr;
    g_variant_get(params, "(as&s)", &iter, &cwd);
    // The &s strings point into params, which belongs to the invocation. They are copied before
    // the reply because returning a value gives up the invocation. Replying before the callback
    // also spares the sender from waiting for it.
    std::vector<std::string> argv;
    const gchar* a = nullptr;
    while (g_variant_iter_next(iter, "&s", &a)) argv.emplace_back(a);
    g_variant_iter_free(iter);
    std::string dir = cwd != nullptr ? cwd : "";
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->callback_ && self->app_ != nullptr) self->callback_(*self->app_, std::move(argv), std::move(dir));
  }

  SecondInstanceCallback callback_;
  App* app_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint registration_ = 0;
  std::string bus_name_;
  std::string path_;
  bool owned_ = false;
};

class Process : public Plugin {
 public:
  std::string name() const override { return "process"; }
  Status initialize(App&) override { return ok_status(); }
  bool handle(App& app, const std::string& cmd, Invocation& inv, const CommandScope*) override {
    if (cmd == "restart") {
      Status st = app.restart();
      if (!st) inv.reply.reject(Json(st.error()));
      return true;
    }
    if (cmd == "exit") {
      int code = 0;
      if (!inv.is_bytes() && inv.args().is_object() && inv.args().contains("code") &&
          inv.args()["code"].is_number_integer()) {
        code = inv.args()["code"].get<int>();
      }
      inv.reply.resolve(Json(nullptr));
      app.exit(code);
      return true;
    }
    return false;
  }
};

class AutostartPlugin : public Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}
  std::string name() const override { return "autostart"; }
  Status initialize(App& app) override {
    auto program = running_program();
    if (!program) return Error{"the running program could not be resolved: " + program.error()};
    autostart_ = std::make_unique<Autostart>(app.context().product_name, program.value(), args_);
    return ok_status();
  }
  // The returned pointer belongs to the plugin. If initialisation fails the result is null and
  // nothing is stored, so the next call tries again.
  Autostart* facility(App& app) {
    // Headless builds skip initialisation; the facility is made on first use there.
    if (!autostart_ && !initialize(app)) return nullptr;
    return autostart_.get();
  }

 private:
  std::vector<std::string> args_;
  std::unique_ptr<Autostart> autostart_;
};

class NotificationPlugin : public Plugin {
 public:
  std::string name() const override { return "notification"; }
  Status initialize(App&) override { return ok_status(); }
  bool handle(App&, const std::string& cmd, Invocation& inv, const CommandScope*) override {
    if (cmd == "is_permission_granted") {
      inv.reply.resolve(Json(true));
      return true;
    }
    return false;
  }
};

class Named : public Plugin {
 public:
  explicit Named(std::string n) : name_(std::move(n)) {}
  std::string name() const override { return name_; }
  Status initialize(App&) override { return ok_status(); }

 private:
  std::string name_;
};

}  // namespace

// Unlike in the object path, dots stay and hyphens become underscores: com.example.my-app gives
// com.example.my_app.SingleInstance.
std::string single_instance_bus_name(const std::string& identifier) {
  std::string out;
  for (char c : identifier) out += (g_ascii_isalnum(c) || c == '.' || c == '_') ? c : '_';
  return out + ".SingleInstance";
}

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback cb) { return std::make_unique<SingleInstance>(std::move(cb)); }
std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }
std::unique_ptr<Plugin> named(std::string name) { return std::make_unique<Named>(std::move(name)); }
std::unique_ptr<Plugin> autostart(std::vector<std::string> extra_args) {
  return std::make_unique<AutostartPlugin>(std::move(extra_args));
}
std::unique_ptr<Plugin> notification() { return std::make_unique<NotificationPlugin>(); }

Autostart* autostart_of(App& app) {
  // The cast yields null both when no plugin has that name and when the one found is of another
  // class, such as one made by named.
  auto* p = dynamic_cast<AutostartPlugin*>(app.plugin("autostart"));
  return p == nullptr ? nullptr : p->facility(app);
}

}  // namespace shell::plugins
