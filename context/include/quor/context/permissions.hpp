#pragma once
// What the page may call of the shell's plug-ins: the permission manifests of every plug-in the
// application links, the one capability "default" of the window "main", and its resolution into the
// shell's tables of allowed command keys and scopes.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/command_error.hpp"
#include "shell/context.hpp"

namespace quor::context {

struct PermissionEntry {
  std::string identifier;                     // "allow-fetch-send"
  std::vector<std::string> commands_allowed;  // "fetch_send"
  std::vector<std::string> commands_denied;   // "deny-…" permissions name their command here
};

struct PermissionSet {
  std::string identifier;  // "default"
  std::string description;
  // Local identifiers ("allow-open") or qualified ones of another manifest ("core:path:default").
  std::vector<std::string> permissions;
};

struct PluginPermissionManifest {
  std::string plugin;  // "core:window", "dialog", …
  PermissionSet default_set;
  std::map<std::string, PermissionEntry> permissions;  // by identifier
};

using PermissionManifests = std::map<std::string, PluginPermissionManifest>;  // by plug-in name

// The 17 manifests of the linked plug-ins.
const PermissionManifests& plugin_permission_manifests();

struct CapabilityGrant {
  std::string permission;                    // "plugin:identifier": "core:default", "dialog:allow-open"
  std::optional<shell::CommandScope> scope;  // handed to the plug-in with each command of this grant
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // glob patterns of window labels
  bool local = true;
  std::vector<CapabilityGrant> grants;
};

// The application's only capability: "default", for the window "main".
const Capability& default_capability();

// "plugin:" + plug-in name without its "core:" prefix + "|" + command.
std::string command_key(std::string_view plugin, std::string_view command);

// Resolves the capabilities against the manifests. Every command key granted gets one entry per
// capability; each grant with a scope gives each of its commands a scope of its own, numbered from 1.
// Commands denied by a granted permission are left out. An unknown plug-in or permission is an error.
Outcome<shell::PermissionTables> resolve_permissions(const PermissionManifests& manifests,
                                                     const std::vector<Capability>& capabilities);

// The resolved tables of the application.
shell::PermissionTables permission_tables();

}  // namespace quor::context
