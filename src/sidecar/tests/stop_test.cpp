#include <gtest/gtest.h>

#include <sys/wait.h>

#include "helpers.hpp"
#include "quor/sidecar/launch.hpp"

namespace quor::sidecar {
namespace {

using namespace sidecar_test;
using Clock = std::chrono::steady_clock;

struct StopFixture : testing::Test {
  TempDir t;
  SidecarLaunch launch() {
    return SidecarLaunch{quor_binary(), t / "home", t / "home" / "workspace", t / "logs", "f00d" + std::string(28, '1'),
                         "iid", choose_loopback_port(0).value()};
  }
  std::string log() { return read_file(t / "logs" / "daemon.log"); }
  bool logged(const std::string& s) { return log().find(s) != std::string::npos; }
};

struct StopCase {
  const char* behaviour;
  const char* ready_line;        // waited for before the stop
  bool verified;                 // it passed a health check with our instance id, so it may get the token
  bool graceful;                 // the shutdown request was accepted
  const char* term_line;         // how the daemon reports SIGTERM, or nullptr when none may come
  milliseconds at_least, below;  // duration of the stop
};

TEST_F(StopFixture, StopSequenceEscalatesAsNeeded) {
  SidecarPolicy p;
  p.shutdown_request_timeout = 300ms;
  p.exit_wait = 400ms;
  p.exit_poll = 10ms;
  const StopCase cases[] = {
      {"", "listening on", true, true, nullptr, 0ms, 350ms},
      {"grandchild", "listening on", true, true, nullptr, 0ms, 350ms},
      {"shutdown-status=500,ignore-sigterm,ignore-stdin", "listening on", true, false, "SIGTERM received and ignored",
       400ms, 900ms},
      {"shutdown-linger,ignore-sigterm,ignore-stdin", "listening on", true, true, "SIGTERM received and ignored", 800ms,
       1300ms},
      {"never-listen,ignore-stdin", "never listening", false, false, "SIGTERM received; exiting", 0ms, 350ms},
      {"exit-now", "exiting at once", false, false, nullptr, 0ms, 100ms},
      // Listening but never checked: whatever holds the port is not sent the token.
      {"ignore-stdin", "listening on", false, false, "SIGTERM received; exiting", 0ms, 350ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    fs::remove_all(t / "logs");
    ScopedEnv misbehave("QUOR_TEST_MISBEHAVE", std::string(c.behaviour));
    auto spawned = spawn_sidecar_child(launch(), p);
    ASSERT_TRUE(spawned) << spawned.error().message;
    SidecarChild& child = *spawned.value();
    const pid_t pid = child.pid();
    ASSERT_TRUE(wait_until([&] { return logged(c.ready_line); }, 5s)) << log();
    if (std::string(c.behaviour) == "exit-now") {
      ASSERT_TRUE(wait_until([&] { return child.poll() == ChildPoll::Exited; }, 5s));
    }
    if (c.verified) child.mark_verified();
    std::optional<pid_t> grandchild;
    if (std::string(c.behaviour) == "grandchild") {
      ASSERT_TRUE(wait_until([&] { return logged("grandchild pid "); }, 5s));
      std::string l = log();
      grandchild = std::stoi(l.substr(l.find("grandchild pid ") + 15));
      ASSERT_TRUE(process_alive(*grandchild));
    }

    auto start = Clock::now();
    shutdown_sidecar_child(child);
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_TRUE(child.stopped());
    EXPECT_EQ(logged("shutdown requested over HTTP"), c.graceful) << log();
    EXPECT_EQ(logged("SIGTERM"), c.term_line != nullptr) << log();
    if (c.term_line != nullptr) {
      EXPECT_TRUE(logged(c.term_line)) << log();
    }
    // Reaped, and nothing of its group is left (the grandchild ignored SIGTERM and met SIGKILL).
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(wait_until([&] { return live_group_members(pid).empty(); }, 1s));
    if (grandchild) {
      EXPECT_FALSE(process_alive(*grandchild));
    }

    start = Clock::now();
    shutdown_sidecar_child(child);  // a stopped record has nothing left to do
    EXPECT_LT(Clock::now() - start, 50ms);
  }
}

TEST_F(StopFixture, ProductionWaitsForADaemonThatStaysAfterAgreeing) {
  // Accepts the request, stays, ignores SIGTERM: 1.5 s for the exit, 1.5 s after SIGTERM, then SIGKILL.
  ScopedEnv misbehave("QUOR_TEST_MISBEHAVE", "shutdown-linger,ignore-sigterm,ignore-stdin");
  auto spawned = spawn_sidecar_child(launch(), SidecarPolicy{});
  ASSERT_TRUE(spawned) << spawned.error().message;
  ASSERT_TRUE(wait_until([&] { return logged("listening on"); }, 5s));
  spawned.value()->mark_verified();
  auto start = Clock::now();
  spawned.value().reset();  // dropping the record runs the stop sequence
  auto took = Clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_TRUE(logged("shutdown requested over HTTP"));
  EXPECT_TRUE(logged("SIGTERM received and ignored"));
}

}  // namespace
}  // namespace quor::sidecar
