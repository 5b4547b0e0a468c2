/*
 * Works out the user's base directories and the application's own folders below them, without
 * creating any. The app_ methods append to a base directory, and a failed home lookup is passed up
 * through them unchanged.
 */
#include <cstdlib>

#include "shell/app.hpp"
#include "shell/home.hpp"

namespace shell {
namespace {

// An unset, empty or relative variable is ignored: with XDG_DATA_HOME=data the result is
// .local/share under the home directory. Home is looked up only in that case, so an absolute
// variable works even when home cannot be determined.
Result<std::filesystem::path> xdg_dir(const PathResolver& p, const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && v[0] == '/') return std::filesystem::path(v);
  auto home = p.home_dir();
  if (!home) return Error{home.error()};
  return home.value() / fallback;
}

}  // namespace

Result<std::filesystem::path> PathResolver::home_dir() const {
  auto found = home_from_environment();
  if (!found.home) return Error{"the home directory could not be determined: " + found.error};
  // Same rule as the stores: a relative HOME is reported, never swapped for another folder.
  if (found.home->front() != '/') return Error{"HOME is not an absolute path: " + *found.home};
  return std::filesystem::path(*found.home);
}

Result<std::filesystem::path> PathResolver::data_dir() const { return xdg_dir(*this, "XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path> PathResolver::config_dir() const { return xdg_dir(*this, "XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> PathResolver::cache_dir() const { return xdg_dir(*this, "XDG_CACHE_HOME", ".cache"); }

Result<std::filesystem::path> PathResolver::app_data_dir() const {
  auto d = data_dir();
  if (!d) return d;
  return d.value() / identifier_;
}

Result<std::filesystem::path> PathResolver::app_log_dir() const {
  auto d = app_data_dir();
  if (!d) return d;
  return d.value() / "logs";
}

Result<std::filesystem::path> PathResolver::app_cache_dir() const {
  auto d = cache_dir();
  if (!d) return d;
  return d.value() / identifier_;
}

}  // namespace shell
