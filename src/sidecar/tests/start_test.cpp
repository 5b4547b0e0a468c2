/*
 * Drives start_sidecar, shutdown_sidecar and daemon_bootstrap through a SidecarState and checks
 * their stderr text, published status, JSON answer and timing. The Start tests build inputs and
 * launch from them; a supervisor thread then publishes into state.shared, where the tests and
 * daemon_bootstrap read the result. The StopAll tests stop a state that holds no thread or one
 * placed there by hand, and the Bootstrap tests publish statuses themselves. Environment variables
 * steer the code and belong to the whole process, so they are set before the call that depends on
 * them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "helpers.hpp"
#include "quor/sidecar/bootstrap.hpp"
#include "quor/sidecar/shutdown.hpp"
#include "quor/sidecar/start.hpp"

namespace quor::sidecar {
namespace {

using namespace sidecar_test;
using Clock = std::chrono::steady_clock;

// The cleared variables keep the caller's shell from changing a result. TearDown runs before the
// members are destroyed, so the daemon is stopped while its temporary folder still exists.
class Start : public testing::Test {
 protected:
  TempDir t;
  SidecarState state = new_sidecar_state();
  ScopedEnv no_external{"QUOR_DAEMON_URL", std::nullopt};
  ScopedEnv no_token{"QUOR_DAEMON_TOKEN", std::nullopt};
  ScopedEnv behaving{"QUOR_TEST_MISBEHAVE", std::nullopt};

  // A supervisor joined by an earlier test may still be listed for a moment.
  void SetUp() override { wait_until([] { return !thread_named("quor-sidecar"); }, 1s); }

  SidecarStartInputs inputs() const {
    SidecarStartInputs in;
    in.exe_dir = build_dir();
    in.cwd = t.path();
    in.app_data_dir = {t / "home", ""};
    in.app_log_dir = {t / "home" / "logs", ""};
    // 0 asks for no particular port, so a port already taken on the machine cannot add a line to
    // the stderr text compared below.
    in.preferred_port = 0;
    in.policy.probe_timeout = 300ms;
    in.policy.readiness_retry = 20ms;
    return in;
  }
  // Returns only what was written before start_sidecar came back; later output of the supervisor
  // thread is not in it. gtest allows one stderr capture at a time, so each must end here.
  std::string start_capturing(const SidecarStartInputs& in) {
    testing::internal::CaptureStderr();
    start_sidecar(state, in);
    return testing::internal::GetCapturedStderr();
  }
  void TearDown() override { shutdown_sidecar(state); }
};

TEST_F(Start, AnExternalDaemonStartsNothing) {
  ScopedEnv url("QUOR_DAEMON_URL", " http://127.0.0.1:9/ ");
  EXPECT_EQ(start_capturing(inputs()), "[quor] $QUOR_DAEMON_URL is set; the bundled daemon is not started\n");
  EXPECT_FALSE(thread_named("quor-sidecar"));
  // No supervisor runs, so the status never becomes final. A bootstrap that waited for it would
  // sit until its timeout.
  EXPECT_EQ(current_sidecar_status(*state.shared), SidecarStatus(Starting{}));
  // Answered at once from the environment, whether or not anything listens there.
  auto began = Clock::now();
  // Surrounding blanks are cut but the trailing slash stays. Comparing the dumped text also fixes
  // the key order: url, token, source, detail.
  EXPECT_EQ(daemon_bootstrap(state).dump(), R"({"url":"http://127.0.0.1:9/","token":null,"source":"env","detail":null})");
  // The same state answered a null token a moment ago, so the variable is read at each call and
  // not remembered from the start.
  ScopedEnv token("QUOR_DAEMON_TOKEN", "\ttok ");
  EXPECT_EQ(daemon_bootstrap(state)["token"], "tok");
  EXPECT_LT(Clock::now() - began, 100ms);
  shutdown_sidecar(state);
  // With no supervisor to stop, shutdown leaves the status alone instead of publishing the stopped
  // message.
  EXPECT_EQ(current_sidecar_status(*state.shared), SidecarStatus(Starting{}));
}

TEST_F(Start, ABlankExternalAddressCountsAsUnset) {
  ScopedEnv url("QUOR_DAEMON_URL", "  \t ");
  start_sidecar(state, inputs());
  // Reaching Ready proves that the bundled daemon was launched and the blank address was not taken
  // for an external one.
  EXPECT_TRUE(is<Ready>(wait_status(*state.shared, is<Ready>, 5s)));
}

TEST_F(Start, NoExecutableFailsWithThePathsLookedAt) {
  SidecarStartInputs in = inputs();
  in.exe_dir = t / "bin";
  fs::create_directories(in.exe_dir);
  // Both candidate names appear in the order they are tried: the plain name, then the one with the
  // target suffix.
  const std::string reason = "the bundled quor daemon was not found; looked at: " + (t / "bin" / "quor").string() + ", " +
                             (t / "bin" / "quor-x86_64-unknown-linux-gnu").string();
  EXPECT_EQ(start_capturing(in), "[quor] no usable bundled daemon: " + reason + "\n");
  // The failure is already published when start_sidecar returns, so this reads it without waiting.
  EXPECT_EQ(current_sidecar_status(*state.shared), SidecarStatus(Failed{reason}));
  EXPECT_FALSE(thread_named("quor-sidecar"));
  EXPECT_EQ(daemon_bootstrap(state).dump(),
            Json({{"url", nullptr}, {"token", nullptr}, {"source", "none"}, {"detail", "bundled daemon unavailable: " + reason}})
                .dump());
  shutdown_sidecar(state);  // nothing ran: the reason stays
  EXPECT_EQ(current_sidecar_status(*state.shared), SidecarStatus(Failed{reason}));
}

TEST_F(Start, TokenAndInstanceIdAreSeparateDrawsOrNothingStarts) {
  SidecarStartInputs in = inputs();
  int draws = 0;
  in.mint_token = [&]() -> std::optional<std::string> {
    ++draws;
    return std::nullopt;  // neither getrandom nor /dev/urandom: no weaker source is tried
  };
  const std::string reason = "the system random source (getrandom, /dev/urandom) is unavailable; no daemon token was minted";
  EXPECT_EQ(start_capturing(in), "[quor] no usable bundled daemon: " + reason + "\n");
  EXPECT_EQ(current_sidecar_status(*state.shared), SidecarStatus(Failed{reason}));
  EXPECT_FALSE(thread_named("quor-sidecar"));

  // The first state already holds a final Failed, so the successful start gets its own. TearDown
  // stops only the fixture's state, which is why this one is shut down by hand.
  SidecarState second = new_sidecar_state();
  in.mint_token = [&]() -> std::optional<std::string> { return std::to_string(++draws) + std::string(31, 'a'); };
  start_sidecar(second, in);
  Ready ready = std::get<Ready>(wait_status(*second.shared, is<Ready>, 5s));
  shutdown_sidecar(second);
  // Each start draws twice, even when a draw yields nothing: 1 and 2 in the failed start, 3 and 4
  // in this one. That is why the token begins with 3.
  EXPECT_EQ(draws, 4);
  EXPECT_EQ(ready.token, "3" + std::string(31, 'a'));  // the first draw is the token, the second the instance id
}

TEST_F(Start, UnknownFoldersFallBackToAPrivateRuntimeFolder) {
  fs::create_directories(t / "run");
  // create_directories leaves the mode to the umask, while a runtime folder is expected to be open
  // to its owner alone.
  fs::permissions(t / "run", fs::perms::owner_all);
  ScopedEnv runtime("XDG_RUNTIME_DIR", (t / "run").string());
  SidecarStartInputs in = inputs();
  in.app_data_dir = {std::nullopt, "no home folder"};
  in.app_log_dir = {std::nullopt, "no home folder"};
  const fs::path home = t / "run" / "quorbench";
  std::string err = start_capturing(in);
  // Only the text before the starting line is compared whole, because that line carries a port
  // that differs from run to run.
  EXPECT_EQ(err.substr(0, err.find("[quor] starting")),
            "[quor] app_data_dir unavailable (no home folder); using the temp dir for the bundled daemon\n"
            "[quor] app_log_dir unavailable (no home folder); writing the daemon log to " +
                (home / "logs").string() + "\n");
  EXPECT_NE(err.find("(home " + home.string() + ", log " + (home / "logs" / "daemon.log").string() + ")"), std::string::npos);
  EXPECT_TRUE(is<Ready>(wait_status(*state.shared, is<Ready>, 5s)));
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  // The mask drops the file type bits: a private folder has mode 040700, and 040700 & 0777 is
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(home / "logs" / "daemon.log"));
}

TEST_F(Start, FallbackHomeIsNeverASharedGuessablePath) {
  ScopedEnv tmp("TMPDIR", t.path().string());
  fs::create_directories(t / "run");
  fs::create_directories(t / "elsewhere");
  fs::create_symlink(t / "elsewhere", t / "run" / "quorbench");  // planted link: not followed
  // Three runtime folders that must be passed over: unset, not absolute, and one whose quorbench
  // entry is already a link.
  const std::optional<std::string> runtimes[] = {std::nullopt, "relative/run", (t / "run").string()};
  std::vector<fs::path> seen;
  for (const auto& runtime : runtimes) {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    auto home = private_fallback_home();
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_EQ(home.value().parent_path(), t.path()) << runtime.value_or("(unset)");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(home.value().filename().string().rfind("quorbench-", 0), 0u);
    struct stat st {};
    // lstat describes the entry itself; stat would follow a link and report the folder behind it.
    ASSERT_EQ(::lstat(home.value().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    seen.push_back(home.value());
  }
  // Two calls under the same TMPDIR give different names, so the path cannot be known in advance.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
}

TEST_F(Start, ABusyPreferredPortGivesWayToAnEphemeralOne) {
  // Lives to the end of the test, so the preferred port stays taken while the sidecar starts.
  ScriptedServer holder([](const std::string&) { return std::string(); });
  SidecarStartInputs in = inputs();
  in.preferred_port = holder.port();
  std::string err = start_capturing(in);
  EXPECT_NE(err.find("[quor] loopback port " + std::to_string(holder.port()) + " is unavailable ("), std::string::npos) << err;
  Ready ready = std::get<Ready>(wait_status(*state.shared, is<Ready>, 5s));
  EXPECT_NE(ready.url, "http://127.0.0.1:" + std::to_string(holder.port()));
  // The starting line must name the replacement port, the same one that is published once the
  // daemon is ready.
  EXPECT_NE(err.find(" on " + ready.url + " (home "), std::string::npos) << err;
}

TEST(StopAll, WithNothingStartedReturnsAtOnce) {
  SidecarState state = new_sidecar_state();
  auto began = Clock::now();
  shutdown_sidecar(state);
  shutdown_sidecar(state);
  EXPECT_LT(Clock::now() - began, 50ms);
  EXPECT_EQ(current_sidecar_status(*state.shared), SidecarStatus(Starting{}));
  // The flag is raised even though there was nothing to stop and the status did not change.
  EXPECT_TRUE(state.shared->shutdown.load());
}

TEST(StopAll, OnTheSupervisorThreadItselfLetsTheThreadGo) {
  SidecarState state = new_sidecar_state();
  std::promise<void> handle_stored, returned;
  auto stored = handle_stored.get_future().share();
  std::thread worker([&state, stored, &returned] {
    // Without this wait the worker could call shutdown before its own handle is in the state, and
    // the self-join case would not be reached.
    stored.wait();
    shutdown_sidecar(state);  // joining itself would deadlock or throw
    returned.set_value();
  });
  with_lock(state.supervisor->mutex, [&] { state.supervisor->thread = std::move(worker); });
  handle_stored.set_value();
  EXPECT_EQ(returned.get_future().wait_for(2s), std::future_status::ready);
  // The handle has left the state; destroying a std::thread that is still joinable would end the
  // process.
  EXPECT_FALSE(state.supervisor->thread.has_value());
  EXPECT_EQ(current_sidecar_status(*state.shared), SidecarStatus(Failed{SIDECAR_STOPPED_MESSAGE}));
}

TEST(StopAll, WakesWaitersAndTheSupervisorAtOnce) {
  SidecarState state = new_sidecar_state();
  // Stands in for a supervisor in a long pause. It holds its own copy of the shared pointer, and
  // only the shutdown can end the wait early.
  std::thread waiting_supervisor([shared = state.shared] { wait_or_shutdown(*shared, 30s); });
  with_lock(state.supervisor->mutex, [&] { state.supervisor->thread = std::move(waiting_supervisor); });
  ScopedEnv timeout("QUOR_SIDECAR_BOOTSTRAP_TIMEOUT_MS", "30000");
  auto answer = std::async(std::launch::async, [&] { return daemon_bootstrap(state); });
  // Gives the async call time to begin waiting, so that the shutdown has a sleeper to wake.
  std::this_thread::sleep_for(100ms);
  auto began = Clock::now();
  shutdown_sidecar(state);
  EXPECT_LT(Clock::now() - began, 500ms);
  ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(answer.get()["detail"], "bundled daemon unavailable: the bundled quor daemon was stopped");
}

// No daemon is started here: the tests publish each status by hand and look only at the answer.
class Bootstrap : public testing::Test {
 protected:
  SidecarState state = new_sidecar_state();
  ScopedEnv no_external{"QUOR_DAEMON_URL", std::nullopt};
};

TEST_F(Bootstrap, AnswersAtOnceFromAFinalStatus) {
  ScopedEnv timeout("QUOR_SIDECAR_BOOTSTRAP_TIMEOUT_MS", "5000");
  auto began = Clock::now();
  publish_sidecar_status(*state.shared, Ready{"http://127.0.0.1:4242", "t0k"});
  EXPECT_EQ(daemon_bootstrap(state).dump(), R"({"url":"http://127.0.0.1:4242","token":"t0k","source":"sidecar","detail":null})");
  publish_sidecar_status(*state.shared, Failed{"it broke"});
  EXPECT_EQ(daemon_bootstrap(state).dump(),
            R"({"url":null,"token":null,"source":"none","detail":"bundled daemon unavailable: it broke"})");
  EXPECT_LT(Clock::now() - began, 100ms);
  EXPECT_EQ(daemon_bootstrap(nullptr)["detail"],
            "bundled daemon unavailable: the sidecar supervisor state was not registered");
  EXPECT_EQ(daemon_bootstrap_task_failed("cancelled")["detail"],
            "bundled daemon unavailable: the sidecar bootstrap task failed: cancelled");
}

TEST_F(Bootstrap, TimesOutWithTheRestartReason) {
  ScopedEnv timeout("QUOR_SIDECAR_BOOTSTRAP_TIMEOUT_MS", "300");
  const std::pair<SidecarStatus, std::string> cases[] = {
      {Starting{}, "the bundled quor daemon was not healthy within 300 ms"},
      {Restarting{"it died; restarting (attempt 2 of 8)"},
       "the bundled quor daemon was not healthy within 300 ms (it died; restarting (attempt 2 of 8))"},
  };
  for (const auto& [status, error] : cases) {
    publish_sidecar_status(*state.shared, status);
    auto began = Clock::now();
    EXPECT_EQ(daemon_bootstrap(state)["detail"], "bundled daemon unavailable: " + error);
    auto took = Clock::now() - began;
    // The lower bound shows that neither status counts as final: the call waits out the full 300
    // ms before it answers.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1s);
  }
}

TEST_F(Bootstrap, ReturnsAsSoonAsTheDaemonIsReady) {
  ScopedEnv timeout("QUOR_SIDECAR_BOOTSTRAP_TIMEOUT_MS", "10000");
  publish_sidecar_status(*state.shared, Restarting{"again"});
  std::thread later([&] {
    std::this_thread::sleep_for(150ms);
    publish_sidecar_status(*state.shared, Restarting{"still"});  // a change that is not final keeps it waiting
    std::this_thread::sleep_for(50ms);
    publish_sidecar_status(*state.shared, Ready{"http://127.0.0.1:1", "tok"});
  });
  auto began = Clock::now();
  EXPECT_EQ(daemon_bootstrap(state)["source"], "sidecar");
  // Ready arrives after about 150 + 50 = 200 ms, so an answer within 1 s came from the wake-up and
  // not from the 10 s timeout.
  EXPECT_LT(Clock::now() - began, 1s);
  later.join();
}

}  // namespace
}  // namespace quor::sidecar
