/*
 * Carries a page's request for a desktop notification from raw call arguments to a reply. The
 * arguments are decoded, the text is validated, the notifier is called and its outcome is turned
 * into JSON. A refusal at either of the first two stages returns at once, so the notifier never
 * sees that text, and the call is answered as failed. A notifier that fails is different: the call
 * still succeeds, with `delivered` false and a reason. Nothing is remembered between calls.
 */
#include "quor/tray/notify.hpp"

#include <algorithm>
#include <utility>

#include "quor/json_parse.hpp"
#include "quor/text.hpp"
#include "shell/notifications.hpp"

namespace quor::tray {
namespace {

constexpr const char* kCommand = "notify_companion";
// Used for the member lookup, for the error texts and, with a slash in front, as the path under
// which repeated members are looked up.
constexpr const char* kKey = "payload";
constexpr const char* kRecord = "struct NotifyPayload";
constexpr const char* kDeliveryFailed = "delivery_failed: ";

std::string arg_error(const std::string& detail) {
  return std::string("invalid args `") + kKey + "` for command `" + kCommand + "`: " + detail;
}

// Tab and line feed are allowed; carriage return and the C1 range (U+0085 among them) are not.
bool has_control_character(std::string_view s) {
  // The test runs on code points, not bytes: 0x80 to 0x9F also occur as UTF-8 continuation bytes.
  // Cyrillic "А" is D0 90, and a byte test would refuse it.
  std::u32string cps;
  text::decode_utf8(s, cps);
  return std::any_of(cps.begin(), cps.end(), [](char32_t c) {
    return (c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F);
  });
}


// The result is the complaint, so nothing means the value is a string and may be read as one.
std::optional<std::string> string_field(const Json& v) {
  if (v.is_string()) return std::nullopt;
  return "invalid type: " + json_type_phrase(v) + ", expected a string";
}

}  // namespace

Json to_json(const NotificationOutcome& outcome) {
  Json out = Json::object();
  out["delivered"] = outcome.delivered;
  out["permission"] = outcome.permission;
  // An absent reason is written as an explicit null, so the key is present in both outcomes.
  out["reason"] = outcome.reason ? Json(*outcome.reason) : Json(nullptr);
  return out;
}

std::string short_error_text(std::string_view error) {
  return text::cut_with_ellipsis(text::lossy_utf8(error), MAX_SHOWN_ERROR_CHARS);
}

Notifier desktop_notifier(std::string app_name) {
  return [app_name = std::move(app_name)](const std::string& title, const std::string& body) -> shell::Status {
    shell::Notification n;
    n.app_name = app_name;
    n.summary = title;
    n.body = body;
    auto shown = shell::show_notification(n);
    if (!shown) return shell::Error{shown.error()};
    return shell::ok_status();
  };
}

NotificationOutcome show_companion_notification(const Notifier& notifier, const std::string& title,
                                                const std::string& body) {
  NotificationOutcome out;
  // Calling an empty std::function throws, so a missing notifier is turned into an ordinary
  // failure and takes the same path as a desktop error.
  shell::Status shown = notifier ? notifier(title, body) : shell::Status(shell::Error{"no notification facility"});
  if (shown) {
    out.delivered = true;
  } else {
    // The prefix is added after the cut, so the length limit applies to the error text alone.
    out.reason = kDeliveryFailed + short_error_text(shown.error());
  }
  return out;
}

std::optional<CommandError> validate_notify_payload(const NotifyPayload& payload) {
  // Lengths are counted in code points, so a Cyrillic title gets as many characters as a Latin one
  // despite taking twice the bytes.
  std::size_t title_chars = text::code_points(payload.title);
  if (title_chars == 0) return command_error("empty_title", "title must not be empty");
  if (title_chars > MAX_TITLE_CHARS) {
    return command_error("title_too_long", "title is " + std::to_string(title_chars) + " characters; the limit is " +
                                               std::to_string(MAX_TITLE_CHARS));
  }
  std::size_t body_chars = text::code_points(payload.body);
  if (body_chars > MAX_BODY_CHARS) {
    return command_error("body_too_long", "body is " + std::to_string(body_chars) + " characters; the limit is " +
                                              std::to_string(MAX_BODY_CHARS));
  }
  // Checked after the lengths: a text that is both too long and contains a control character is
  // reported as too long.
  if (has_control_character(payload.title) || has_control_character(payload.body)) {
    return command_error("invalid_characters", "title and body must not contain control characters");
  }
  return std::nullopt;
}

// Gives either the payload or the finished error text. Limits on the content are not checked here
// but in validate_notify_payload.
std::variant<NotifyPayload, std::string> decode_notify_args(const Json* args,
                                                            const std::vector<std::string>& duplicates) {
  if (args == nullptr) {
    return arg_error(std::string("command ") + kCommand + " expected a value for key " + kKey +
                     " but the IPC call used a bytes payload");
  }
  if (!args->is_object() || !args->contains(kKey)) {
    return arg_error(std::string("command ") + kCommand + " missing required key " + kKey);
  }
  const Json& v = (*args)[kKey];
  NotifyPayload out;

  if (v.is_array()) {
    // The array form: [title, body], elements checked before the count.
    std::size_t n = v.size();
    // The bound keeps a short array from being read past its end. `[1]` is refused for the type of
    // its element, `["a"]` passes the loop and is refused for length 1, and in `["a","b",3]` the
    // third element's type is never looked at, only the count.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 2); ++i) {
      if (auto bad = string_field(v[i])) return arg_error(*bad);
    }
    if (n < 2) return arg_error("invalid length " + std::to_string(n) + ", expected " + kRecord + " with 2 elements");
    if (n > 2) return arg_error("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    out.title = v[0].get<std::string>();
    out.body = v[1].get<std::string>();
    return out;
  }
  if (!v.is_object()) return arg_error("invalid type: " + json_type_phrase(v) + ", expected " + kRecord);

  // Members in ascending byte order of their keys, so the reported error does not depend on the
  // order the page happened to write them in.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // The JSON object holds one value per key, so a repeat can no longer be seen in it and has to
  // come from the separate list.
  std::vector<std::string> repeated = duplicates_at(duplicates, std::string("/") + kKey);
  bool have_title = false, have_body = false;
  // The first key at fault decides the error. For `{"title":1,"extra":2}` it is the unknown
  // `extra`, which sorts before `title`. Within one key a wrong type is reported before a repeat.
  for (const auto& k : keys) {
    if (k != "title" && k != "body") return arg_error("unknown field `" + k + "`, expected `title` or `body`");
    if (auto bad = string_field(v[k])) return arg_error(*bad);
    if (std::find(repeated.begin(), repeated.end(), k) != repeated.end()) {
      return arg_error("duplicate field `" + k + "`");
    }
    if (k == "title") {
      out.title = v[k].get<std::string>();
      have_title = true;
    } else {
      out.body = v[k].get<std::string>();
      have_body = true;
    }
  }
  // Reached only when every member present was accepted, so `{}` is reported as a missing `title`.
  if (!have_title) return arg_error("missing field `title`");
  if (!have_body) return arg_error("missing field `body`");
  return out;
}

Outcome<Json> notify_companion(const NotifyPayload& payload, const Notifier& notifier) {
  if (auto refused = validate_notify_payload(payload)) return *refused;
  return to_json(show_companion_notification(notifier, payload.title, payload.body));
}

CallReply notify_companion_call(const Json* args, const std::vector<std::string>& duplicates,
                                const Notifier& notifier) {
  auto decoded = decode_notify_args(args, duplicates);
  // The two refusals differ in shape: a decoding error is sent as a plain string, a validation
  // error as a serialized command error.
  if (auto* text = std::get_if<std::string>(&decoded)) return CallReply{false, Json(*text)};
  auto outcome = notify_companion(std::get<NotifyPayload>(decoded), notifier);
  if (!outcome) return CallReply{false, serialize_command_error(outcome.error())};
  return CallReply{true, std::move(outcome.value())};
}

// The answer is fixed and the desktop is not asked; whether a notification can be shown is learned
// only by sending one.
Json companion_notification_permission() {
  Json out = Json::object();
  out["permission"] = "granted";
  out["granted"] = true;
  return out;
}

Json companion_notification_request_permission() { return companion_notification_permission(); }

}  // namespace quor::tray
