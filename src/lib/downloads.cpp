/*
 * Finds the user's download folder and makes sure that it exists. The choice is a separate
 * function of plain values, which downloads_folder feeds from GLib and the environment.
 */
#include "quor/lib/downloads.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "shell/home.hpp"

namespace quor::lib {

std::optional<std::filesystem::path> choose_downloads_folder(const std::optional<std::string>& xdg_download_dir,
                                                             const std::optional<std::string>& home) {
  // Only absolute folders: a relative one would land wherever the process happens to run.
  if (xdg_download_dir && !xdg_download_dir->empty() && xdg_download_dir->front() == '/') return *xdg_download_dir;
  // Reached when the XDG folder is absent, empty or relative; home must be absolute as well.
  if (home && !home->empty() && home->front() == '/') return std::filesystem::path(*home) / "Downloads";
  return std::nullopt;
}

shell::Result<std::filesystem::path> downloads_folder() {
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  auto home = shell::home_from_environment().home;
  auto folder = choose_downloads_folder(xdg != nullptr ? std::optional<std::string>(xdg) : std::nullopt, home);
  if (!folder) return shell::Error{"no download folder: neither an XDG download folder nor a home folder is known"};
  // Creates only the last path component, open to its owner alone; a missing parent is an error.
  // An existing entry is accepted here.
  if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
    return shell::Error{"could not create the folder " + folder->string() + ": " + std::strerror(errno)};
  }
  std::error_code ec;
  // EEXIST is also reported for a plain file, so the type is checked separately; with `ec`, a
  // failed lookup gives false instead of throwing.
  if (!std::filesystem::is_directory(*folder, ec)) return shell::Error{folder->string() + " is not a folder"};
  return *folder;
}

}  // namespace quor::lib
