// org.freedesktop.Notifications.Notify over GDBus. Calling the service directly (rather than through a
// fire-and-forget library) is what lets a missing server surface as an error.

#include "shell/notifications.hpp"

#include <gio/gio.h>

#include <string>

namespace shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The call runs on the GUI thread; a healthy server answers in milliseconds.
constexpr int kCallTimeoutMs = 5000;

// Takes ownership of err, which must not be null. The D-Bus error name that GDBus puts in front of
// a remote message is stripped before the text is copied.
std::string take_error(GError* err) {
  g_dbus_error_strip_remote_error(err);
  std::string text = err->message;
  g_error_free(err);
  return text;
}

// Servers that render markup would otherwise interpret tags in agent text. When the server cannot be
// asked, escaping is the safe guess.
bool server_renders_markup(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "GetCapabilities", nullptr,
                                            G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                            &err);
  if (r == nullptr) {
    g_error_free(err);
    return true;
  }
  bool markup = false;
  GVariantIter* it = nullptr;
  // This format allocates the iterator, which needs its own free below. The "&s" strings in the
  // loop point into r, so r must outlive the loop.
  g_variant_get(r, "(as)", &it);
  const gchar* cap = nullptr;
  while (g_variant_iter_loop(it, "&s", &cap)) {
    if (std::string(cap) == "body-markup") markup = true;
  }
  g_variant_iter_free(it);
  g_variant_unref(r);
  return markup;
}

}  // namespace

// Works one input character at a time, so the "&" of an inserted entity is not escaped again: "a <
// b & c" becomes "a &lt; b &amp; c". Multi-byte UTF-8 passes through unchanged.
std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Blocks the caller: the capability query and Notify may each wait up to kCallTimeoutMs, about 10
// seconds together. Returns the id the server assigned.
Result<std::uint32_t> show_notification(const Notification& n) {
  // GVariant strings must be valid UTF-8, so bad text is turned into an error before a message is
  // built.
  for (const std::string* s : {&n.app_name, &n.summary, &n.body, &n.icon}) {
    if (!g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr)) {
      return Error{"the notification text is not valid UTF-8"};
    }
    if (s->find('\0') != std::string::npos) return Error{"the notification text contains a NUL character"};
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) return Error{"no session bus: " + take_error(err)};

  std::string body = server_renders_markup(bus) ? escape_notification_markup(n.body) : n.body;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // g_variant_new consumes both builders, here left empty, and the call below takes over the
  // floating args, so none of them is freed here. The 0u asks for a new notification instead of
  // replacing an existing one.
  GVariant* args = g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, n.icon.c_str(), n.summary.c_str(),
                                 body.c_str(), &actions, &hints, n.expire_timeout_ms);
  GVariant* r = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  // Drops only the reference taken above, and does so before the result check so that both
  // outcomes release it.
  g_object_unref(bus);
  if (r == nullptr) return Error{take_error(err)};
  guint32 id = 0;
  g_variant_get(r, "(u)", &id);
  g_variant_unref(r);
  return static_cast<std::uint32_t>(id);
}

}  // namespace shell
