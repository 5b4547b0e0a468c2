/*
 * Exercises tray menu clicks, closing to the tray, the one-time hint and icon decoding without a
 * real desktop. Fakes fill the callback structs that the tray code works through and log each
 * call, so the tests can check what happened and, for window operations, in which order. Tests
 * with repeated closes pass the same TrayState each time, because the flag that limits the hint to
 * one showing lives there. One test enters through the shell's window and event types instead, to
 * cover the adapter above the close handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quor/tray/tray.hpp"
#include "shell/app.hpp"

namespace {

using quor::Json;
namespace tray = quor::tray;

// Records window operations in order; `visible` answers the visibility question (nothing: it fails).
struct FakeWindow {
  std::optional<bool> visible = true;
  std::vector<std::string> ops;

  // The callbacks capture this, so the FakeWindow must stay alive and in place while the control
  // is used. visible is read at each call, so a test may change it after building the control.
  tray::WindowControl control() {
    tray::WindowControl c;
    c.is_visible = [this] { return visible; };
    c.show = [this] { ops.push_back("show"); };
    c.hide = [this] { ops.push_back("hide"); };
    c.set_focus = [this] { ops.push_back("focus"); };
    return c;
  }
};

struct Emitted {
  std::string event;
  Json payload;
};

// Toggle hides only a window known to be visible; both "hidden" and "the question failed" lead to
// show and then focus. Ids that match no item, the empty one included, must leave every log empty.
TEST(TrayMenu, ItemsActOnTheMainWindow) {
  struct Case {
    const char* id;
    std::optional<bool> visible;  // a minimised window still reports visible
    std::vector<std::string> ops;
    std::vector<std::string> events;
    std::optional<int> exit_status;
  };
  const std::vector<Case> cases = {
      {tray::TOGGLE_ITEM_ID, true, {"hide"}, {}, std::nullopt},
      {tray::TOGGLE_ITEM_ID, false, {"show", "focus"}, {}, std::nullopt},
      {tray::TOGGLE_ITEM_ID, std::nullopt, {"show", "focus"}, {}, std::nullopt},
      {tray::STATUS_ITEM_ID, false, {"show_main_window"}, {tray::STATUS_REQUESTED_EVENT}, std::nullopt},
      {tray::QUIT_ITEM_ID, true, {}, {}, 0},
      {"quor-companion-tray-other", true, {}, {}, std::nullopt},
      {"", true, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " visible=" + (c.visible ? (*c.visible ? "yes" : "no") : "failed"));
    FakeWindow w;
    w.visible = c.visible;
    std::vector<Emitted> emitted;
    std::optional<int> exit_status;
    tray::TrayActions actions;
    actions.main_window = [&]() -> std::optional<tray::WindowControl> { return w.control(); };
    // Logged into the same list as the window operations, so the status row also proves that no
    // separate show or focus was sent to the window.
    actions.show_main_window = [&] { w.ops.push_back("show_main_window"); };
    actions.emit = [&](const std::string& e, const Json& p) { emitted.push_back({e, p}); };
    actions.request_exit = [&](int s) { exit_status = s; };
    tray::handle_tray_menu_event(c.id, actions);
    EXPECT_EQ(w.ops, c.ops);
    // ASSERT stops the test on a size mismatch, since the loop below indexes c.events by the
    // emitted count.
    ASSERT_EQ(emitted.size(), c.events.size());
    for (std::size_t i = 0; i < emitted.size(); ++i) {
      EXPECT_EQ(emitted[i].event, c.events[i]);
      EXPECT_TRUE(emitted[i].payload.is_null());
    }
    // An empty optional means request_exit was not called, which differs from a call with status
    // 0.
    EXPECT_EQ(exit_status, c.exit_status);
  }
}

TEST(TrayMenu, ToggleWithoutMainWindowDoesNothing) {
  tray::TrayActions actions;
  bool touched = false;
  // Stands for a main window that does not exist. Toggle must then neither open one through
  // show_main_window nor emit anything.
  actions.main_window = []() -> std::optional<tray::WindowControl> { return std::nullopt; };
  actions.show_main_window = [&] { touched = true; };
  actions.emit = [&](const std::string&, const Json&) { touched = true; };
  tray::handle_tray_menu_event(tray::TOGGLE_ITEM_ID, actions);
  EXPECT_FALSE(touched);
}

// Holds everything a close can cause, as logs and counters. hooks() binds to this object, so the
// rig must outlive the hooks; tray_shown and notify_error are read when a hook runs and can be
// changed between closes.
struct CloseRig {
  FakeWindow window;
  bool tray_shown = true;
  int prevented = 0;
  std::vector<std::pair<std::string, std::string>> notified;
  std::optional<std::string> notify_error;
  std::vector<Emitted> emitted;
  std::vector<int> exits;

  tray::CloseHooks hooks() {
    tray::CloseHooks h;
    h.prevent_close = [this] { ++prevented; };
    h.window = window.control();
    h.tray_shown = [this] { return tray_shown; };
    h.notify = [this](const std::string& t, const std::string& b) {
      notified.emplace_back(t, b);
      // The text is logged first, then sent through the library's show_companion_notification with
      // a stub notifier. The outcome and its reason are therefore produced by the code under test
      // and not made up here.
      tray::Notifier n = [this](const std::string&, const std::string&) -> shell::Status {
        if (notify_error) return shell::Error{*notify_error};
        return shell::ok_status();
      };
      return tray::show_companion_notification(n, t, b);
    };
    h.emit = [this](const std::string& e, const Json& p) { emitted.push_back({e, p}); };
    h.request_exit = [this](int status) { exits.push_back(status); };
    return h;
  }
};

// Both closes are prevented and both hide the window, but only the first claims the hint, so there
// is one notification and one event for two closes.
TEST(CloseToTray, FirstCloseHintsOnceThenOnlyHides) {
  tray::TrayState state;
  CloseRig rig;
  tray::handle_close_request(state, rig.hooks());
  tray::handle_close_request(state, rig.hooks());
  EXPECT_EQ(rig.prevented, 2);
  EXPECT_EQ(rig.window.ops, (std::vector<std::string>{"hide", "hide"}));
  EXPECT_TRUE(rig.exits.empty());
  ASSERT_EQ(rig.notified.size(), 1u);
  EXPECT_EQ(rig.notified[0].first, "Quor Bench продолжает работать");
  EXPECT_EQ(rig.notified[0].second,
            "Окно скрыто, но приложение и агент работают дальше. Полный выход — «Выход» в меню значка в трее.");
  ASSERT_EQ(rig.emitted.size(), 1u);
  EXPECT_EQ(rig.emitted[0].event, "quor://companion-tray-hint");
  EXPECT_EQ(rig.emitted[0].payload.dump(), R"({"delivered":true,"reason":null})");
}

// The window is hidden although the notification fails, and the page still learns why. The
// 300-character error reaches the event as the prefix plus 200 characters and an ellipsis.
TEST(CloseToTray, FailedNotificationStillHidesAndReportsReason) {
  tray::TrayState state;
  CloseRig rig;
  rig.notify_error = std::string(300, 'z');
  tray::handle_close_request(state, rig.hooks());
  EXPECT_EQ(rig.window.ops, std::vector<std::string>{"hide"});
  ASSERT_EQ(rig.emitted.size(), 1u);
  EXPECT_EQ(rig.emitted[0].payload["delivered"], false);
  EXPECT_EQ(rig.emitted[0].payload["reason"], "delivery_failed: " + std::string(200, 'z') + "…");
}

// With no tray on screen a hidden window could not be reached again, so the close requests exit
// with status 0 and leaves the window, the notification and the event alone.
TEST(CloseToTray, WithoutTrayTheCloseQuitsThroughTheExitPath) {
  tray::TrayState state;
  CloseRig rig;
  rig.tray_shown = false;
  tray::handle_close_request(state, rig.hooks());
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  EXPECT_TRUE(rig.window.ops.empty());  // not hidden: the exit path closes it
  EXPECT_TRUE(rig.notified.empty());
  EXPECT_TRUE(rig.emitted.empty());

  rig.tray_shown = true;  // a tray host appeared later: close to tray again, nothing more quits
  tray::handle_close_request(state, rig.hooks());
  EXPECT_EQ(rig.window.ops, std::vector<std::string>{"hide"});
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  // The earlier close that quit did not use up the hint, so the first close that really goes to
  // the tray still shows it.
  EXPECT_EQ(rig.notified.size(), 1u);
}

// Eight threads race for the flag of a fresh state, 50 times over, to give a non-atomic
// test-and-set many chances to let two callers win. The total is read only after all threads have
// joined.
TEST(CloseToTray, HintFlagIsClaimedOnceAcrossThreads) {
  for (int round = 0; round < 50; ++round) {
    tray::TrayState state;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += state.claim_hint() ? 1 : 0; });
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1);
    EXPECT_TRUE(state.hint_shown.load());
  }
}

// The window-event hook over the shell's window interface: close requests only.
class RecordingWindow : public shell::Window {
 public:
  const std::string& label() const override { return label_; }
  void show() override { ops.push_back("show"); }
  void hide() override { ops.push_back("hide"); }
  void set_focus() override { ops.push_back("focus"); }
  void minimize() override { ops.push_back("minimize"); }
  void unminimize() override { ops.push_back("unminimize"); }
  shell::Result<bool> is_minimized() const override { return false; }
  shell::Result<bool> is_visible() const override { return true; }
  void eval(const std::string&) override {}
  std::vector<std::string> ops;

 private:
  std::string label_ = "main";
};

// request_exit stays unset in the services: the tray is reported as shown, so the quitting branch
// is not taken.
TEST(CloseToTray, WindowEventHookActsOnCloseRequestsOnly) {
  tray::TrayState state;
  RecordingWindow window;
  std::vector<Emitted> emitted;
  int shown = 0;
  tray::HintServices services;
  services.tray_shown = [] { return true; };
  services.notifier = [&](const std::string&, const std::string&) -> shell::Status {
    ++shown;
    return shell::ok_status();
  };
  services.emit = [&](const std::string& e, const Json& p) { emitted.push_back({e, p}); };

  // An event of another kind must pass through untouched: not prevented, and no operation on the
  // window.
  shell::WindowEvent focus{shell::WindowEventKind::Focused};
  tray::show_tray_hint(state, window, focus, services);
  EXPECT_FALSE(focus.prevented);
  EXPECT_TRUE(window.ops.empty());

  shell::WindowEvent close{shell::WindowEventKind::CloseRequested};
  tray::show_tray_hint(state, window, close, services);
  EXPECT_TRUE(close.prevented);
  // The operation arrived through the shell::Window interface, which shows that the adapter
  // forwards hide to the real object.
  EXPECT_EQ(window.ops, std::vector<std::string>{"hide"});
  EXPECT_EQ(shown, 1);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload.dump(), R"({"delivered":true,"reason":null})");
}

TEST(TrayIcon, EmbeddedIconDecodesAndGarbageDoesNot) {
  auto icon = tray::companion_tray_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 64);
  EXPECT_EQ(icon->height, 64);
  ASSERT_EQ(icon->rgba.size(), 64u * 64u * 4u);
  EXPECT_EQ(icon->rgba[3], 0) << "corner pixel is transparent";
  // Pixels are stored row by row with four bytes each and alpha last. Row 32, column 32 is pixel
  // 32 * 64 + 32 = 2080, so its alpha byte is at 2080 * 4 + 3 = 8323.
  EXPECT_EQ(icon->rgba[(32 * 64 + 32) * 4 + 3], 255) << "centre pixel is opaque";

  // Starts with the first four bytes of the PNG signature and then departs from it, so the data
  // resembles a PNG at first but must still give no image.
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  EXPECT_FALSE(tray::decode_tray_icon(junk, sizeof junk).has_value());
  EXPECT_FALSE(tray::decode_tray_icon(nullptr, 0).has_value());
}

// Ids and labels are spelled out here and not taken from the constants, so changing a constant
// fails the test. Menu order matters too, as entries are compared by position.
TEST(TrayIcon, OptionsCarryIdTooltipAndMenuInOrder) {
  std::string chosen;
  auto o = tray::companion_tray_options([&](const std::string& id) { chosen = id; });
  EXPECT_EQ(o.id, "quor-companion-tray");
  EXPECT_EQ(o.tooltip, "QuorBench");
  ASSERT_EQ(o.menu.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"quor-companion-tray-toggle", "Показать/Скрыть окно"},
      {"quor-companion-tray-status", "Статус Companion"},
      {"quor-companion-tray-quit", "Выход"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(o.menu[i].id, expected[i].first);
    EXPECT_EQ(o.menu[i].label, expected[i].second);
    EXPECT_TRUE(o.menu[i].enabled);
  }
  EXPECT_TRUE(o.image.has_value());
  // Calls the stored callback directly to show that the caller's function was kept and receives
  // the item id unchanged.
  o.on_menu_event("quor-companion-tray-quit");
  EXPECT_EQ(chosen, "quor-companion-tray-quit");
}

}  // namespace
