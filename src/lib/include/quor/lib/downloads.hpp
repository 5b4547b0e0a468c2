#pragma once
// The folder the window's downloads are saved in: the user's XDG download folder.

#include <filesystem>
#include <optional>
#include <string>

#include "shell/result.hpp"

namespace quor::lib {

// The XDG download folder when one is configured, else "Downloads" in the home folder; none without either.
std::optional<std::filesystem::path> choose_downloads_folder(const std::optional<std::string>& xdg_download_dir,
                                                             const std::optional<std::string>& home);

// The chosen folder for this user, created (mode 0700) when it does not exist yet.
shell::Result<std::filesystem::path> downloads_folder();

}  // namespace quor::lib
