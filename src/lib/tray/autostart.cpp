/*
 * Turns a launch-at-login facility into the JSON answers of the two companion commands. Both
 * commands end in autostart_status, which reads the current state through the LoginItem callbacks,
 * and to_json writes the result.
 */
#include "quor/tray/autostart.hpp"

#include "quor/tray/notify.hpp"
#include "shell/autostart.hpp"

namespace quor::tray {

Json to_json(const AutostartStatus& status) {
  Json out = Json::object();
  out["supported"] = status.supported;
  out["enabled"] = status.enabled ? Json(*status.enabled) : Json(nullptr);
  out["error"] = status.error ? Json(*status.error) : Json(nullptr);
  return out;
}

LoginItem login_item(const shell::Autostart& autostart) {
  return LoginItem{
      [&autostart] { return autostart.is_enabled(); },
      [&autostart] { return autostart.enable(); },
      [&autostart] { return autostart.disable(); },
  };
}

AutostartStatus autostart_status(const LoginItem& item) {
  AutostartStatus status;
  auto enabled = item.is_enabled();
  if (enabled) {
    status.enabled = enabled.value();
  } else {
    status.error = short_error_text(enabled.error());
  }
  return status;
}

Json companion_autostart_state(const LoginItem& item) { return to_json(autostart_status(item)); }

Json companion_autostart_set(const LoginItem& item, bool enabled) {
  // The result is kept, not returned at once, because the answer must carry the state read
  // afterwards. If enabling fails and the read gives false, the answer has enabled false plus the
  // error text.
  shell::Status changed = enabled ? item.enable() : item.disable();
  AutostartStatus status = autostart_status(item);
  // The read-back's own failure wins: it is the one that leaves `enabled` unknown.
  if (!status.error && !changed) status.error = short_error_text(changed.error());
  return to_json(status);
}

}  // namespace quor::tray
