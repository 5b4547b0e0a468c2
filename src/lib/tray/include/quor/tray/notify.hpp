#pragma once
// Companion desktop notifications: the strict check of notify_companion, the show operation shared
// with the close-to-tray hint, and the two permission answers.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quor/command_error.hpp"
#include "shell/result.hpp"

namespace quor::tray {

inline constexpr std::size_t MAX_TITLE_CHARS = 80;
inline constexpr std::size_t MAX_BODY_CHARS = 160;
// Error texts shown in companion surfaces are cut here.
inline constexpr std::size_t MAX_SHOWN_ERROR_CHARS = 200;

struct NotifyPayload {
  std::string title;
  std::string body;
};

struct NotificationOutcome {
  bool delivered = false;
  std::string permission = "granted";
  std::optional<std::string> reason;
};

// {"delivered","permission","reason"} in this order, reason null when absent.
Json to_json(const NotificationOutcome& outcome);

// The error's text as valid UTF-8, cut to its first 200 characters plus "…" when longer.
std::string short_error_text(std::string_view error);

// Shows one notification; an error text when the desktop did not take it.
using Notifier = std::function<shell::Status(const std::string& title, const std::string& body)>;

// The desktop's notification service on the session bus, sending as `app_name`.
Notifier desktop_notifier(std::string app_name);

// The show operation: never fails, a refusal becomes delivered false with "delivery_failed: …".
NotificationOutcome show_companion_notification(const Notifier& notifier, const std::string& title,
                                                const std::string& body);

// The checks of notify_companion, in their order; nothing when the payload may be shown.
std::optional<CommandError> validate_notify_payload(const NotifyPayload& payload);

// Decodes the `payload` argument from the call's arguments (nullptr: the call carried raw bytes).
// `duplicates` are the JSON pointers of repeated members. A failure is the plain argument-error text.
std::variant<NotifyPayload, std::string> decode_notify_args(const Json* args,
                                                            const std::vector<std::string>& duplicates);

// notify_companion on a decoded payload: the outcome, or empty_title / title_too_long /
// body_too_long / invalid_characters.
Outcome<Json> notify_companion(const NotifyPayload& payload, const Notifier& notifier);

// A whole notify_companion call, for the dispatcher's hand-over: resolve with `value` when ok,
// else reject with it (the argument text as a JSON string, or the command error object).
struct CallReply {
  bool ok = false;
  Json value;
};
CallReply notify_companion_call(const Json* args, const std::vector<std::string>& duplicates,
                                const Notifier& notifier);

// {"permission":"granted","granted":true}: notifications need no permission here, and neither
// command asks the desktop.
Json companion_notification_permission();
Json companion_notification_request_permission();

}  // namespace quor::tray
