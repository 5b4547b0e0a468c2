#pragma once
// The HTTP plug-in's view of an address: the same parsed handle is matched against the scope and handed to
// libcurl, so what was checked is what gets requested.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string_view>

#include "shell/http_scope.hpp"

namespace shell::http_detail {

struct UrlHandleFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

// Parses `url`, absolute or (with `base`) relative to it; nothing unless the result is http or https.
UrlHandle parse_url_handle(std::string_view url, const CURLU* base = nullptr);
std::optional<UrlParts> url_parts(const CURLU* handle);

}  // namespace shell::http_detail
