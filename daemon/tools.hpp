#pragma once
// The daemon's tool endpoints that the page's folder browser uses.

#include <optional>
#include <string>
#include <string_view>

#include "http.hpp"

namespace quord {

// GET /tools/list_dir[?path=…]: the subfolders of a folder (the default folder without a path). A
// listing shows the user's folders, so it needs the daemon token like every protected call.
Response list_dir(const Request& req, const std::string& token, const std::string& default_folder);

// The value of one query parameter, percent-decoded ('+' is a blank); nullopt when absent or malformed.
std::optional<std::string> query_param(const std::string& query, std::string_view name);

}  // namespace quord
