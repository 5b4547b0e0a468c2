#include "tools.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace quord {
namespace {

namespace fs = std::filesystem;

bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Response failure(const std::error_code& ec, const std::string& what) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return Response::error(403, "FORBIDDEN", "not allowed to list " + what);
  }
  if (ec == std::errc::not_a_directory) return Response::error(400, "NOT_A_DIRECTORY", what + " is not a folder");
  return Response::error(404, "NOT_FOUND", what + " does not exist");
}

}  // namespace

std::optional<std::string> query_param(const std::string& query, std::string_view name) {
  std::string_view rest(query);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    if (key && *key == name) return decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
  return std::nullopt;
}

Response list_dir(const Request& req, const std::string& token, const std::string& default_folder) {
  if (token.empty()) return Response::error(403, "DAEMON_TOKEN_NOT_CONFIGURED", "the daemon has no token configured");
  const std::string* sent = req.header("x-quor-token");
  if (sent == nullptr || !same_token(*sent, token)) {
    return Response::error(401, "DAEMON_TOKEN_INVALID", "the x-quor-token header does not match");
  }
  std::optional<std::string> asked = query_param(req.query, "path");
  if (req.query.find("path=") != std::string::npos && !asked) {
    return Response::error(400, "INVALID_PATH", "the path parameter is not valid percent-encoding");
  }
  std::error_code ec;
  fs::path base = default_folder.empty() ? fs::current_path(ec) : fs::path(default_folder);
  fs::path target = asked && !asked->empty() ? fs::path(*asked) : base;
  if (target.is_relative()) target = base / target;
  fs::path folder = fs::canonical(target, ec);
  if (ec) return failure(ec, target.string());
  fs::file_status st = fs::status(folder, ec);
  if (ec) return failure(ec, folder.string());
  if (!fs::is_directory(st)) return Response::error(400, "NOT_A_DIRECTORY", folder.string() + " is not a folder");

  std::vector<std::string> dirs;
  fs::directory_iterator it(folder, ec);
  if (ec) return failure(ec, folder.string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(ec, folder.string());
    std::string name = it->path().filename().string();
    // Hidden folders (.git, .quorbench, …) are not offered as projects.
    if (name.empty() || name[0] == '.') continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) dirs.push_back((folder / name).string());
  }
  std::sort(dirs.begin(), dirs.end());
  nlohmann::ordered_json j{{"cwd", folder.string()},
                           {"parent", folder == folder.root_path() ? nlohmann::ordered_json(nullptr)
                                                                    : nlohmann::ordered_json(folder.parent_path().string())},
                           {"dirs", dirs}};
  return Response::json(200, j.dump());
}

}  // namespace quord
