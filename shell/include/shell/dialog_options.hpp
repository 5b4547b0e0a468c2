#pragma once
// The arguments of "plugin:dialog|open" and "plugin:dialog|save", decoded before any dialog is shown.
//
// open {directory, multiple, title, defaultPath, filters: [{name, extensions: ["json", …]}]}
// save {title, defaultPath, filters, contents}
// Every key may be left out or null. With `contents` the save dialog also writes that text to the file the
// user chose, so the page never names a path it may write to.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.hpp"
#include "shell/result.hpp"

namespace shell {

struct FileFilter {
  std::string name;                     // shown in the dialog; made from the extensions when empty
  std::vector<std::string> extensions;  // without the dot; "*" stands for every file
};

struct OpenDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;  // a folder, a file in a folder, or only a file name
  std::vector<FileFilter> filters;
  std::optional<std::string> contents;  // written to the chosen file before the dialog answers
};

// The largest text the save dialog writes for the page.
inline constexpr std::size_t kMaxSaveContentsBytes = 64u * 1024u * 1024u;

Result<OpenDialogOptions> decode_open_options(const Json& args);
Result<SaveDialogOptions> decode_save_options(const Json& args);

// Where a chooser opens when the page names no folder of its own: the folder of the last choice while it is
// still there, else `home`. (The toolkit would open on its recent files, where a folder typed into the
// location cannot be chosen.) Empty when neither is a folder.
std::string chooser_start_folder(const std::string& last_choice_folder, const std::string& home);

// The file-name pattern of one extension, matching any case: "json" -> "*.[jJ][sS][oO][nN]".
std::string extension_glob(std::string_view extension);

}  // namespace shell
