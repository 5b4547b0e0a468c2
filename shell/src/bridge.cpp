// The page bridge: an injected script posts each call to a message handler with reply; the answer goes back
// as {"ok":bool,"value":…} on the GUI thread.

#include <glib.h>

#include <cstdio>
#include <cstring>

#include "app_impl.hpp"
#include "shell/json_parse.hpp"

#include "bridge_js.inc"

namespace shell {
namespace {

struct BridgeTarget {
  App* app;
  std::string label;
  WebKitWebView* view;
};

std::string dump_safe(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Replies travel to the page on the GUI thread, whatever thread answers; the reply object stays alive until
// then. The answer is made in the script context the message arrived in: making a fresh JavaScript context
// per reply would start a new engine instance each time.
ReplyChannel make_reply(App& app, WebKitScriptMessageReply* reply, JSCContext* context) {
  struct Holder {
    Holder(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {
      webkit_script_message_reply_ref(reply);
      g_object_ref(context);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  auto holder = std::make_shared<Holder>(reply, context);
  return ReplyChannel([&app, holder](bool ok, Json value) {
    Json env = Json::object();
    env["ok"] = ok;
    env["value"] = std::move(value);
    std::string text = dump_safe(env);
    app.run_on_main([holder, text] {
      JSCValue* v = jsc_value_new_string(holder->context, text.c_str());
      webkit_script_message_reply_return_value(holder->reply, v);
      g_object_unref(v);
    });
  });
}

bool from_app_page(const BridgeTarget& t) {
  const char* uri = webkit_web_view_get_uri(t.view);
  if (uri == nullptr) return false;
  std::string u(uri);
  if (u.rfind(std::string(kAppOrigin) + "/", 0) == 0) return true;
#ifdef SHELL_DEV_BUILD
  const std::string& dev = t.app->context().dev_url;
  if (!dev.empty() && u.rfind(dev, 0) == 0) return true;
#endif
  return false;
}

bool decode_base64(const std::string& in, std::vector<std::uint8_t>& out) {
  gsize len = 0;
  guchar* data = g_base64_decode(in.c_str(), &len);
  if (data == nullptr && !in.empty()) return false;
  out.assign(data, data + len);
  g_free(data);
  return true;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* t = static_cast<BridgeTarget*>(data);
  App& app = *t->app;
  ReplyChannel channel = make_reply(app, reply, jsc_value_get_context(value));
  // Only the application's own pages may talk to the host.
  if (!from_app_page(*t)) {
    channel.reject(Json("calls from this page are not accepted"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    channel.reject(Json("malformed bridge message"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string text(raw != nullptr ? raw : "");
  g_free(raw);
  ParsedJson parsed = parse_json(text);
  if (!parsed.ok || !parsed.value.is_object() || !parsed.value.contains("cmd") || !parsed.value["cmd"].is_string()) {
    channel.reject(Json("malformed bridge message"));
    return TRUE;
  }
  Invocation inv;
  inv.command = parsed.value["cmd"].get<std::string>();
  inv.window_label = t->label;
  inv.reply = channel;
  if (parsed.value.contains("bytes") && parsed.value["bytes"].is_string()) {
    std::vector<std::uint8_t> bytes;
    if (!decode_base64(parsed.value["bytes"].get<std::string>(), bytes)) {
      channel.reject(Json("malformed bridge message"));
      return TRUE;
    }
    inv.payload = std::move(bytes);
  } else {
    inv.payload = parsed.value.contains("args") ? std::move(parsed.value["args"]) : Json::object();
    // Pointers into the message are "/args/…"; commands see them relative to their arguments.
    for (auto& d : parsed.duplicates) {
      if (d.rfind("/args/", 0) == 0) inv.duplicates.push_back(d.substr(5));
    }
  }
  app.dispatch(std::move(inv));
  return TRUE;
}

}  // namespace

void install_bridge(App& app, const std::string& label, WebKitWebView* view) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  std::string allow_origin = std::string(kAppOrigin) + "/*";
  std::vector<const char*> allow{allow_origin.c_str()};
#ifdef SHELL_DEV_BUILD
  std::string dev = app.context().dev_url.empty() ? std::string() : app.context().dev_url + "*";
  if (!dev.empty()) allow.push_back(dev.c_str());
#endif
  allow.push_back(nullptr);
  std::string source(reinterpret_cast<const char*>(kBridgeScript), kBridgeScriptSize);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             allow.data(), nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  auto* target = new BridgeTarget{&app, label, view};
  g_signal_connect_data(ucm, "script-message-with-reply-received::quor", G_CALLBACK(on_message), target,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeTarget*>(p); }, G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "quor", nullptr);
}

}  // namespace shell
