/*
 * Assembles the record the shell starts from out of compile-time constants. generate_app_context
 * copies the identity strings, the window settings, the page policy and the updater's
 * configuration into a fresh shell::Context. It also has the permission tables resolved on the
 * way, so an error in the permissions ends the process here instead of reaching the caller as a
 * result.
 */
#include "quor/context/app_context.hpp"

#include <utility>

#include "quor/context/build_values.hpp"
#include "quor/context/deployment.hpp"
#include "quor/context/permissions.hpp"

namespace quor::context {

const PackageInfo& package_info() {
  // Built on the first call and kept until exit, so callers may hold on to the reference.
  static const PackageInfo kInfo{kProductName, build::kVersion, "QuorBench",
                                 "QuorBench — AI-native IDE, powered by Plenara", "quor-bench"};
  return kInfo;
}

std::string_view content_security_policy() { return build::kContentSecurityPolicy; }

shell::WindowConfig main_window_config() {
  shell::WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1440;
  w.height = 900;
  w.min_width = 1200;
  w.min_height = 640;
  w.create = false;  // the setup hook creates it
  w.theme = shell::Theme::Dark;
  w.background = shell::Rgba{0x06, 0x07, 0x09, 0xff};
  w.devtools = std::nullopt;  // the shell's build default
  return w;
}

std::string update_endpoint() { return "https://" + std::string(kVendorUpdateHost) + "/updates/latest.json"; }

shell::Context generate_app_context(std::shared_ptr<const shell::AssetSource> assets) {
  shell::Context ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(build::kVersion);
  ctx.identifier = std::string(kIdentifier);
  ctx.windows = {main_window_config()};
  ctx.content_security_policy = std::string(content_security_policy());
  ctx.dev_url = std::string(kDevUrl);
  ctx.plugin_config["updater"] =
      shell::Json{{"endpoints", shell::Json::array({update_endpoint()})}, {"pubkey", std::string(kUpdatePublicKey)}};
  ctx.icon_rgba = default_window_icon();
  // Has to agree with the pixel buffer above: 32 x 32 pixels of four bytes are 4096 bytes.
  ctx.icon_size = kWindowIconSize;
  ctx.permissions = permission_tables();
  ctx.assets = std::move(assets);
  return ctx;
}

}  // namespace quor::context
