// The page bridge: an injected script posts each call to a message handler with reply; the answer goes back
// as {"ok":bool,"value":…} on the GUI thread.

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_impl.hpp"
#include "shell/dialog_options.hpp"
#include "shell/json_parse.hpp"

#include "bridge_js.inc"

namespace shell {
namespace {

// The largest argument is a 64 MiB text (a saved archive); escaped once more as a JSON string inside the
// message it can at most double.
constexpr std::size_t kMaxBridgeMessageBytes = 2 * kMaxSaveContentsBytes + (1u << 20);

struct BridgeTarget {
  App* app;
  std::string label;
  WebKitWebView* view;
  std::string key;  // known only to the script injected into the view's top frame
};

// Every frame of a page can post to the message handler; only the top frame's bridge script holds the key
// it sends in front of each message.
constexpr std::size_t kBridgeKeyChars = 64;
constexpr std::string_view kKeyPlaceholder = "__QUOR_BRIDGE_KEY__";

std::string random_key() {
  unsigned char raw[kBridgeKeyChars / 2];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "[quor] the system's random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Compares without an early exit, so the time taken tells nothing about how much of a guess was right.
bool key_matches(std::string_view text, const std::string& key) {
  if (text.size() < key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(text[i] ^ key[i]);
  return diff == 0;
}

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
  std::string_view message(raw != nullptr ? raw : "");
  if (!key_matches(message, t->key)) {
    g_free(raw);
    channel.reject(Json("calls from this frame are not accepted"));
    return TRUE;
  }
  std::string text(message.substr(t->key.size()));
  g_free(raw);
  if (text.size() > kMaxBridgeMessageBytes) {
    channel.reject(Json("the message is " + std::to_string(text.size()) + " bytes; the limit is " +
                        std::to_string(kMaxBridgeMessageBytes)));
    return TRUE;
  }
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
    if (parsed.too_deep && parsed.too_deep->rfind("/args/", 0) == 0) inv.too_deep = parsed.too_deep->substr(5);
  }
  if (parsed.too_deep && !inv.too_deep) {
    channel.reject(Json("malformed bridge message"));
    return TRUE;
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
  std::string key = random_key();
  std::string source(reinterpret_cast<const char*>(kBridgeScript), kBridgeScriptSize);
  source.replace(source.find(kKeyPlaceholder), kKeyPlaceholder.size(), key);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             allow.data(), nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  auto* target = new BridgeTarget{&app, label, view, std::move(key)};
  g_signal_connect_data(ucm, "script-message-with-reply-received::quor", G_CALLBACK(on_message), target,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeTarget*>(p); }, G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "quor", nullptr);
}

}  // namespace shell
