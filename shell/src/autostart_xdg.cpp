// XDG autostart entries. The Exec line follows the Desktop Entry rules: arguments with reserved
// characters are quoted, `%` is doubled (field codes), then the line is escaped as a string value.

#include "shell/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "shell/app.hpp"
#include "shell/atomic_file.hpp"

namespace shell {
namespace {

// Turns an application name, a program path and its arguments into a desktop entry file, and later
// reports on or removes that file. The entry is the only lasting state: is_enabled parses it
// afresh, enable writes it and disable unlinks it, and all three find it through entry_path. Text
// passes two layers in a fixed order, first desktop_exec_argument for each word of the command,
// then desktop_entry_value for the whole line. Failures come back as Error values carrying the
// path and the system's message.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string errno_text(int err) { return std::generic_category().message(err); }

// Decodes each sequence instead of only checking bit patterns, because overlong forms and
// surrogates look well formed. E2 82 AC gives 2, then 0x82, then 0x20AC and passes; C0 80 decodes
// to 0, below the two-byte minimum 0x80, and fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // A length of 0 marks a stray continuation byte or an impossible lead byte; the second test
    // stops a sequence cut off by the end of the text before the loop reads past it.
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. Slot 0 is
    // only padding, since a length of 0 has already returned.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Desktop files are UTF-8 text; tab, newline and carriage return have escapes, other controls none.
bool writable_in_entry(std::string_view s) {
  if (!valid_utf8(s)) return false;
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and count as controls; the cast
    // keeps non-ASCII text acceptable.
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return false;
  }
  return true;
}

// Every byte outside the allowed set becomes one '-', slashes included, so the result is always a
// single path component. A dot is kept only after the first character, which avoids hidden files:
// ".my app" gives "-my-app.desktop".
std::string entry_file_name(std::string_view app_name) {
  std::string out;
  for (char c : app_name) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                (c == '.' && !out.empty());
    out.push_back(safe ? c : '-');
  }
  if (out.empty()) out = "application";
  return out + ".desktop";
}

// Carriage returns are trimmed too, so a file with CRLF line ends still matches the group header
// and keys in is_enabled.
std::string trim_ascii(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Folders made here are private to the user, like every folder the application creates.
Status make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    // Saved at once because the stat call below may overwrite errno.
    int err = errno;
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is accepted. Folders that already exist
    // keep their own mode.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return Error{"could not create the folder " + cur.string() + ": it exists and is not a folder"};
    return Error{"could not create the folder " + cur.string() + ": " + errno_text(err)};
  }
  return ok_status();
}


}  // namespace

// An empty argument must become "" or it would vanish from the command line. `50% off` holds a
// space and a percent sign, so it comes out as "50%% off" with the quotes.
std::string desktop_exec_argument(std::string_view arg) {
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out.push_back('"');
  for (char c : arg) {
    // These four characters are all in kReserved, so an argument that holds one is always quoted
    // and the backslash never lands outside quotes.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  if (quote) out.push_back('"');
  return out;
}

// For Exec this runs on text that is already quoted, so backslashes double again: the argument a$b
// is first "a\$b" and is stored as "a\\$b". Reversing the two steps would give a different
// command.
std::string desktop_entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Checks every input before composing the entry, so the result is either a complete text or an
// Error, never a partial one.
Result<std::string> desktop_entry_text(std::string_view app_name, const std::filesystem::path& program,
                                       const std::vector<std::string>& args) {
  if (!writable_in_entry(app_name)) return Error{"the application name cannot be written to a desktop entry"};
  if (!program.is_absolute()) return Error{"the program path " + program.string() + " is not absolute"};
  if (!writable_in_entry(program.string())) {
    return Error{"the program path " + program.string() +
                 " cannot be written to a desktop entry (not UTF-8 or a control character)"};
  }
  std::string exec = desktop_exec_argument(program.string());
  for (const auto& a : args) {
    if (!writable_in_entry(a)) return Error{"a launch argument cannot be written to a desktop entry"};
    exec += ' ';
    exec += desktop_exec_argument(a);
  }
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  // Escaping turns a newline in the name into the two characters \n, so a name cannot begin a
  // further line or key.
  text += "Name=" + desktop_entry_value(app_name) + "\n";
  text += "Exec=" + desktop_entry_value(exec) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<std::filesystem::path> running_program() {
  // Inside an AppImage the executable lives on a mount that vanishes with the process.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] == '/') {
    // With the error code overload a failed lookup gives false instead of throwing, and the
    // function falls back to the executable's own path.
    std::error_code ec;
    if (std::filesystem::is_regular_file(appimage, ec)) return std::filesystem::path(appimage);
  }
  auto exe = own_executable();
  if (!exe) return Error{"the running executable could not be resolved: " + exe.error()};
  return std::filesystem::path(exe.value());
}

// Nothing is checked here; a name, path or argument that cannot be written shows up as an Error
// from enable.
Autostart::Autostart(std::string app_name, std::filesystem::path program, std::vector<std::string> args)
    : app_name_(std::move(app_name)), program_(std::move(program)), args_(std::move(args)) {}

// The file name derives from the application name alone. Changing the name or its mapping makes an
// entry written earlier invisible to is_enabled and disable.
Result<std::filesystem::path> Autostart::entry_path() const {
  auto config = PathResolver("").config_dir();
  if (!config) return Error{"the user's configuration folder could not be determined: " + config.error()};
  return config.value() / "autostart" / entry_file_name(app_name_);
}

Result<bool> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return Error{path.error()};
  const auto& p = path.value();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    int err = errno;
    // ENOTDIR means a parent in the path is not a folder, so no entry can exist there; both cases
    // are a plain "off", not a failure.
    if (err == ENOENT || err == ENOTDIR) return false;
    return Error{"could not inspect " + p.string() + ": " + errno_text(err)};
  }
  if (!S_ISREG(st.st_mode)) return Error{"could not read " + p.string() + ": it is not a regular file"};
  std::ifstream in(p);
  if (!in) {
    int err = errno;
    return Error{"could not read " + p.string() + ": " + errno_text(err)};
  }
  // The desktop skips an entry marked hidden or switched off; so must the answer.
  bool in_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim_ascii(line);
    if (!t.empty() && t.front() == '[') {
      // Keys count only inside the main group, so a Hidden line under another header has no
      // effect.
      in_main_group = t == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Both sides of the equals sign are trimmed, so "Hidden = true" is recognised as well.
    std::string key = trim_ascii(std::string_view(t).substr(0, eq));
    std::string value = trim_ascii(std::string_view(t).substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  // Reaching the end of the file sets eof and fail but not bad, so only a real read error lands
  // here.
  if (in.bad()) {
    int err = errno;
    return Error{"could not read " + p.string() + ": " + errno_text(err)};
  }
  return true;
}

Status Autostart::enable() const {
  // Composed before the disk is touched: a rejected name or argument creates no folder and leaves
  // an existing entry as it was.
  auto text = desktop_entry_text(app_name_, program_, args_);
  if (!text) return Error{text.error()};
  auto path = entry_path();
  if (!path) return Error{path.error()};
  if (auto made = make_private_dirs(path.value().parent_path()); !made) return made;
  return write_file_atomically(path.value(), text.value());
}

// An entry that is already absent counts as success, so repeated calls are harmless.
Status Autostart::disable() const {
  auto path = entry_path();
  if (!path) return Error{path.error()};
  if (::unlink(path.value().c_str()) != 0) {
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) return Error{"could not remove " + path.value().string() + ": " + errno_text(err)};
  }
  return ok_status();
}

}  // namespace shell
