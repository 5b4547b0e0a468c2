// Commands the shell answers itself for the page: events, application facts and window queries.

#include "app_impl.hpp"

namespace shell {
namespace {

// Answers the page's event, app and window commands directly from the application's state.
// handle_core_command picks a branch by plugin and command name, and the handlers fetch arguments
// through member, which gives null for a byte payload, non-object arguments or an absent key, so
// callers treat all three as missing. The listener table is shared state, and listen and unlisten
// touch it only under listeners_mu.
const Json* member(const Invocation& inv, const char* key) {
  if (inv.is_bytes() || !inv.args().is_object()) return nullptr;
  auto it = inv.args().find(key);
  return it == inv.args().end() ? nullptr : &*it;
}

bool listen(App& app, Invocation& inv) {
  const Json* event = member(inv, "event");
  const Json* handler = member(inv, "handler");
  if (event == nullptr || !event->is_string() || handler == nullptr || !handler->is_number_integer()) {
    inv.reply.reject(Json("plugin:event|listen needs a text `event` and a numeric `handler`"));
    return true;
  }
  auto& impl = app.impl();
  long long id = 0;
  {
    // The id is drawn and the entry stored under one lock, so two concurrent calls cannot get the
    // same id. The block ends before the reply, which is therefore sent unlocked.
    std::lock_guard<std::mutex> lock(impl.listeners_mu);
    id = impl.next_listener++;
    impl.listeners[id] = App::Impl::Listener{inv.window_label, event->get<std::string>(), handler->get<long long>()};
  }
  inv.reply.resolve(Json(id));
  return true;
}

bool unlisten(App& app, Invocation& inv) {
  const Json* id = member(inv, "eventId");
  if (id == nullptr || !id->is_number_integer()) {
    inv.reply.reject(Json("plugin:event|unlisten needs a numeric `eventId`"));
    return true;
  }
  auto& impl = app.impl();
  {
    std::lock_guard<std::mutex> lock(impl.listeners_mu);
    auto it = impl.listeners.find(id->get<long long>());
    // A page may only drop its own listeners.
    if (it != impl.listeners.end() && it->second.window == inv.window_label) impl.listeners.erase(it);
  }
  // An unknown id, or one owned by another window, also resolves with null; the page cannot tell
  // the cases apart.
  inv.reply.resolve(Json(nullptr));
  return true;
}

bool emit(App& app, Invocation& inv) {
  const Json* event = member(inv, "event");
  if (event == nullptr || !event->is_string()) {
    inv.reply.reject(Json("plugin:event|emit needs a text `event`"));
    return true;
  }
  const Json* payload = member(inv, "payload");
  // A missing payload is sent on as null, so only `event` is mandatory.
  app.emit_from_page(event->get<std::string>(), payload != nullptr ? *payload : Json(nullptr));
  inv.reply.resolve(Json(nullptr));
  return true;
}

}  // namespace

// True means the reply has been answered, even if with a rejection. False means the command was
// not recognised or its window is gone, and the reply is still untouched for the caller to answer.
bool handle_core_command(App& app, const std::string& plugin, const std::string& cmd, Invocation& inv) {
  if (plugin == "event") {
    if (cmd == "listen") return listen(app, inv);
    if (cmd == "unlisten") return unlisten(app, inv);
    if (cmd == "emit" || cmd == "emit_to") return emit(app, inv);
    return false;
  }
  if (plugin == "app") {
    const auto& ctx = app.context();
    if (cmd == "version") inv.reply.resolve(Json(ctx.version));
    else if (cmd == "name") inv.reply.resolve(Json(ctx.product_name));
    else if (cmd == "identifier") inv.reply.resolve(Json(ctx.identifier));
    else if (cmd == "supports_multiple_windows") inv.reply.resolve(Json(false));
    else if (cmd == "register_listener" || cmd == "remove_listener") inv.reply.resolve(Json(nullptr));
    else return false;
    return true;
  }
  if (plugin == "window") {
    Window* w = app.window(inv.window_label);
    if (w == nullptr) return false;
    if (cmd == "is_visible") {
      auto r = w->is_visible();
      if (r) inv.reply.resolve(Json(r.value()));
      else inv.reply.reject(Json(r.error()));
    } else if (cmd == "is_minimized") {
      auto r = w->is_minimized();
      if (r) inv.reply.resolve(Json(r.value()));
      else inv.reply.reject(Json(r.error()));
    } else {
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace shell
