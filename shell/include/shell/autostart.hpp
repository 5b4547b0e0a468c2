#pragma once
// Launch at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<name>.desktop
// (~/.config/autostart when XDG_CONFIG_HOME is unset or not absolute).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell {

class Autostart {
 public:
  Autostart(std::string app_name, std::filesystem::path program, std::vector<std::string> args = {});

  // The entry's file; the folder is looked up at each call, so a changed environment is seen.
  Result<std::filesystem::path> entry_path() const;
  // True when the entry exists and the desktop will honour it (not Hidden, not switched off).
  Result<bool> is_enabled() const;
  // Writes the entry atomically; enabling again replaces it, so there is never more than one.
  Status enable() const;
  // Removes the entry; an absent entry is not an error.
  Status disable() const;

  const std::string& app_name() const { return app_name_; }

 private:
  std::string app_name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// One argument of an Exec line: quoted when it holds a reserved character, with `"`, `` ` ``, `$` and `\`
// escaped inside the quotes and `%` doubled. The result still needs the string-value escaping of
// desktop_entry_value before it goes into a file.
std::string desktop_exec_argument(std::string_view arg);

// A desktop-entry string value: backslash, newline, tab and carriage return escaped.
std::string desktop_entry_value(std::string_view text);

// The whole entry file, or an error when the program or an argument cannot be written to one
// (not UTF-8, or a control character other than tab and newline).
Result<std::string> desktop_entry_text(std::string_view app_name, const std::filesystem::path& program,
                                       const std::vector<std::string>& args);

// The program a login should start: the AppImage file when running from one, else the running executable.
Result<std::filesystem::path> running_program();

}  // namespace shell
