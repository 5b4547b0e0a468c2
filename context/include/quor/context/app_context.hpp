#pragma once
// The application context compiled into the host: identity, the window "main", the page policy,
// plug-in configuration, the default window icon, the permission tables and the embedded assets.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace quor::context {

inline constexpr std::string_view kProductName = "QuorBench";
inline constexpr std::string_view kIdentifier = "dev.quorbench.ide";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDevUrl = "http://localhost:5173/";

// Package metadata.
struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};
const PackageInfo& package_info();

// Build-time locations used by packaging; nothing reads them at run time.
inline constexpr std::string_view kFrontendDist = "../apps/web/dist";  // relative to context/
inline constexpr std::array<std::string_view, 7> kBundleIcons = {
    "icons/32x32.png", "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png",
    "icons/icon.png",  "icons/icon.icns", "icons/icon.ico"};
inline constexpr std::array<std::string_view, 1> kExternalBinaries = {"binaries/quor"};

inline constexpr int kWindowIconSize = 32;

// The page policy, one line, directives joined with "; " (from context/content-security-policy.txt).
std::string_view content_security_policy();

// The window "main" as the setup hook creates it.
shell::WindowConfig main_window_config();

// The updater's endpoint: the manifest on the vendor update host.
std::string update_endpoint();

// 32 x 32 RGBA, row by row: the brand mark in teal on the page background.
std::vector<std::uint8_t> default_window_icon();

// Builds the whole record; `assets` is taken over unchanged. Cannot fail.
shell::Context generate_app_context(std::shared_ptr<const shell::AssetSource> assets);

}  // namespace quor::context
