#pragma once
// The one door from the page into the host: the 30 commands by name, their arguments, where each runs.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quor/command_error.hpp"
#include "shell/invoke.hpp"

namespace quor::lib {

enum class Command {
  relaunch_app,
  daemon_bootstrap,
  notify_companion,
  harness_create_run,
  harness_get_events,
  harness_cancel_run,
  harness_resolve_approval,
  session_store_info,
  session_store_list,
  session_store_read,
  session_store_index,
  session_store_write,
  session_store_delete,
  session_store_search,
  companion_store_read,
  companion_store_write,
  companion_store_clear,
  companion_autostart_state,
  companion_autostart_set,
  companion_notification_permission,
  companion_notification_request_permission,
  host_package_family,
  fetch_update_manifest,
  fetch_update_package,
  plan_local_package_install,
  install_local_package,
  launch_downloaded_installer,
  installed_update_state,
  apply_appimage_update,
  appimage_update_progress,
};

inline constexpr int kCommandCount = 30;

enum class Mode { Sync, Async };

struct CommandInfo {
  Command id;
  const char* name;
  Mode mode;
};

const CommandInfo& command_info(Command c);

// Exact byte-for-byte match, grouped by length; nothing is allocated for an unknown name.
std::optional<Command> match_command(std::string_view name);

// Argument decoding: the value, or the text the call is rejected with.
using ArgResult = std::variant<Json, std::string>;
ArgResult arg_text(const shell::Invocation& inv, std::string_view command, std::string_view key);
ArgResult arg_bool(const shell::Invocation& inv, std::string_view command, std::string_view key);
ArgResult arg_object(const shell::Invocation& inv, std::string_view command, std::string_view key);
ArgResult arg_value(const shell::Invocation& inv, std::string_view command, std::string_view key);

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// The shell's command handler: true when the name is one of the 30 commands (the reply is then sent or will be).
bool invoke_handler(shell::Invocation& inv);

}  // namespace quor::lib
