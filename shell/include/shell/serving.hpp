#pragma once
// Rules of serving the application's own pages.
#include <optional>
#include <string>
#include <vector>

#include "shell/context.hpp"

namespace shell {

struct ServedAsset {
  std::string path;                 // the asset finally served (after fallbacks)
  std::optional<std::string> body;  // nothing: not even the start page exists
  std::vector<std::string> log;     // one line per miss
};

// The request path's asset, else path + ".html", else path + "/index.html", else the start page.
ServedAsset resolve_asset(const AssetSource* assets, std::string path);

// The base policy with the page's script hashes and the response's nonce added to script-src only.
std::string page_policy(const std::string& base, const std::vector<std::string>& hashes, const std::string& nonce);

// Whether a navigation to `uri` may load inside a frame of the page: the uri is on an https origin that the
// policy's frame-src names exactly ("https://host" or "https://host:port"); nothing else (no wildcards, no
// schemes alone) opens a frame.
bool policy_admits_frame(const std::string& policy, const std::string& uri);

// Content type by extension for the common web types, else sniffed (PNG, woff2), else octet-stream.
std::string asset_content_type(const std::string& path, const std::string& body);

}  // namespace shell
