// Notifications against a real server on the session bus (quor-notify-recorder), and with none.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "peer.hpp"
#include "quor/text.hpp"
#include "quor/tray/notify.hpp"
#include "quor/tray/tray.hpp"

namespace {

using quor::Json;
namespace tray = quor::tray;

// Gives each test its own directory for the recorder's log and output. The server is started by
// the test itself, so a test that skips start_server runs with no recorder on the bus.
class NotifyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = peer::temp_dir();
    ASSERT_FALSE(dir_.empty());
    log_ = dir_ + "/notifications.jsonl";
  }
  void TearDown() override {
    // The recorder is stopped before the directory goes, because its log and its captured output
    // both live there.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // `markup` makes the recorder offer the body-markup capability. An ASSERT that fails in here
  // leaves only this helper, and the test body carries on.
  void start_server(bool markup) {
    std::vector<std::string> argv = {QUOR_NOTIFY_RECORDER, "--log", log_};
    if (markup) argv.push_back("--markup");
    server_ = std::make_unique<peer::Process>(argv, dir_ + "/server.out");
    ASSERT_TRUE(server_->started()) << server_->error();
    // Waiting for "ready" keeps the first notification from being sent before the recorder owns
    // the bus name.
    ASSERT_FALSE(server_->wait_event("ready").is_null()) << "the recorder did not take the bus name";
  }
  // Reads the whole log anew on each call; if the file was never created the list is empty.
  std::vector<nlohmann::json> recorded() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::string dir_, log_;
  std::unique_ptr<peer::Process> server_;
};

TEST_F(NotifyPeer, DeliversSummaryAndBodyAsGiven) {
  start_server(false);
  // The text mixes markup characters with a tab and a line feed, the two control characters that
  // validation lets through.
  auto out = tray::notify_companion({"Агент ждёт", "Нужно одобрение: rm -rf <dir> & co\tвкладка\nстрока"},
                                    tray::desktop_notifier("QuorBench"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value().dump(), R"({"delivered":true,"permission":"granted","reason":null})");
  auto got = recorded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["app_name"], "QuorBench");
  EXPECT_EQ(got[0]["summary"], "Агент ждёт");
  // Without the body-markup capability the server shows text literally, so nothing is escaped.
  EXPECT_EQ(got[0]["body"], "Нужно одобрение: rm -rf <dir> & co\tвкладка\nстрока");
}

TEST_F(NotifyPeer, EscapesBodyForMarkupServers) {
  start_server(true);
  // The same kind of markup goes into both fields, to show that escaping touches the body and
  // leaves the summary alone.
  auto out = tray::notify_companion({"<b>title</b>", "<a href='x'>click</a> & \"more\""},
                                    tray::desktop_notifier("QuorBench"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value()["delivered"], true);
  auto got = recorded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["summary"], "<b>title</b>") << "the summary is plain text by protocol";
  EXPECT_EQ(got[0]["body"], "&lt;a href=&apos;x&apos;&gt;click&lt;/a&gt; &amp; &quot;more&quot;");
}

TEST_F(NotifyPeer, NoServiceIsAReportedFailure) {
  auto out = tray::notify_companion({"t", "b"}, tray::desktop_notifier("QuorBench"));
  // The call itself succeeds although nothing was shown: the failure is carried inside the value,
  // as `delivered` and `reason`.
  ASSERT_TRUE(out.ok());
  const Json& j = out.value();
  EXPECT_EQ(j["delivered"], false);
  EXPECT_EQ(j["permission"], "granted");
  ASSERT_TRUE(j["reason"].is_string());
  std::string reason = j["reason"];
  EXPECT_EQ(reason.rfind("delivery_failed: ", 0), 0u) << reason;
  EXPECT_GT(reason.size(), std::string("delivery_failed: ").size());
  // 17 is the length of "delivery_failed: ", and 201 allows for 200 characters of error text plus
  // the ellipsis.
  EXPECT_LE(quor::text::code_points(reason), 17u + 201u);
}

TEST_F(NotifyPeer, CloseToTrayNotifiesOnceThroughTheDesktop) {
  start_server(false);
  tray::TrayState state;
  int hides = 0, prevented = 0;
  std::vector<Json> hints;
  tray::Notifier desktop = tray::desktop_notifier("QuorBench");
  tray::CloseHooks hooks;
  // `request_exit` is left empty: while `tray_shown` answers true the close only hides the window,
  // and the exit path is not taken.
  hooks.prevent_close = [&] { ++prevented; };
  hooks.window.hide = [&] { ++hides; };
  hooks.tray_shown = [] { return true; };
  hooks.notify = [&](const std::string& t, const std::string& b) {
    return tray::show_companion_notification(desktop, t, b);
  };
  hooks.emit = [&](const std::string& e, const Json& p) {
    EXPECT_EQ(e, tray::TRAY_HINT_EVENT);
    hints.push_back(p);
  };
  tray::handle_close_request(state, hooks);
  // The second close shares the state with the first, so the window is hidden again but the hint
  // is already claimed.
  tray::handle_close_request(state, hooks);
  EXPECT_EQ(prevented, 2);
  EXPECT_EQ(hides, 2);
  auto got = recorded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["summary"], "Quor Bench продолжает работать");
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].dump(), R"({"delivered":true,"reason":null})");

  // With the server gone, a fresh process's first close still hides and says why nothing showed.
  server_.reset();
  // A new TrayState stands in for a new process, because the once-only flag lives in it. With the
  // old one no hint would be emitted here.
  tray::TrayState fresh;
  hints.clear();
  tray::handle_close_request(fresh, hooks);
  EXPECT_EQ(hides, 3);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0]["delivered"], false);
  EXPECT_EQ(hints[0]["reason"].get<std::string>().rfind("delivery_failed: ", 0), 0u);
}

}  // namespace
