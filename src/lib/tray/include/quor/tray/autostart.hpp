#pragma once
// Launch at login: the status answer and the two commands over the launch-at-login facility.

#include <functional>
#include <optional>
#include <string>

#include "quor/command_error.hpp"
#include "shell/result.hpp"

namespace shell {
class Autostart;
}

namespace quor::tray {

struct AutostartStatus {
  bool supported = true;
  std::optional<bool> enabled;  // none: the state could not be read
  std::optional<std::string> error;
};

// {"supported","enabled","error"} in this order, nulls written.
Json to_json(const AutostartStatus& status);

// What the commands need of the facility; tests give their own.
struct LoginItem {
  std::function<shell::Result<bool>()> is_enabled;
  std::function<shell::Status()> enable;
  std::function<shell::Status()> disable;
};

// The XDG entry as a LoginItem; `autostart` must outlive the result.
LoginItem login_item(const shell::Autostart& autostart);

AutostartStatus autostart_status(const LoginItem& item);

Json companion_autostart_state(const LoginItem& item);
// Changes the setting, then reads it back; a failed change shows in `error` unless the read failed too.
Json companion_autostart_set(const LoginItem& item, bool enabled);

}  // namespace quor::tray
