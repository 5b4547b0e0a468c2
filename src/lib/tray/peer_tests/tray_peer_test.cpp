// The tray icon against a real StatusNotifierWatcher (quor-sni-watcher) on the session bus: the item's
// properties, its dbusmenu menu, and clicks that come back as menu events.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "peer.hpp"
#include "quor/tray/tray.hpp"
#include "shell/tray.hpp"

namespace {

namespace tray = quor::tray;

// Needs a display as well as a session bus. GTK is initialised once for the suite, and each test
// gets its own directory for the watcher's output.
class TrayPeer : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display where gtk_init would end the process, so SetUp can
  // fail with a readable message.
  static void SetUpTestSuite() { gtk_ready_ = gtk_init_check(nullptr, nullptr) != FALSE; }
  void SetUp() override {
    ASSERT_TRUE(gtk_ready_) << "GTK needs a display: run under xvfb-run";
    dir_ = peer::temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Puts the program path in front of the arguments and returns once the watcher is ready. The
  // caller must hold on to the result, since its destructor stops the watcher. EXPECT is used
  // because ASSERT cannot return from a function that yields a value.
  std::unique_ptr<peer::Process> start_watcher(std::vector<std::string> args) {
    args.insert(args.begin(), QUOR_SNI_WATCHER);
    auto w = std::make_unique<peer::Process>(args, dir_ + "/watcher.out");
    EXPECT_TRUE(w->started()) << w->error();
    EXPECT_FALSE(w->wait_event("ready").is_null()) << "the watcher did not take the bus name";
    return w;
  }

  static inline bool gtk_ready_ = false;
  std::string dir_;
};

TEST_F(TrayPeer, WatcherSeesItemAndMenuAndQuitClickExitsWithZero) {
  // The watcher finds the entry by its visible label and clicks it; the handler then receives the
  // item's id.
  auto watcher = start_watcher({"--click", "Выход", "--timeout", "20"});
  std::vector<std::string> chosen;
  std::optional<int> exit_status;
  tray::TrayActions actions;
  // The other actions stay empty because the quit entry needs only this one.
  actions.request_exit = [&](int status) { exit_status = status; };
  auto created = shell::Tray::create(tray::companion_tray_options([&](const std::string& id) {
    chosen.push_back(id);
    tray::handle_tray_menu_event(id, actions);
  }));
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<shell::Tray> icon = std::move(created.value());
  // True without turning the main loop first, as the watcher was ready before the tray was
  // created.
  EXPECT_TRUE(icon->has_host());

  // The click comes in over the bus and is dispatched by the main context, so nothing arrives
  // unless the loop is pumped.
  ASSERT_TRUE(peer::pump_until([&] { return !chosen.empty(); })) << "no menu event arrived";
  EXPECT_EQ(chosen, std::vector<std::string>{"quor-companion-tray-quit"});
  // An empty optional does not equal 0, so this also proves that the exit was requested at all.
  EXPECT_EQ(exit_status, 0);

  auto item = watcher->wait_event("item");
  EXPECT_EQ(item["id"], "quor-companion-tray");
  EXPECT_EQ(item["title"], "QuorBench");
  EXPECT_EQ(item["status"], "Active");
  // The item publishes its icon as a directory plus a name without extension; together they give
  // the PNG file to read.
  std::filesystem::path png = std::filesystem::path(item["icon_theme_path"].get<std::string>()) /
                              (item["icon_name"].get<std::string>() + ".png");
  std::ifstream in(png, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto shown = tray::decode_tray_icon(bytes.data(), bytes.size());
  ASSERT_TRUE(shown.has_value()) << png;
  EXPECT_EQ(shown->width, 64);
  // Pixels are compared, not file bytes, since the PNG may be encoded differently from the
  // embedded one.
  EXPECT_EQ(shown->rgba, tray::companion_tray_icon()->rgba);

  auto menu = watcher->wait_event("menu");
  std::vector<std::string> labels;
  for (const auto& e : menu["items"]) {
    labels.push_back(e["label"]);
    EXPECT_TRUE(e["enabled"].get<bool>());
    EXPECT_TRUE(e["visible"].get<bool>());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Показать/Скрыть окно", "Статус Companion", "Выход"}));
  // wait_exit gives -1 for a watcher that was killed or outlived the limit, so 0 means it finished
  // by itself with success.
  EXPECT_EQ(watcher->wait_exit(), 0);

  // The icon file lives only as long as the tray.
  icon.reset();
  EXPECT_FALSE(std::filesystem::exists(png));
}

TEST_F(TrayPeer, TrayWithoutImageIsShownAndItsMenuWorks) {
  auto watcher = start_watcher({"--click", "Статус Companion", "--timeout", "20"});
  std::vector<std::string> chosen;
  auto options = tray::companion_tray_options([&](const std::string& id) { chosen.push_back(id); });
  options.id = "quor-tray-test-plain";
  // Stands for an icon that could not be decoded: the options then carry no image.
  options.image.reset();
  auto created = shell::Tray::create(std::move(options));
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_TRUE(peer::pump_until([&] { return !chosen.empty(); })) << "no menu event arrived";
  EXPECT_EQ(chosen, std::vector<std::string>{"quor-companion-tray-status"});
  auto item = watcher->wait_event("item");
  EXPECT_EQ(item["id"], "quor-tray-test-plain");
  // Without an image the item must still name some icon for the host to draw.
  EXPECT_FALSE(item["icon_name"].get<std::string>().empty());
}

// The integration tests keep the watcher as the desktop's tray host and click only when they ask.
TEST_F(TrayPeer, DeferredClickWaitsForSigusr1) {
  auto watcher = start_watcher({"--click", "Показать/Скрыть окно", "--defer-click", "--stay"});
  std::vector<std::string> chosen;
  auto created = shell::Tray::create(tray::companion_tray_options([&](const std::string& id) { chosen.push_back(id); }));
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_FALSE(watcher->wait_event("menu").is_null());
  // The condition never holds, so this always runs the loop for the full 300 ms, long enough for
  // an early click to be delivered and noticed.
  peer::pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(chosen.empty()) << "clicked before it was asked to";
  // Sent only after the "menu" event, when the watcher already knows the entry it has to click.
  watcher->signal(SIGUSR1);
  ASSERT_TRUE(peer::pump_until([&] { return !chosen.empty(); })) << "no menu event arrived";
  EXPECT_EQ(chosen, std::vector<std::string>{"quor-companion-tray-toggle"});
}

TEST_F(TrayPeer, HostIsKnownOnlyWhileAWatcherRuns) {
  auto created = shell::Tray::create(tray::companion_tray_options([](const std::string&) {}));
  ASSERT_TRUE(created.ok()) << created.error();
  // No watcher has been started yet; creating the tray succeeds all the same.
  EXPECT_FALSE(created.value()->has_host());

  // The item registers with a watcher that appears after it was built.
  auto watcher = start_watcher({"--stay"});
  // start_watcher pumps the default main context while it waits for "ready", which lets the tray
  // learn of the new watcher.
  EXPECT_TRUE(created.value()->has_host());
  EXPECT_FALSE(watcher->wait_event("menu").is_null());
  watcher->stop();
  // stop() blocks without running the default main context, so the tray learns that the watcher is
  // gone only once the loop turns again.
  EXPECT_TRUE(peer::pump_until([&] { return !created.value()->has_host(); }, std::chrono::seconds(5)));
}

}  // namespace
