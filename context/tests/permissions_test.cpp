/*
 * Follows permissions through three stages: the plugin manifests, which name what may be allowed
 * or denied; the resolver, which turns a capability's grants into command keys; and the finished
 * tables for the default capability. The manifest tests pin counts and naming, the table tests pin
 * the exact keys and scopes, and the last test feeds small capabilities of its own to the
 * resolver. Widening or narrowing what the page may call shows up here as a changed key set.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quor/context/permissions.hpp"

using namespace quor::context;

namespace {

// Builds keys in the form the tables use: plugin "app" and command "version" give
// "plugin:app|version".
std::vector<std::string> keys(const std::string& plugin, const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back("plugin:" + plugin + "|" + c);
  return out;
}

// The full list is written out by hand and not derived from the manifests, so that a manifest
// change cannot quietly alter what is expected. Names appear without the "core:" prefix that the
// manifests carry.
std::set<std::string> expected_keys() {
  std::set<std::string> all;
  auto add = [&](const std::string& plugin, const std::vector<std::string>& commands) {
    for (auto& k : keys(plugin, commands)) all.insert(k);
  };
  add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
              "shell_version", "version"});
  add("dialog", {"open", "save"});
  add("event", {"emit", "emit_to", "listen", "unlisten"});
  add("http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"});
  add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  add("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
               "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
               "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
               "set_text", "text"});
  add("notification", {"is_permission_granted"});
  add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  add("process", {"restart"});
  add("resources", {"close"});
  add("secret-store", {"delete", "read", "write"});
  add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
               "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
               "set_visible"});
  add("updater", {"check", "download", "download_and_install", "install"});
  add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  add("window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                 "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                 "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                 "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                 "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                 "title"});
  return all;
}

}  // namespace

TEST(PermissionManifests, SeventeenPluginsWithTheirAllowAndDenyPairs) {
  // Counts only the allow permissions of each plugin. They add up to 201, and with one deny for
  // each the total checked at the end is 402.
  const std::map<std::string, std::size_t> allow_counts = {
      {"autostart", 3},  {"core", 0},      {"core:app", 15},      {"core:event", 4},   {"core:image", 5},
      {"core:menu", 22}, {"core:path", 8}, {"core:resources", 1}, {"core:tray", 12},   {"core:webview", 18},
      {"core:window", 78}, {"dialog", 5},  {"http", 5},           {"notification", 16}, {"process", 2},
      {"secret-store", 3}, {"updater", 4}};
  const auto& manifests = plugin_permission_manifests();
  ASSERT_EQ(manifests.size(), 17u);
  std::size_t total = 0;
  for (const auto& [name, m] : manifests) {
    // Stops on an unknown plugin, whose count the at call further down could not find.
    ASSERT_TRUE(allow_counts.count(name)) << name;
    EXPECT_EQ(m.plugin, name);
    EXPECT_EQ(m.default_set.identifier, "default");
    EXPECT_EQ(m.default_set.description, "");
    std::size_t allows = 0;
    for (const auto& [id, e] : m.permissions) {
      EXPECT_EQ(e.identifier, id);
      total += 1;
      const bool allow = id.rfind("allow-", 0) == 0;
      allows += allow ? 1 : 0;
      // Each permission governs exactly one command, allowing it or denying it; its twin does the opposite.
      EXPECT_EQ(e.commands_allowed.size() + e.commands_denied.size(), 1u) << name << " " << id;
      // Swaps the prefix: "allow-" has 6 characters and "deny-" has 5, so "allow-exit" and
      // "deny-exit" lead to each other.
      const std::string twin = allow ? "deny-" + id.substr(6) : "allow-" + id.substr(5);
      ASSERT_TRUE(m.permissions.count(twin)) << name << " " << id;
      // One direction is enough, since the loop also visits the twin and there compares the other
      // pair of lists.
      EXPECT_EQ(m.permissions.at(twin).commands_allowed, e.commands_denied);
    }
    EXPECT_EQ(allows, allow_counts.at(name)) << name;
    for (const auto& member : m.default_set.permissions) {
      // A member with a colon, such as "core:path:default", points into another plugin's manifest,
      // so only plain names are looked up in this one.
      if (member.find(':') == std::string::npos) {
        EXPECT_TRUE(m.permissions.count(member)) << name << " " << member;
      }
    }
  }
  EXPECT_EQ(total, 402u);
}

TEST(PermissionManifests, ExactEntriesAndTheDialogException) {
  const auto& m = plugin_permission_manifests();
  const auto& fetch_send = m.at("http").permissions.at("allow-fetch-send");
  // Identifiers use hyphens and commands use underscores: "allow-fetch-send" governs "fetch_send".
  EXPECT_EQ(fetch_send.commands_allowed, std::vector<std::string>{"fetch_send"});
  EXPECT_TRUE(fetch_send.commands_denied.empty());
  EXPECT_EQ(m.at("core:window").permissions.at("deny-internal-toggle-maximize").commands_denied,
            std::vector<std::string>{"internal_toggle_maximize"});
  EXPECT_EQ(m.at("core:app").permissions.at("allow-shell-version").commands_allowed,
            std::vector<std::string>{"shell_version"});
  // Here the identifier does not give the command name: all three govern the one command
  // "message", so denying "ask" denies it for the others too.
  for (const char* p : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(m.at("dialog").permissions.at(p).commands_allowed, std::vector<std::string>{"message"}) << p;
  }
  EXPECT_EQ(m.at("dialog").permissions.at("deny-ask").commands_denied, std::vector<std::string>{"message"});
  EXPECT_EQ(m.at("core").default_set.permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  // "core" has no commands of its own; it only gathers the default sets of its nine parts.
  EXPECT_TRUE(m.at("core").permissions.empty());
  EXPECT_EQ(m.at("process").default_set.permissions, (std::vector<std::string>{"allow-exit", "allow-restart"}));
  EXPECT_EQ(m.at("core:window").default_set.permissions.size(), 28u);
  EXPECT_EQ(m.at("core:app").default_set.permissions.size(), 8u);
  EXPECT_EQ(m.at("http").default_set.permissions,
            (std::vector<std::string>{"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
                                      "allow-fetch-cancel-body"}));
}

TEST(PermissionTables, TheDefaultCapabilityGrantsExactlyThe108Keys) {
  const shell::PermissionTables t = permission_tables();
  std::set<std::string> got;
  for (const auto& [key, entries] : t.allowed) {
    got.insert(key);
    // Exactly one entry for each key also makes the entries[0] checks below cover everything
    // granted.
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(entries[0].local) << key;
    EXPECT_EQ(entries[0].capability, "default") << key;
    // The http commands must carry a scope, and no other command may have one.
    EXPECT_EQ(entries[0].scope.has_value(), key.rfind("plugin:http|", 0) == 0) << key;
  }
  // Comparing whole sets reports a key too many as well as one too few.
  EXPECT_EQ(got, expected_keys());
  EXPECT_EQ(got.size(), 108u);
  // Near misses that must stay out. "message" and "exit" are reachable through the default sets of
  // their plugins, so this capability must not take those sets whole, and
  // "plugin:core:window|title" shows that a key with the "core:" prefix is not used.
  for (const char* refused : {"plugin:dialog|message", "plugin:window|close", "plugin:window|set_size",
                              "plugin:process|exit", "plugin:autostart|enable", "plugin:core:window|title",
                              "plugin:notification|notify"}) {
    EXPECT_FALSE(t.allowed.count(refused)) << refused;
  }
}

TEST(PermissionTables, HttpCommandsCarryTheVendorApiScopeNumberedOneToFive) {
  const shell::PermissionTables t = permission_tables();
  // The order is that of the http default set, not alphabetical, and scope numbers follow it:
  // "fetch" has 1 and "fetch_cancel_body" has 5.
  const std::vector<std::string> order = {"plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_send",
                                          "plugin:http|fetch_read_body", "plugin:http|fetch_cancel_body"};
  ASSERT_EQ(t.scopes.size(), 5u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(t.allowed.at(order[i]).at(0).scope, static_cast<int>(i + 1)) << order[i];
    const shell::CommandScope& s = t.scopes.at(static_cast<int>(i + 1));
    ASSERT_EQ(s.allow.size(), 1u);
    // Compares the serialised text, so the scope must hold this one url and no further member.
    EXPECT_EQ(s.allow[0].dump(), R"({"url":"https://api.plenara.dev/*"})");
    EXPECT_TRUE(s.deny.empty());
  }
}

TEST(PermissionTables, ResolutionRules) {
  // A copy, because the last part of this test changes it. The lambda refers to the copy, so later
  // calls see the change.
  PermissionManifests m = plugin_permission_manifests();
  auto resolve = [&](std::vector<CapabilityGrant> grants) {
    Capability c{"test", {"main"}, true, std::move(grants)};
    return resolve_permissions(m, {c});
  };
  // A deny wins over an allow of the same command, whatever the order.
  auto denied = resolve({{"process:deny-exit", std::nullopt}, {"process:default", std::nullopt}});
  ASSERT_TRUE(denied);
  // A denied command has no key in the table at all, while "restart" from the same set is kept.
  EXPECT_EQ(denied.value().allowed.count("plugin:process|exit"), 0u);
  EXPECT_EQ(denied.value().allowed.count("plugin:process|restart"), 1u);
  // Three permissions allow "message": one grant, one entry.
  auto dialog = resolve({{"dialog:default", std::nullopt}});
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog.value().allowed.at("plugin:dialog|message").size(), 1u);

  // Three ways to be wrong: an unknown plugin, an unknown permission of a known plugin, and a name
  // without a plugin. The message must quote the name so that the faulty grant can be found.
  for (const char* bad : {"nosuch:default", "dialog:allow-nothing", "default"}) {
    auto r = resolve({{bad, std::nullopt}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "invalid_permission");
    EXPECT_NE(r.error().message.find(bad), std::string::npos) << r.error().message;
  }
  // A default set that reaches itself is refused instead of recursing for ever.
  m.at("core:app").default_set.permissions.push_back("core:default");
  auto loop = resolve({{"core:default", std::nullopt}});
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message.find("includes itself"), std::string::npos);
}
