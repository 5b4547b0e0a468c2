/*
 * Routes a page call to the host's own commands. invoke_handler finds the command by name, refuses
 * windows other than the main one, and then runs the command in place or spawns it on the app's
 * runtime, as its table row says. The names live in one table indexed by the enum value, and a
 * second table groups the commands by name length for the search. The arg_ functions read one
 * argument each and give either the value or a finished error text.
 */
#include "quor/lib/dispatcher.hpp"

#include <cstring>

#include "commands.hpp"
#include "quor/json_parse.hpp"

namespace quor::lib {
namespace {

// Row order must follow the enum's values, since command_info and match_command index this table
// by them without checking.
constexpr CommandInfo kTable[kCommandCount] = {
    {Command::relaunch_app, "relaunch_app", Mode::Sync},
    {Command::daemon_bootstrap, "daemon_bootstrap", Mode::Async},
    {Command::notify_companion, "notify_companion", Mode::Sync},
    {Command::harness_create_run, "harness_create_run", Mode::Sync},
    {Command::harness_get_events, "harness_get_events", Mode::Sync},
    {Command::harness_cancel_run, "harness_cancel_run", Mode::Sync},
    {Command::harness_resolve_approval, "harness_resolve_approval", Mode::Sync},
    {Command::session_store_info, "session_store_info", Mode::Async},
    {Command::session_store_list, "session_store_list", Mode::Async},
    {Command::session_store_read, "session_store_read", Mode::Async},
    {Command::session_store_index, "session_store_index", Mode::Async},
    {Command::session_store_write, "session_store_write", Mode::Async},
    {Command::session_store_delete, "session_store_delete", Mode::Async},
    {Command::session_store_search, "session_store_search", Mode::Async},
    {Command::companion_store_read, "companion_store_read", Mode::Async},
    {Command::companion_store_write, "companion_store_write", Mode::Async},
    {Command::companion_store_clear, "companion_store_clear", Mode::Async},
    {Command::companion_autostart_state, "companion_autostart_state", Mode::Sync},
    {Command::companion_autostart_set, "companion_autostart_set", Mode::Sync},
    {Command::companion_notification_permission, "companion_notification_permission", Mode::Sync},
    {Command::companion_notification_request_permission, "companion_notification_request_permission", Mode::Sync},
    {Command::host_package_family, "host_package_family", Mode::Sync},
    {Command::fetch_update_manifest, "fetch_update_manifest", Mode::Async},
    {Command::fetch_update_package, "fetch_update_package", Mode::Async},
    {Command::plan_local_package_install, "plan_local_package_install", Mode::Sync},
    {Command::install_local_package, "install_local_package", Mode::Async},
    {Command::launch_downloaded_installer, "launch_downloaded_installer", Mode::Sync},
    {Command::installed_update_state, "installed_update_state", Mode::Async},
    {Command::apply_appimage_update, "apply_appimage_update", Mode::Async},
    {Command::appimage_update_progress, "appimage_update_progress", Mode::Sync},
};

// Candidates by name length (12 to 41); empty groups carry no command.
struct Group {
  // Room for the largest group, the six names of 18 characters.
  Command members[6];
  // Unfilled slots are zero and would read as the command with value 0, so a search must stop at
  // this count.
  int count;
};

// Lengths of the shortest and longest command names; a name outside this range needs them changed
// and kGroups extended.
constexpr int kMinLen = 12;
constexpr int kMaxLen = 41;

// The index is the name length minus kMinLen, so a 16-character name is sought in entry 4. A new
// command needs a place here as well as a row in kTable, or match_command never finds it.
constexpr Group kGroups[kMaxLen - kMinLen + 1] = {
    /*12*/ {{Command::relaunch_app}, 1},
    /*13*/ {{}, 0},
    /*14*/ {{}, 0},
    /*15*/ {{}, 0},
    /*16*/ {{Command::daemon_bootstrap, Command::notify_companion}, 2},
    /*17*/ {{}, 0},
    /*18*/
    {{Command::harness_create_run, Command::harness_get_events, Command::harness_cancel_run,
      Command::session_store_info, Command::session_store_list, Command::session_store_read},
     6},
    /*19*/ {{Command::session_store_index, Command::session_store_write, Command::host_package_family}, 3},
    /*20*/
    {{Command::companion_store_read, Command::session_store_delete, Command::session_store_search,
      Command::fetch_update_package},
     4},
    /*21*/
    {{Command::companion_store_write, Command::companion_store_clear, Command::fetch_update_manifest,
      Command::install_local_package, Command::apply_appimage_update},
     5},
    /*22*/ {{Command::installed_update_state}, 1},
    /*23*/ {{Command::companion_autostart_set}, 1},
    /*24*/ {{Command::harness_resolve_approval, Command::appimage_update_progress}, 2},
    /*25*/ {{Command::companion_autostart_state}, 1},
    /*26*/ {{Command::plan_local_package_install}, 1},
    /*27*/ {{Command::launch_downloaded_installer}, 1},
    /*28*/ {{}, 0},
    /*29*/ {{}, 0},
    /*30*/ {{}, 0},
    /*31*/ {{}, 0},
    /*32*/ {{}, 0},
    /*33*/ {{Command::companion_notification_permission}, 1},
    /*34*/ {{}, 0},
    /*35*/ {{}, 0},
    /*36*/ {{}, 0},
    /*37*/ {{}, 0},
    /*38*/ {{}, 0},
    /*39*/ {{}, 0},
    /*40*/ {{}, 0},
    /*41*/ {{Command::companion_notification_request_permission}, 1},
};

// Fetches one argument without judging its type. A bytes payload has no named members, so it gets
// its own message before args() is read.
ArgResult lookup(const shell::Invocation& inv, std::string_view command, std::string_view key) {
  if (inv.is_bytes()) {
    return invalid_args(key, command,
                        "command " + std::string(command) + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  }
  const Json& args = inv.args();
  auto missing = [&] {
    return invalid_args(key, command,
                        "command " + std::string(command) + " missing required key " + std::string(key));
  };
  // Arguments that are not an object hold no keys, so they are reported like an absent key.
  if (!args.is_object()) return missing();
  auto it = args.find(std::string(key));
  if (it == args.end()) return missing();
  return *it;
}

// Adds a type check to lookup. A boolean true where text is wanted ends in "invalid type: boolean
// `true`, expected a string", after the prefix from invalid_args.
ArgResult typed(const shell::Invocation& inv, std::string_view command, std::string_view key, Json::value_t type,
                const char* expected) {
  ArgResult r = lookup(inv, command, key);
  // Index 1 is the error text; it passes on unchanged.
  if (r.index() == 1) return r;
  const Json& v = std::get<0>(r);
  // The JSON library keeps parsed non-negative integers as a separate unsigned type, so a request
  // for an integer must accept both.
  bool ok = v.type() == type || (type == Json::value_t::number_integer && v.is_number_unsigned());
  if (!ok) return invalid_args(key, command, "invalid type: " + json_type_phrase(v) + ", expected " + expected);
  return r;
}

}  // namespace

const CommandInfo& command_info(Command c) { return kTable[static_cast<int>(c)]; }

std::optional<Command> match_command(std::string_view name) {
  // This check must come first: a shorter name would make the index below wrap around, and a
  // longer one would pass the end of kGroups.
  if (name.size() < static_cast<std::size_t>(kMinLen) || name.size() > static_cast<std::size_t>(kMaxLen)) {
    return std::nullopt;
  }
  const Group& g = kGroups[name.size() - kMinLen];
  for (int i = 0; i < g.count; ++i) {
    const char* candidate = kTable[static_cast<int>(g.members[i])].name;
    // Comparing name.size() bytes is enough because the group's candidates all have that length. A
    // command listed under the wrong length could match on a prefix or be read past its end.
    if (std::memcmp(candidate, name.data(), name.size()) == 0) return g.members[i];
  }
  return std::nullopt;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += detail;
  return out;
}

ArgResult arg_text(const shell::Invocation& inv, std::string_view command, std::string_view key) {
  return typed(inv, command, key, Json::value_t::string, "a string");
}
ArgResult arg_bool(const shell::Invocation& inv, std::string_view command, std::string_view key) {
  return typed(inv, command, key, Json::value_t::boolean, "a boolean");
}
ArgResult arg_object(const shell::Invocation& inv, std::string_view command, std::string_view key) {
  return typed(inv, command, key, Json::value_t::object, "a map");
}
// Accepts a value of any type; an explicit null counts as present, while an absent key is still an
// error.
ArgResult arg_value(const shell::Invocation& inv, std::string_view command, std::string_view key) {
  return lookup(inv, command, key);
}

// Returns false only when the name is not an own command, leaving the call unanswered for the
// caller to deal with. A refused window counts as handled and returns true.
bool invoke_handler(shell::Invocation& inv) {
  std::optional<Command> cmd = match_command(inv.command);
  if (!cmd) return false;
  // Own commands are answered only for the application's main window.
  if (inv.window_label != "main") {
    inv.reply.reject(Json("Command " + inv.command + " not allowed for window " + inv.window_label));
    return true;
  }
  const CommandInfo& info = command_info(*cmd);
  if (info.mode == Mode::Sync) {
    // Runs on the calling thread, so the handler finishes before this function returns.
    run_sync_command(*cmd, inv);
  } else {
    // Read before the capture below moves the invocation away.
    shell::App* app = inv.app;
    // The task owns the invocation, reply included, because it may outlive this call; the caller
    // must not use `inv` afterwards. `mutable` lets the lambda move its captured copy on into the
    // command.
    app->runtime().spawn([c = *cmd, moved = std::move(inv)]() mutable { run_async_command(c, std::move(moved)); });
  }
  return true;
}

}  // namespace quor::lib
