#pragma once
// Desktop notifications through the session bus's org.freedesktop.Notifications service.

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell {

struct Notification {
  std::string app_name;
  std::string summary;  // plain text
  std::string body;     // plain text; escaped here when the server renders markup
  std::string icon;     // icon name or file URI; empty for none
  std::int32_t expire_timeout_ms = -1;  // -1: the server decides
};

// Hands the notification to the server and answers its id. When no service answers (or the bus is
// missing) the error text says so: a notification nobody showed is never reported as shown.
// Blocks for at most a few seconds; call it where that is acceptable.
Result<std::uint32_t> show_notification(const Notification& n);

// The body as literal text for servers that read it as markup (&, <, >, ' and ").
std::string escape_notification_markup(std::string_view text);

}  // namespace shell
