/*
 * Turns a table of plug-in commands and a list of grants into the shell's lookup tables.
 * build_manifests expands the command table into named allow and deny permissions,
 * default_capability lists what the main window is granted, and resolve_permissions follows each
 * grant through resolve_reference down to command keys, attaches scopes and finally removes what
 * was denied. The manifests and the capability are built once, on first use, and shared by
 * reference; the resolved tables are computed anew on each call of permission_tables.
 */
#include "quor/context/permissions.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "quor/context/app_context.hpp"
#include "quor/context/deployment.hpp"

namespace quor::context {

namespace {

// One plug-in's commands. Every command C gets "allow-C" and "deny-C" (hyphens for underscores); an alias
// names a permission that governs another command ("ask" -> "message").
struct PluginCommands {
  std::string_view plugin;
  std::vector<std::string_view> commands;
  std::vector<std::pair<std::string_view, std::string_view>> aliases;  // permission suffix, command
  std::vector<std::string_view> defaults;  // permission suffixes (hyphens) or commands (underscores)
};

// Gives "is-enabled" for "is_enabled" and leaves existing hyphens alone, which is why the defaults
// may be written in either spelling.
std::string hyphenate(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// A command has to be in the second field to have permissions at all; listing it in the last field
// as well puts it in the plug-in's default set. A default that matches no command or alias is not
// noticed while the manifests are built: it surfaces as an unknown permission once that set is
// resolved, and for a set the application grants that ends in the abort of permission_tables.
const std::vector<PluginCommands>& plugin_commands() {
  static const std::vector<PluginCommands> kPlugins = {
      {"autostart", {"enable", "disable", "is_enabled"}, {}, {"enable", "disable", "is_enabled"}},
      {"core:app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows", "app_show", "app_hide", "fetch_data_store_identifiers", "remove_data_store",
        "default_window_icon", "set_app_theme", "set_dock_visibility"},
       {},
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}, {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image",
       {"new", "from_bytes", "from_path", "rgba", "size"},
       {},
       {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
       {},
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"core:resources", {"close"}, {}, {"close"}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
       {},
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview",
        "create_webview_window", "webview_close", "set_webview_size", "set_webview_position", "set_webview_focus",
        "set_webview_zoom", "webview_hide", "webview_show", "print", "reparent", "clear_all_browsing_data",
        "set_webview_background_color", "set_webview_auto_resize"},
       {},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window",
       {// the queries and the maximise toggle
        "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize",
        // the commands that change a window
        "create", "center", "request_user_attention", "set_resizable", "set_maximizable", "set_minimizable",
        "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "show", "hide", "close",
        "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top", "set_always_on_bottom",
        "set_visible_on_all_workspaces", "set_content_protected", "set_size", "set_min_size", "set_max_size",
        "set_size_constraints", "set_position", "set_fullscreen", "set_simple_fullscreen", "set_focus",
        "set_focusable", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
        "set_cursor_position", "set_ignore_cursor_events", "start_dragging", "start_resize_dragging",
        "set_progress_bar", "set_badge_count", "set_overlay_icon", "set_badge_label", "set_icon",
        "set_title_bar_style", "set_theme", "toggle_maximize", "set_background_color", "set_enabled"},
       {},
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      // ask and confirm are message dialogs with other buttons: the same command.
      {"dialog",
       {"message", "open", "save"},
       {{"ask", "message"}, {"confirm", "message"}},
       {"ask", "confirm", "message", "save", "open"}},
      {"http",
       {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"},
       {},
       {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}},
      {"notification",
       {"notify", "request_permission", "is_permission_granted", "register_action_types", "register_listener",
        "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
        "list_channels", "delete_channel", "create_channel", "permission_state"},
       {},
       {"notify", "request_permission", "is_permission_granted", "register_action_types", "register_listener",
        "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
        "list_channels", "delete_channel", "create_channel", "permission_state"}},
      {"process", {"exit", "restart"}, {}, {"exit", "restart"}},
      // The keyring, reached through the shell (the page keeps remembered keys there, never in its storage).
      {"secret-store", {"read", "write", "delete"}, {}, {"read", "write", "delete"}},
      {"updater",
       {"check", "download", "install", "download_and_install"},
       {},
       {"check", "download", "install", "download_and_install"}},
  };
  return kPlugins;
}

PermissionManifests build_manifests() {
  PermissionManifests out;
  for (const auto& plugin : plugin_commands()) {
    PluginPermissionManifest m;
    m.plugin = plugin.plugin;
    m.default_set.identifier = "default";
    // The suffix names the permission, while the command is stored with its underscores as the key
    // needs it. add("ask", "message") makes "allow-ask" and "deny-ask", both about "message";
    // add("is_enabled", "is_enabled") makes "allow-is-enabled" for "is_enabled". An alias spelled
    // like a command would overwrite that command's pair.
    auto add = [&](std::string_view suffix, std::string_view command) {
      std::string allow = "allow-" + hyphenate(suffix);
      std::string deny = "deny-" + hyphenate(suffix);
      m.permissions[allow] = PermissionEntry{allow, {std::string(command)}, {}};
      m.permissions[deny] = PermissionEntry{deny, {}, {std::string(command)}};
    };
    for (std::string_view c : plugin.commands) add(c, c);
    for (const auto& [suffix, command] : plugin.aliases) add(suffix, command);
    for (std::string_view d : plugin.defaults) m.default_set.permissions.push_back("allow-" + hyphenate(d));
    // The map entry builds its key before its value, so the name is copied before m is moved from.
    out.emplace(m.plugin, std::move(m));
  }
  // "core" has no commands of its own; its default set only refers to the default sets of the nine
  // "core:" plug-ins. A further "core:" plug-in has to be named here too, or "core:default" does
  // not include it.
  PluginPermissionManifest core;
  core.plugin = "core";
  core.default_set.identifier = "default";
  core.default_set.permissions = {"core:path:default",  "core:event:default",     "core:window:default",
                                  "core:webview:default", "core:app:default",     "core:image:default",
                                  "core:resources:default", "core:menu:default", "core:tray:default"};
  out.emplace(core.plugin, std::move(core));
  return out;
}

// Collects the commands one grant leads to, with repeats still in; resolve_permissions drops
// those.
struct Resolved {
  std::vector<std::string> allowed;  // command keys in resolution order
  std::vector<std::string> denied;
};

// Splits "core:window:default" into ("core:window", "default").
std::pair<std::string, std::string> split_reference(std::string_view ref) {
  // Splits at the last colon because plug-in names can contain one themselves. A reference without
  // a colon yields an empty plug-in name, which resolve_permissions turns into an error.
  std::size_t colon = ref.rfind(':');
  if (colon == std::string_view::npos) return {std::string(), std::string(ref)};
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

// Follows one reference depth first and appends the command keys to `out`. A default set is
// expanded member by member through recursion; any other identifier must be a permission of the
// manifest and ends the descent. The first error is handed straight up, leaving `out` and `active`
// half filled, so the caller has to discard both then.
std::optional<CommandError> resolve_reference(const PermissionManifests& manifests, const std::string& plugin,
                                              const std::string& id, std::set<std::string>& active,
                                              Resolved& out) {
  auto m = manifests.find(plugin);
  if (m == manifests.end()) {
    return command_error("invalid_permission", "unknown plug-in " + plugin + " in permission " + plugin + ":" + id);
  }
  const std::string qualified = plugin + ":" + id;
  if (id == m->second.default_set.identifier) {
    // `active` holds the sets on the path from the grant down to here, so finding this one already
    // in it means a cycle that would recurse without end.
    if (!active.insert(qualified).second) {
      return command_error("invalid_permission", "permission set " + qualified + " includes itself");
    }
    for (const auto& member : m->second.default_set.permissions) {
      // A member without a colon belongs to the plug-in at hand: "allow-listen" inside
      // "core:event" stays with "core:event". "core:path:default" leads to another manifest.
      auto [p, i] = member.find(':') == std::string::npos ? std::pair{plugin, member} : split_reference(member);
      if (auto err = resolve_reference(manifests, p, i, active, out)) return err;
    }
    // Taken out again on the way back, so that two branches may include the same set without being
    // mistaken for a cycle.
    active.erase(qualified);
    return std::nullopt;
  }
  auto e = m->second.permissions.find(id);
  if (e == m->second.permissions.end()) return command_error("invalid_permission", "unknown permission " + qualified);
  for (const auto& c : e->second.commands_allowed) out.allowed.push_back(command_key(plugin, c));
  for (const auto& c : e->second.commands_denied) out.denied.push_back(command_key(plugin, c));
  return std::nullopt;
}

}  // namespace

const PermissionManifests& plugin_permission_manifests() {
  static const PermissionManifests kManifests = build_manifests();
  return kManifests;
}

// The grants are narrower than the plug-ins: "core:default" brings the window queries and the
// maximise toggle but not "set_title", the dialog plug-in is limited to open and save, and the
// process plug-in to restart. A new call from the page needs its permission added here.
const Capability& default_capability() {
  static const Capability kDefault = [] {
    Capability c;
    c.identifier = "default";
    c.windows = {std::string(kMainWindowLabel)};
    c.local = true;
    shell::CommandScope vendor_api;
    // Only "http:default" carries this scope, which limits its URLs to the vendor's API host. Its
    // five commands each receive a copy of it, numbered 1 to 5.
    vendor_api.allow.push_back(shell::Json{{"url", "https://" + std::string(kVendorApiHost) + "/*"}});
    c.grants = {{"core:default", std::nullopt},
                {"dialog:allow-open", std::nullopt},
                {"dialog:allow-save", std::nullopt},
                {"http:default", vendor_api},
                {"notification:allow-is-permission-granted", std::nullopt},
                {"process:allow-restart", std::nullopt},
                {"secret-store:allow-read", std::nullopt},
                {"secret-store:allow-write", std::nullopt},
                {"secret-store:allow-delete", std::nullopt},
                {"updater:default", std::nullopt}};
    return c;
  }();
  return kDefault;
}

std::string command_key(std::string_view plugin, std::string_view command) {
  constexpr std::string_view kCore = "core:";
  // "core:window" and "close" give "plugin:window|close", while "dialog" and "open" give
  // "plugin:dialog|open". A plug-in named plain "window" would therefore share its keys with
  // "core:window".
  if (plugin.substr(0, kCore.size()) == kCore) plugin.remove_prefix(kCore.size());
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

Outcome<shell::PermissionTables> resolve_permissions(const PermissionManifests& manifests,
                                                     const std::vector<Capability>& capabilities) {
  shell::PermissionTables tables;
  // Denials are gathered over all capabilities and applied at the end. One deny thus removes the
  // command for every window, wherever it stands in the list.
  std::set<std::string> denied;
  int next_scope = 1;
  for (const auto& cap : capabilities) {
    // Starts empty for each capability, so two capabilities granting the same command both add an
    // entry, each with its own windows.
    std::set<std::string> granted_here;
    for (const auto& grant : cap.grants) {
      auto [plugin, id] = split_reference(grant.permission);
      if (plugin.empty()) return command_error("invalid_permission", "permission " + grant.permission + " names no plug-in");
      Resolved r;
      std::set<std::string> active;
      if (auto err = resolve_reference(manifests, plugin, id, active, r)) return *err;
      denied.insert(r.denied.begin(), r.denied.end());
      for (const auto& key : r.allowed) {
        // The first grant of a command wins within a capability, scope included. If
        // "http:allow-fetch" without a scope stood before "http:default", fetch would keep an
        // entry without a scope and the later scope would be dropped for it, so the order of the
        // grants matters.
        if (!granted_here.insert(key).second) continue;
        shell::AllowedCommand entry;
        entry.windows = cap.windows;
        entry.local = cap.local;
        entry.capability = cap.identifier;
        if (grant.scope) {
          // The entry stores the number under which the scope is filed in the next line. The
          // counter runs on across capabilities, so no two entries share a number.
          entry.scope = next_scope;
          tables.scopes[next_scope++] = *grant.scope;
        }
        tables.allowed[key].push_back(std::move(entry));
      }
    }
  }
  // A deny wins over every allow of the same command.
  for (const auto& key : denied) {
    auto it = tables.allowed.find(key);
    // Denying a command that was not granted has no effect.
    if (it == tables.allowed.end()) continue;
    for (const auto& entry : it->second) {
      // The scopes go first, while the entries that hold their numbers still exist. The remaining
      // numbers are not closed up: denying fetch_cancel, which has scope 2, leaves 1, 3, 4 and 5.
      if (entry.scope) tables.scopes.erase(*entry.scope);
    }
    tables.allowed.erase(it);
  }
  return tables;
}

shell::PermissionTables permission_tables() {
  // Scopes and entries come out in the order of the grants, so the same constants give the same
  // numbers on every call.
  auto r = resolve_permissions(plugin_permission_manifests(), {default_capability()});
  // The manifests and the capability are constants; the unit tests resolve them on every build.
  if (!r) {
    std::fprintf(stderr, "[quor] permission tables: %s\n", r.error().message.c_str());
    std::abort();
  }
  return std::move(r.value());
}

}  // namespace quor::context
