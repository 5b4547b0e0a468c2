/*
 * Checks the login entry at three levels: the text of its Exec line, the file in the autostart
 * directory and the JSON replies of the commands. The Exec tests write an entry, cut out its Exec
 * value and parse it back into arguments. The file tests run in a fixture that points HOME and
 * XDG_CONFIG_HOME into a temporary directory and puts both back afterwards. The last test replaces
 * the login item with plain functions, so it can fail reading and changing independently.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quor/tray/autostart.hpp"
#include "shell/autostart.hpp"

namespace fs = std::filesystem;

namespace {

// Reads an Exec value back the way a desktop does: string unescaping, then the quoting rules,
// then `%%`. Written from the Desktop Entry rules, independently of the writer.
std::vector<std::string> parse_exec(const std::string& value) {
  // The first pass undoes the string escapes over the whole value, before any quote is looked at.
  // It must come first: a backslash inside quotes is written as four, this pass leaves two, and
  // the quoting pass leaves one.
  std::string s;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      // Any other escaped character stands for itself, which is how a doubled backslash becomes a
      // single one.
      s += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      s += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // Inside quotes a backslash escapes only these four characters; before anything else it is
      // kept as a literal backslash.
      if (c == '\\' && i + 1 < s.size() && std::string("\"`$\\").find(s[i + 1]) != std::string::npos) {
        cur += s[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == ' ') {
      // `in_arg` and not the length of `cur` decides, so several spaces in a row add no arguments.
      if (in_arg) args.push_back(cur);
      cur.clear();
      in_arg = false;
    } else if (c == '"') {
      // An opening quote begins an argument even if nothing follows, so `""` is read as an empty
      // argument and not lost.
      quoted = in_arg = true;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  // The last argument has no space after it to close it.
  if (in_arg) args.push_back(cur);
  // Percent signs are undone last, within each finished argument. `100%%` becomes `100%`, and
  // `%%u%%f` becomes `%u%f`.
  for (auto& a : args) {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      // Skips the second sign of a pair, so `%%%%` gives two signs and not one.
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

// Returns what follows "Exec=" (5 characters) with all escapes still in place, or an empty string
// when there is no such line.
std::string exec_line(const std::string& entry) {
  std::istringstream in(entry);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return {};
}

TEST(DesktopExec, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(shell::desktop_exec_argument("/usr/bin/quorbench"), "/usr/bin/quorbench");
  EXPECT_EQ(shell::desktop_exec_argument("/opt/Quor Bench/q"), "\"/opt/Quor Bench/q\"");
  // A percent sign is doubled but does not by itself call for quotes.
  EXPECT_EQ(shell::desktop_exec_argument("/opt/100%/q"), "/opt/100%%/q");
  // This function applies only the quoting level, one backslash before each special character. The
  // string escapes come on top when the whole entry is written.
  EXPECT_EQ(shell::desktop_exec_argument("/a\"b$c`d\\e"), "\"/a\\\"b\\$c\\`d\\\\e\"");
  // A literal backslash in a quoted argument ends up as four in the file.
  auto entry = shell::desktop_entry_text("QuorBench", "/opt/a b\\c/q", {});
  ASSERT_TRUE(entry.ok()) << entry.error();
  // The path holds one backslash. Quoting makes it two, string escaping makes it four, and the C++
  // literal needs eight to spell them.
  EXPECT_EQ(exec_line(entry.value()), "\"/opt/a b\\\\\\\\c/q\"");
}

TEST(DesktopExec, NastyPathsRoundTrip) {
  const std::vector<std::string> paths = {
      "/usr/bin/quorbench",
      "/home/u/Мои программы/QuorBench.AppImage",
      "/opt/50% off/q",
      "/opt/%u%f/q",
      "/tmp/it's \"quoted\"/q",
      "/tmp/$HOME/`id`/q",
      "/tmp/back\\slash/q",
      "/tmp/semi;colon&amp|pipe>gt<lt~tilde*star?q#hash(p)/q",
      "/tmp/tab\there/q",
      "/tmp/new\nline/q",
      "/tmp/=equals/q",
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    auto entry = shell::desktop_entry_text("QuorBench", p, {});
    ASSERT_TRUE(entry.ok()) << entry.error();
    // The value is read as a single line, so a raw line feed left in the entry would cut it short
    // and the path would not come back whole.
    std::string exec = exec_line(entry.value());
    EXPECT_EQ(exec.find('\n'), std::string::npos);
    EXPECT_EQ(parse_exec(exec), std::vector<std::string>{p});
  }
  // The empty last argument survives only if it is written as a pair of quotes.
  auto with_args = shell::desktop_entry_text("QuorBench", "/usr/bin/q", {"--flag", "two words", ""});
  ASSERT_TRUE(with_args.ok());
  EXPECT_EQ(parse_exec(exec_line(with_args.value())), (std::vector<std::string>{"/usr/bin/q", "--flag", "two words", ""}));
}

// Refused are a relative path, a byte that can never occur in UTF-8, and control characters in the
// path or the name. Tab and line feed in a path are not among them: they have escapes and pass the
// round trip above.
TEST(DesktopExec, RefusesWhatAnEntryCannotHold) {
  EXPECT_FALSE(shell::desktop_entry_text("QuorBench", "relative/q", {}).ok());
  EXPECT_FALSE(shell::desktop_entry_text("QuorBench", "/tmp/\xff/q", {}).ok());
  EXPECT_FALSE(shell::desktop_entry_text("QuorBench", "/tmp/\x01/q", {}).ok());
  EXPECT_FALSE(shell::desktop_entry_text("Quor\x02", "/usr/bin/q", {}).ok());
}

// Redirects the configuration directory for each test, so the real autostart entries of the user
// running it are left alone. The environment belongs to the whole process, hence the restoring in
// TearDown.
class AutostartDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quor-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable is kept as nothing, which differs from a set but empty one.
    keep_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    keep_xdg_ = std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME"))
                                                : std::nullopt;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", keep_home_);
    restore("XDG_CONFIG_HOME", keep_xdg_);
    fs::remove_all(root_);
  }
  // A variable that was unset before is removed again, not left behind as an empty string.
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  static std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing directory gives an empty list where the plain constructor
    // would throw.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path root_;
  std::optional<std::string> keep_home_, keep_xdg_;
};

TEST_F(AutostartDir, EnableTwiceLeavesOneEntryAndDisableRemovesIt) {
  shell::Autostart autostart("QuorBench", "/opt/Quor Bench/quorbench");
  auto item = quor::tray::login_item(autostart);
  EXPECT_EQ(quor::tray::companion_autostart_state(item).dump(), R"({"supported":true,"enabled":false,"error":null})");

  const std::string on = R"({"supported":true,"enabled":true,"error":null})";
  EXPECT_EQ(quor::tray::companion_autostart_set(item, true).dump(), on);
  // Enabling what is already enabled gives the same reply, and the listing below shows that no
  // second file appears.
  EXPECT_EQ(quor::tray::companion_autostart_set(item, true).dump(), on);
  fs::path dir = root_ / "config" / "autostart";
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"QuorBench.desktop"});
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Neither `config` nor `autostart` existed before, so this is the mode that enabling created the
  // directory with: access for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ifstream in(dir / "QuorBench.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Name=QuorBench\n"), std::string::npos);
  // The program path contains a space and must still be read back as one argument.
  EXPECT_EQ(parse_exec(exec_line(text)), std::vector<std::string>{"/opt/Quor Bench/quorbench"});

  const std::string off = R"({"supported":true,"enabled":false,"error":null})";
  EXPECT_EQ(quor::tray::companion_autostart_set(item, false).dump(), off);
  EXPECT_TRUE(files_in(dir).empty());
  // The entry is already gone here, and removing a missing entry counts as success.
  EXPECT_EQ(quor::tray::companion_autostart_set(item, false).dump(), off);
}

TEST_F(AutostartDir, FolderFollowsXdgRules) {
  // Built while XDG_CONFIG_HOME still points to `config`. The entry nevertheless lands under HOME,
  // so the directory is worked out at each call and not fixed at construction.
  shell::Autostart autostart("QuorBench", "/usr/bin/q");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(fs::exists(root_ / "home" / ".config" / "autostart" / "QuorBench.desktop"));
  ::unsetenv("XDG_CONFIG_HOME");
  // An unset variable leads to the same fallback as a relative one.
  EXPECT_EQ(autostart.entry_path().value(), root_ / "home" / ".config" / "autostart" / "QuorBench.desktop");
}

TEST_F(AutostartDir, HiddenOrSwitchedOffEntryIsNotEnabled) {
  shell::Autostart autostart("QuorBench", "/usr/bin/q");
  fs::create_directories(root_ / "config" / "autostart");
  // Two separate switches: in both cases the file exists, so its presence alone must not count as
  // enabled.
  for (const char* text : {"[Desktop Entry]\nExec=q\nHidden=true\n", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"}) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before it
    // is read back.
    std::ofstream(root_ / "config" / "autostart" / "QuorBench.desktop") << text;
    auto enabled = autostart.is_enabled();
    ASSERT_TRUE(enabled.ok());
    EXPECT_FALSE(enabled.value()) << text;
  }
  // Enabling rewrites the switched-off entry.
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(autostart.is_enabled().value());
}

TEST_F(AutostartDir, FailedEnableReportsRealStateAndError) {
  // `autostart` is a file, so no entry can be written, yet the state can be read (not enabled).
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "autostart") << "x";
  shell::Autostart autostart("QuorBench", "/usr/bin/q");
  // The reply comes from reading the state after the failed attempt, so it says `enabled` false
  // next to the error and not the value that was asked for.
  auto reply = quor::tray::companion_autostart_set(quor::tray::login_item(autostart), true);
  EXPECT_EQ(reply["supported"], true);
  EXPECT_EQ(reply["enabled"], false);
  ASSERT_TRUE(reply["error"].is_string());
  // The error must name the path that stood in the way.
  EXPECT_NE(reply["error"].get<std::string>().find((root_ / "config" / "autostart").string()), std::string::npos);
}

TEST(AutostartCommands, ErrorPrecedenceAndCut) {
  const std::string long_error(500, 'e');
  // 500 characters go in and the first 200 come out, followed by the ellipsis as one more
  // character.
  const std::string cut = std::string(200, 'e') + "…";
  struct Case {
    const char* name;
    bool read_ok;
    bool change_ok;
    const char* expected;
  };
  // A failed read leaves the state unknown, so `enabled` is null and the read error hides a change
  // error. When only the change fails, the state that was read is still reported beside it.
  const std::vector<Case> cases = {
      {"both work", true, true, R"({"supported":true,"enabled":true,"error":null})"},
      {"change fails", true, false, R"({"supported":true,"enabled":true,"error":"change failed"})"},
      {"read fails", false, true, R"({"supported":true,"enabled":null,"error":"read failed"})"},
      {"both fail: the read wins", false, false, R"({"supported":true,"enabled":null,"error":"read failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The functions are given by position: the first reads the state, the second turns the item
    // on, the third turns it off.
    quor::tray::LoginItem item{
        [&]() -> shell::Result<bool> { return c.read_ok ? shell::Result<bool>(true) : shell::Error{"read failed"}; },
        [&]() -> shell::Status { return c.change_ok ? shell::ok_status() : shell::Error{"change failed"}; },
        [&]() -> shell::Status { return c.change_ok ? shell::ok_status() : shell::Error{"change failed"}; },
    };
    EXPECT_EQ(quor::tray::companion_autostart_set(item, true).dump(), c.expected);
  }
  quor::tray::LoginItem failing{[&]() -> shell::Result<bool> { return shell::Error{long_error}; },
                                [&]() -> shell::Status { return shell::Error{long_error}; },
                                [&]() -> shell::Status { return shell::ok_status(); }};
  // Asking for the state uses only the read function, so this is the read error, cut to the limit.
  EXPECT_EQ(quor::tray::companion_autostart_state(failing)["error"], cut);
  // Here the state can be read and only turning on fails, which shows that change errors are cut
  // by the same rule.
  quor::tray::LoginItem change_only{[]() -> shell::Result<bool> { return false; },
                                    [&]() -> shell::Status { return shell::Error{long_error}; },
                                    []() -> shell::Status { return shell::ok_status(); }};
  auto reply = quor::tray::companion_autostart_set(change_only, true);
  EXPECT_EQ(reply["enabled"], false);
  EXPECT_EQ(reply["error"], cut);
}

}  // namespace
