#pragma once
// What an application hands the shell when it is built: identity, windows, page policy, plug-in
// configuration, permission tables and the embedded assets. The shell reads it; it never changes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::ordered_json;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class Theme { System, Light, Dark };

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "shell";
  int width = 800, height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool create = true;  // false: the application creates it from its setup hook
  Theme theme = Theme::System;
  std::optional<Rgba> background;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, visible = true, decorations = true;
  bool fullscreen = false, maximized = false;
  std::optional<bool> devtools;  // not given: the build's default (on only in development builds)
  bool background_throttling = true;
};

// The embedded page files. Paths are absolute ("/index.html").
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual std::optional<std::string> lookup(std::string_view path) const = 0;
  // Hashes ("'sha256-…'") to allow the page's inline scripts: the shell's own, then the page's.
  virtual std::vector<std::string> page_script_hashes(std::string_view path) const = 0;
};

struct AllowedCommand {
  std::vector<std::string> windows;  // glob patterns of window labels
  bool local = true;                 // only the application's own pages
  std::string capability;
  std::optional<int> scope;          // key into PermissionTables::scopes
};

struct CommandScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct PermissionTables {
  std::map<std::string, std::vector<AllowedCommand>> allowed;  // "plugin:NAME|CMD"
  std::map<int, CommandScope> scopes;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string dev_url;                      // used only by development builds
  std::map<std::string, Json> plugin_config;
  std::vector<std::uint8_t> icon_rgba;      // square, 8-bit RGBA
  int icon_size = 0;
  PermissionTables permissions;
  std::shared_ptr<const AssetSource> assets;
};

}  // namespace shell
