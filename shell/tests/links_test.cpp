#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shell/links.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ExternalLinks, OnlyWebAndMailAddressesLeave) {
  for (const char* uri : {"https://example.test/a", "http://127.0.0.1:9/", "mailto:a@example.test"}) {
    EXPECT_TRUE(shell::is_external_link(uri)) << uri;
  }
  for (const char* uri : {"file:///etc/passwd", "javascript:alert(1)", "quor://localhost/", "ftp://x", "", "HTTPS"}) {
    EXPECT_FALSE(shell::is_external_link(uri)) << uri;
  }
}

// The desktop of these tests: a search path holding only the given fake xdg-open, and desktop folders of
// its own, so GIO finds only the handlers a test puts there.
class LinkOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quor-links-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (const char* d : {"bin", "data", "config", "sys-data", "sys-config"}) fs::create_directories(root / d);
    setenv("PATH", (root / "bin").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "sys-data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "sys-config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root); }

  void script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  void fake_xdg_open(const std::string& body) { script(root / "bin" / "xdg-open", body); }

  // The verdict on opening `uri`, waited for on the main context (nullopt: none within 10 s).
  std::optional<std::string> open(const std::string& uri, std::chrono::milliseconds verdict = 3s) {
    std::optional<std::string> result;
    shell::open_external_link(uri, [&result](const std::string& failure) { result = failure; }, verdict);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!result && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    return result;
  }

  // GIO reads the desktop folders once a process: the cases that rely on what it finds there run in a
  // process of their own (gtest's death-test child, which starts the test over), exiting 0 when they hold.
  template <class F>
  static void in_fresh_process(F body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root;
};

TEST_F(LinkOpener, HandsTheAddressToXdgOpenAsItsOneArgument) {
  fake_xdg_open("printf '%s|' \"$@\" >\"" + (root / "args").string() + "\"");
  auto verdict = open("https://example.test/a b;$(x)");
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, "");
  EXPECT_EQ(read(root / "args"), "https://example.test/a b;$(x)|");
}

TEST_F(LinkOpener, AnOpenerStillRunningAtTheVerdictHasHandedTheLinkOver) {
  fake_xdg_open("exec >/dev/null 2>&1; /bin/sleep 5");
  auto start = std::chrono::steady_clock::now();
  auto verdict = open("https://example.test/", 300ms);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// With no handler of its own GIO cannot open the address either: the failure is reported, in both openers'
// words.
TEST_F(LinkOpener, ReportsALinkNeitherXdgOpenNorGioCouldOpen) {
  struct Case {
    const char* name;
    const char* xdg_open;  // nullptr: none on the search path
    const char* failure;
  };
  for (const Case& c : {Case{"absent", nullptr, "xdg-open: "}, Case{"failing", "exit 3", "exit"},
                        Case{"killed", "kill -9 $$", "xdg-open: "}}) {
    fs::remove(root / "bin" / "xdg-open");
    if (c.xdg_open != nullptr) fake_xdg_open(c.xdg_open);
    in_fresh_process([&] {
      auto verdict = open("https://example.test/terms");
      if (!verdict) return false;
      std::fprintf(stderr, "%s: %s\n", c.name, verdict->c_str());
      return verdict->find(c.failure) != std::string::npos && verdict->find("GIO: ") != std::string::npos;
    });
  }
}

TEST_F(LinkOpener, GioOpensWhatXdgOpenCouldNot) {
  fake_xdg_open("exit 4");
  fs::path seen = root / "seen";
  script(root / "handler", "printf '%s' \"$1\" >\"" + seen.string() + "\"");
  fs::create_directories(root / "data" / "applications");
  std::ofstream(root / "data" / "applications" / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << (root / "handler").string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(root / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n";
  in_fresh_process([&] {
    auto verdict = open("https://example.test/privacy");
    if (!verdict || !verdict->empty()) return false;
    for (int i = 0; i < 100 && read(seen).empty(); ++i) g_usleep(50000);
    return read(seen) == "https://example.test/privacy";
  });
}
