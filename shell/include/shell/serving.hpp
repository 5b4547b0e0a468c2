#pragma once
// Rules of serving the application's own pages.
#include <string>
#include <vector>

namespace shell {

// The base policy with the page's script hashes and the response's nonce added to script-src only.
std::string page_policy(const std::string& base, const std::vector<std::string>& hashes, const std::string& nonce);

// Content type by extension for the common web types, else sniffed (PNG, woff2), else octet-stream.
std::string asset_content_type(const std::string& path, const std::string& body);

}  // namespace shell
