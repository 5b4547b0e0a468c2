/*
 * Runs the real supervisor loop against a daemon told to misbehave, and checks restarts, port
 * choice, failure counting and prompt stopping. A test picks a behaviour, start() puts it in the
 * environment and launches, and the results come back by three routes: the status in state.shared,
 * the daemon log, and a file with one pid per launch. Most checks wait for a log line or a launch
 * count before they look further, because the supervisor works on its own thread. Any change to
 * the policy must come before start(), which copies it into the inputs.
 */
#include <gtest/gtest.h>

#include <regex>

#include "helpers.hpp"
#include "quor/sidecar/bootstrap.hpp"
#include "quor/sidecar/launch.hpp"
#include "quor/sidecar/shutdown.hpp"
#include "quor/sidecar/start.hpp"

namespace quor::sidecar {
namespace {

using namespace sidecar_test;
using Clock = std::chrono::steady_clock;

// The production loop at roughly a twentieth of its speed.
SidecarPolicy scaled_policy() {
  SidecarPolicy p;
  // Readiness failures are told apart by this limit: the quick cases must fail within 800 ms, the
  // others no sooner than the full 1000 ms.
  p.readiness_timeout = 1000ms;
  p.probe_timeout = 150ms;
  p.readiness_retry = 20ms;
  p.liveness_step = 20ms;
  p.liveness_interval = 100ms;
  // Lies between the two lifetimes used by the Uptime cases, 150 ms and 900 ms, so one falls short
  // of it and the other outlasts it.
  p.stable_uptime = 600ms;
  p.backoff_base = 10ms;
  p.backoff_cap = 80ms;
  p.give_up_pause = 300ms;
  // Short enough to keep the suite quick, long enough that a busy machine still answers the shutdown request.
  p.shutdown_request_timeout = 2s;
  p.exit_wait = 2s;
  p.exit_poll = 10ms;
  return p;
}

// Holds one supervised daemon per test with its own home, log and launch file. TearDown stops the
// supervisor before the members it relies on are destroyed.
class Supervised : public testing::Test {
 protected:
  TempDir t;
  SidecarState state = new_sidecar_state();
  SidecarPolicy policy = scaled_policy();
  ScopedEnv no_external{"QUOR_DAEMON_URL", std::nullopt};
  // The launched process adds its pid here, so the number of lines is the number of launches,
  // counted apart from what the supervisor logs.
  ScopedEnv launches{"QUOR_TEST_LAUNCH_FILE", (t / "launches").string()};
  // Empty until start(), since the behaviour differs by test; it then stays set so that restarted
  // daemons inherit it too.
  std::optional<ScopedEnv> misbehave;

  fs::path log_dir() const { return t / "home" / "logs"; }
  std::string log() const { return read_file(log_dir() / "daemon.log"); }
  bool logged(const std::string& s) const { return log().find(s) != std::string::npos; }
  std::size_t count_logged(const std::string& s) const {
    std::size_t n = 0;
    std::string l = log();
    for (auto at = l.find(s); at != std::string::npos; at = l.find(s, at + 1)) ++n;
    return n;
  }
  std::vector<pid_t> launched() const {
    std::vector<pid_t> out;
    for (const auto& line : lines_of(read_file(t / "launches"))) out.push_back(std::stoi(line));
    return out;
  }
  std::vector<std::string> spawn_ports() const {
    std::vector<std::string> out;
    // Takes the digits after --port: "spawning /x/quor --port 40123 " gives "40123". The list
    // keeps log order, so entry 0 is the first attempt.
    std::regex spawn(R"(spawning \S+ --port (\d+) )");
    for (const auto& line : lines_of(log())) {
      std::smatch m;
      if (std::regex_search(line, m, spawn)) out.push_back(m[1]);
    }
    return out;
  }

  SidecarStartInputs inputs() const {
    SidecarStartInputs in;
    in.exe_dir = build_dir();
    in.cwd = t.path();
    in.app_data_dir = {t / "home", ""};
    in.app_log_dir = {log_dir(), ""};
    in.preferred_port = 0;
    in.policy = policy;
    return in;
  }
  void start(const std::string& behaviour) {
    // Must precede start_sidecar, because a child process receives its environment when it is
    // spawned.
    misbehave.emplace("QUOR_TEST_MISBEHAVE", behaviour);
    start_sidecar(state, inputs());
  }
  Ready wait_ready(std::chrono::milliseconds limit = 5s) {
    SidecarStatus s = wait_status(*state.shared, is<Ready>, limit);
    // ADD_FAILURE is used because the ASSERT macros work only in functions that return void. The
    // caller goes on with an empty Ready, and the log is printed beside the failure.
    if (!is<Ready>(s)) ADD_FAILURE() << "not ready: " << status_text(s) << "\n" << log();
    return is<Ready>(s) ? std::get<Ready>(s) : Ready{};
  }
  void TearDown() override { shutdown_sidecar(state); }
};

std::uint16_t port_of(const std::string& url) { return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

TEST_F(Supervised, ServesThenStopsInOrder) {
  testing::internal::CaptureStderr();
  start("");
  Ready ready = wait_ready();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::regex_match(ready.url, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << ready.url;
  EXPECT_TRUE(std::regex_match(ready.token, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(thread_named("quor-sidecar"));
  const std::string log_file = (log_dir() / "daemon.log").string();
  EXPECT_NE(err.find("[quor] starting the bundled daemon " + (build_dir() / "quor").string() + " on " + ready.url +
                     " (home " + (t / "home").string() + ", log " + log_file + ")\n"),
            std::string::npos)
      << err;
  // Asserted rather than expected, since the next line indexes the list.
  ASSERT_EQ(launched().size(), 1u);
  const pid_t pid = launched()[0];
  EXPECT_NE(err.find("[quor] bundled daemon pid " + std::to_string(pid) + " starting on " + ready.url + " (log " +
                     log_file + ")\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(std::holds_alternative<Compatible>(probe_health(port_of(ready.url), "", 1s)));
  EXPECT_EQ(daemon_bootstrap(state).dump(),
            Json({{"url", ready.url}, {"token", ready.token}, {"source", "sidecar"}, {"detail", nullptr}}).dump());

  shutdown_sidecar(state);
  // The daemon accepted the request (so it got the token), its group is gone, and no one is sent to it again.
  EXPECT_TRUE(logged("quor: shutdown requested over HTTP")) << log();
  // The accepted request was enough to end the daemon, so the stop never had to go on to a signal.
  EXPECT_FALSE(logged("SIGTERM")) << log();
  EXPECT_TRUE(live_group_members(pid).empty());
  // The kernel may list a joined thread for a moment longer.
  EXPECT_TRUE(wait_until([] { return !thread_named("quor-sidecar"); }, 1s));
  EXPECT_EQ(current_sidecar_status(*state.shared), SidecarStatus(Failed{SIDECAR_STOPPED_MESSAGE}));
  EXPECT_EQ(daemon_bootstrap(state)["detail"], "bundled daemon unavailable: the bundled quor daemon was stopped");
  auto again = Clock::now();
  shutdown_sidecar(state);
  EXPECT_LT(Clock::now() - again, 50ms);
  // Still one launch: the exit caused by the stop was not taken for a crash and restarted.
  EXPECT_EQ(launched().size(), 1u);
}

TEST_F(Supervised, KilledDaemonComesBackOnTheSamePort) {
  start("");
  Ready first = wait_ready();
  ASSERT_EQ(launched().size(), 1u);
  ::kill(launched()[0], SIGKILL);
  // The status may still be the first daemon's Ready just after the kill, so wait for the second
  // launch before asking for Ready again.
  ASSERT_TRUE(wait_until([&] { return launched().size() == 2; }, 5s)) << log();
  Ready second = wait_ready();
  EXPECT_EQ(second.url, first.url);
  // Address and token both survive the restart, so a client that fetched them earlier can go on
  // using them.
  EXPECT_EQ(second.token, first.token);
  EXPECT_TRUE(logged("the quor daemon exited unexpectedly (signal: 9 (SIGKILL)) after 0 s of service")) << log();
  EXPECT_TRUE(logged("the quor daemon exited unexpectedly (signal: 9 (SIGKILL)); restarting (attempt 1 of 8)")) << log();
  auto ports = spawn_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);
}

struct ReadinessCase {
  const char* behaviour;
  const char* message;  // regex of the failure text; PORT, ID and LOG stand for the values of the attempt
  bool quick;           // fails well before the readiness timeout
};

// gtest finds this overload by argument type and prints the behaviour instead of the raw bytes of
// the struct.
void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.behaviour; }

// Supervised already derives from testing::Test, so only the parameter interface is added here.
class ReadinessFailure : public Supervised, public testing::WithParamInterface<ReadinessCase> {};

TEST_P(ReadinessFailure, FailsTheAttemptAndMovesToAFreshPort) {
  const ReadinessCase& c = GetParam();
  auto began = Clock::now();
  start(c.behaviour);
  ASSERT_TRUE(wait_until([&] { return logged("(attempt 1 of 8)"); }, 5s)) << log();
  auto took = Clock::now() - began;
  if (c.quick) {
    EXPECT_LT(took, 800ms);
  }
  else EXPECT_GE(took, policy.readiness_timeout);
  // The second spawn line is what carries the new port, and it comes after the failure message.
  ASSERT_TRUE(wait_until([&] { return spawn_ports().size() >= 2; }, 5s)) << log();
  // Stops the loop before the log is examined, so that no further attempts are added between the
  // reads below.
  shutdown_sidecar(state);

  const auto ports = spawn_ports();
  std::string pattern = c.message;
  auto put = [&](const std::string& key, const std::string& value) {
    // The search resumes behind the inserted text, so a value that contains its own key is not
    // expanded again.
    for (auto at = pattern.find(key); at != std::string::npos; at = pattern.find(key, at + value.size())) {
      pattern.replace(at, key.size(), value);
    }
  };
  // The log path goes in last; put in earlier, a folder name containing ID or PORT would be
  // altered by the later replacements.
  put("ID", "[0-9a-f]{32}");
  put("PORT", ports[0]);
  // Escapes the path for use inside a regex, so "daemon.log" becomes "daemon\.log" and its dot
  // matches only a dot.
  put("LOG", std::regex_replace((log_dir() / "daemon.log").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
  std::regex expected(R"(\[quor-sidecar \d+\] )" + pattern + R"(; restarting \(attempt 1 of 8\))");
  bool found = false;
  for (const auto& line : lines_of(log())) found = found || std::regex_match(line, expected);
  EXPECT_TRUE(found) << pattern << "\n" << log();
  // A daemon that never became healthy loses its port, unlike one that served first and then died.
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_TRUE(logged("switching sidecar port from " + ports[0] + " to free ephemeral port " + ports[1])) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadinessFailure,
    testing::Values(
        ReadinessCase{"exit-now", R"(the quor daemon exited before answering /health \(exit status: 3\); log: LOG)", true},
        ReadinessCase{"instance-id=someone-else",
                      R"(127\.0\.0\.1:PORT answered an incompatible /health \(health payload reported foreign instanceId )"
                      R"("someone-else" \(expected "ID"\)\); log: LOG)",
                      true},
        ReadinessCase{"no-instance-id",
                      R"(127\.0\.0\.1:PORT answered an incompatible /health \(health payload reported no instanceId )"
                      R"(\(expected "ID"\)\); log: LOG)",
                      true},
        ReadinessCase{"health-status=503",
                      R"(127\.0\.0\.1:PORT answered an incompatible /health \(/health returned HTTP 503, expected 200\); log: LOG)",
                      true},
        ReadinessCase{"health-body=oversized",
                      R"(127\.0\.0\.1:PORT answered an incompatible /health \(health payload is not compatible JSON: .*\); log: LOG)",
                      true},
        ReadinessCase{"never-listen",
                      R"(the quor daemon did not answer a compatible /health on 127\.0\.0\.1:PORT within 1 s; log: LOG)",
                      false}));

TEST_F(Supervised, GivesUpAfterEightFailuresPausesAndCountsAgain) {
  // The expected texts below say "retrying in 1 s", which follows from this value; changing one
  // means changing the other.
  policy.give_up_pause = 1000ms;
  start("exit-now,only-first=9");  // eight failures, the pause, one more failure, then a healthy daemon
  wait_ready(10s);
  std::vector<std::string> attempts;
  // Collects just the counting part of each matching line. The eighth failure writes two such
  // lines, so the list has 7 restarts + 2 give-up lines + 1 fresh attempt = 10 entries.
  std::regex counted(R"(restarting \(attempt \d of 8\)$|\(gave up after \d+ attempts; retrying in \d+ s\)$|)"
                     R"(gave up after \d+ consecutive failures; retrying in \d+ s$)");
  for (const auto& line : lines_of(log())) {
    std::smatch m;
    if (std::regex_search(line, m, counted)) attempts.push_back(m[0]);
  }
  const std::vector<std::string> expected = {
      "restarting (attempt 1 of 8)", "restarting (attempt 2 of 8)", "restarting (attempt 3 of 8)",
      "restarting (attempt 4 of 8)", "restarting (attempt 5 of 8)", "restarting (attempt 6 of 8)",
      "restarting (attempt 7 of 8)", "(gave up after 8 attempts; retrying in 1 s)",
      "gave up after 8 consecutive failures; retrying in 1 s", "restarting (attempt 1 of 8)"};
  EXPECT_EQ(attempts, expected) << log();
  // 8 failures before the pause, 1 after it and the healthy daemon make 10 launches.
  EXPECT_EQ(launched().size(), 10u);
}

TEST_F(Supervised, FourMissedProbesRestartTheDaemon) {
  start("silent-after=300,only-first=1");
  Ready first = wait_ready();
  ASSERT_TRUE(wait_until([&] { return launched().size() == 2; }, 5s)) << log();
  EXPECT_TRUE(logged("the quor daemon stopped answering /health (4 probes in a row) and was restarted; "
                     "restarting (attempt 1 of 8)"))
      << log();
  // Each launch logs one such line, so a count of 2 means the replacement is up, and the Ready
  // read next is not a leftover.
  ASSERT_TRUE(wait_until([&] { return logged("listening") && count_logged("listening on") == 2; }, 5s));
  EXPECT_EQ(wait_ready().url, first.url);  // the port could still be bound, so it was kept
}

TEST_F(Supervised, FewerMissedProbesAreForgiven) {
  // Silent for about two probe rounds: some probes are missed, never four in a row.
  start("silent-after=300,silent-for=350");
  wait_ready();
  // The silence is over after about 300 + 350 = 650 ms, which leaves more than a second for a
  // wrong restart to show.
  std::this_thread::sleep_for(2s);
  // Proves that a probe really went unanswered; otherwise the test could pass without testing
  // anything.
  EXPECT_GE(count_logged("holding a connection without answering"), 1u) << log();
  EXPECT_EQ(launched().size(), 1u) << log();
  EXPECT_TRUE(is<Ready>(current_sidecar_status(*state.shared)));
}

struct UptimeCase {
  const char* behaviour;
  const char* must_log;
  const char* must_not_log;  // nullptr: nothing to rule out
};

void PrintTo(const UptimeCase& c, std::ostream* os) { *os << c.behaviour; }

class Uptime : public Supervised, public testing::WithParamInterface<UptimeCase> {};

TEST_P(Uptime, StableServiceResetsTheFailureCount) {
  start(GetParam().behaviour);
  // Three launches mean two counted failures, the fewest that can tell a reset count from a
  // growing one.
  ASSERT_TRUE(wait_until([&] { return launched().size() >= 3; }, 10s)) << log();
  shutdown_sidecar(state);
  EXPECT_TRUE(logged(GetParam().must_log)) << log();
  if (GetParam().must_not_log != nullptr) {
    EXPECT_FALSE(logged(GetParam().must_not_log)) << log();
  }
  auto ports = spawn_ports();
  // The port never changes in either case, because the daemon had become healthy before it died.
  EXPECT_EQ(std::count(ports.begin(), ports.end(), ports[0]), static_cast<long>(ports.size())) << log();
}

INSTANTIATE_TEST_SUITE_P(Cases, Uptime,
                         testing::Values(
                             // Dies after the stable uptime each time: every failure is attempt 1 again.
                             UptimeCase{"die-after=900", "(attempt 1 of 8)", "(attempt 2 of 8)"},
                             // Dies quickly twice in a row: the second failure counts as attempt 2.
                             UptimeCase{"die-after=150", "(exit status: 4); restarting (attempt 2 of 8)", nullptr}));

struct StopCase {
  const char* behaviour;
  const char* wait_for;  // log text that shows the supervisor is where the case wants it
  SidecarPolicy policy;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.behaviour; }

class StopWhileWaiting : public Supervised, public testing::WithParamInterface<StopCase> {};

TEST_P(StopWhileWaiting, EndsAtOnce) {
  // Replaces the fixture's policy before start() copies it into the inputs.
  policy = GetParam().policy;
  start(GetParam().behaviour);
  ASSERT_TRUE(wait_until([&] { return logged(GetParam().wait_for); }, 5s)) << log();
  auto began = Clock::now();
  shutdown_sidecar(state);
  // The supervisor is inside a 20 s wait in both cases, so finishing this soon shows that the
  // shutdown interrupted it.
  EXPECT_LT(Clock::now() - began, 700ms);
  EXPECT_TRUE(wait_until([] { return !thread_named("quor-sidecar"); }, 1s));
}

SidecarPolicy long_backoff() {
  SidecarPolicy p = scaled_policy();
  // With base and cap equal, the first pause already lasts the full 20 s, and the stop is sure to
  // fall within it.
  p.backoff_base = p.backoff_cap = 20s;
  return p;
}
SidecarPolicy long_readiness() {
  SidecarPolicy p = scaled_policy();
  // Paired with a daemon that never listens, this keeps the supervisor in its readiness loop until
  // the stop arrives.
  p.readiness_timeout = 20s;
  return p;
}

INSTANTIATE_TEST_SUITE_P(Cases, StopWhileWaiting,
                         testing::Values(StopCase{"exit-now", "(attempt 1 of 8)", long_backoff()},
                                         StopCase{"never-listen", "never listening on purpose", long_readiness()}));

}  // namespace
}  // namespace quor::sidecar
