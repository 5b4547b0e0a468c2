#pragma once
// Where the webview's downloads land. The application names the folder; the shell picks a free file name in
// it and never replaces a file that is already there.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell {

struct DownloadPolicy {
  // The folder for one download, asked on the GUI thread when it starts; an error cancels the download.
  std::function<Result<std::filesystem::path>()> folder;
  // A new-window request the page makes without a user gesture (window.open after an awaited request) is
  // saved as a download instead of being dropped. With a gesture such a request still opens in the browser.
  bool scripted_windows_download = false;
};

// The suggested name reduced to a plain file name: its last path segment, without control characters and
// leading dots; "download" when nothing usable is left. Long names are cut, keeping the extension.
std::string safe_download_name(std::string_view suggested);

// Reserves a new, empty file in `folder` for `name` (created exclusively, mode 0600): "name.ext", else
// "name (1).ext", "name (2).ext", … The caller writes the download over this reservation.
Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace shell
