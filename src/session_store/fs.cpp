#include "quor/session_store/fs.hpp"

#include <cstdio>
#include <cstring>

#include "quor/text.hpp"

namespace quor::session_store {


std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

static std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = p.substr(0, slash);
  parent = strip_trailing_slashes(parent);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::string file_name(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  if (p == "/") return {};
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "..") return {};
  return std::string(name);
}



}  // namespace quor::session_store
