/*
 * Checks how a downloaded installer is handed to the desktop opener and what happens to the
 * application around it. The fixture records one package in the runtime state and puts a fake
 * xdg-open on PATH that writes its arguments to a file. The daemon stop and the exit request are
 * callbacks that append to one event list, so the tests can check their order, or that neither was
 * called.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quor/updates/download.hpp"
#include "quor/updates/launch.hpp"
#include "quor/updates/url_rules.hpp"
#include "support.hpp"

namespace quor::updates {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;
using test::TempDir;

class InstallerLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    env.app_cache_dir = home / "cache";
    // Both callbacks write to the same list; separate flags would not show which came first.
    env.stop_daemon = [this] { events.push_back("stop"); };
    env.request_exit = [this](int code) { events.push_back("exit " + std::to_string(code)); };
    WrittenPackage w = write_package_file(updates_cache_dir(env), "QuorSetup.exe", "installer");
    ASSERT_TRUE(w.ok) << w.error;
    w.identity.sha256 = sha256_hex("installer");
    record_verified_package(state, w.path, w.identity);
    package = w.path;
    // Written aside and renamed, so the test never reads the file between its creation and its text.
    const std::string opened = (home / "opened").string();
    // PATH holds only this script's folder, so mv is called by its full path.
    test::write_script(home / "bin" / "xdg-open",
                       "printf '%s\\n' \"$@\" > " + opened + ".part && /bin/mv " + opened + ".part " + opened);
  }

  TempDir home;
  ScopedEnv path{"PATH", (home / "bin").string()};
  UpdateEnv env;
  UpdateRuntimeState state;
  fs::path package;
  std::vector<std::string> events;
};

TEST_F(InstallerLaunch, HandsAVerifiedPackageToTheOpenerAndExits) {
  Json r = launch_downloaded_installer(&state, env, package.string());
  EXPECT_EQ(r, Json({{"ok", true}, {"code", "ok"}, {"detail", nullptr}}));
  // The daemon must be stopped before the exit is requested.
  EXPECT_EQ(events, (std::vector<std::string>{"stop", "exit 0"}));
  // The opener is a separate process and may still be running when the call returns, so poll for
  // up to 500 × 10 ms = 5 seconds.
  for (int i = 0; i < 500 && !fs::exists(home / "opened"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_file(home / "opened"), package.string() + "\n");
}

TEST_F(InstallerLaunch, RefusalsLeaveTheDaemonRunning) {
  // A file outside the update cache gets untrusted-path, while the unrecorded one inside it below
  // gets unverified-package.
  test::write_file(home / "elsewhere.exe", "x");
  Json outside = launch_downloaded_installer(&state, env, (home / "elsewhere.exe").string());
  EXPECT_EQ(outside["code"], "untrusted-path");
  test::write_file(package.parent_path() / "never.exe", "x");
  Json never = launch_downloaded_installer(&state, env, (package.parent_path() / "never.exe").string());
  EXPECT_EQ(never["code"], "unverified-package");

  // No opener: the application keeps its daemon, since the opener is started before anything stops.
  fs::remove(home / "bin" / "xdg-open");
  Json missing = launch_downloaded_installer(&state, env, package.string());
  EXPECT_EQ(missing, Json({{"ok", false}, {"code", "spawn-failed"},
                           {"detail", "the OS could not launch " + package.string() + ": No such file or directory"}}));
  // Holds for all three refusals above, since the list is never cleared.
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(home / "opened"));
}

}  // namespace
}  // namespace quor::updates
