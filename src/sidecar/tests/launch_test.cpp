/*
 * Checks how the daemon executable is found and how it is started, logged and ended. The location
 * tests lay out small trees of files and links and compare the path chosen. The spawn tests share
 * a fixture with short timeouts, start the built daemon, wait until its log or /health shows that
 * it is up, and then look at its environment, its log files or the way it ends. Environment
 * overrides have to be in place before the spawn, since the child inherits them at that moment.
 */
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>

#include "helpers.hpp"
#include "quor/sidecar/launch.hpp"
#include "quor/sidecar/loopback.hpp"

namespace quor::sidecar {
namespace {

using namespace sidecar_test;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  write_file(p, "#!/bin/sh\n");
}

TEST(DaemonLocation, CandidatesInOrder) {
  TempDir t;
  const fs::path exe = t / "app";
  const fs::path co = t / "checkout";
  // Each case builds its own tree through lay_out; expected is empty when no candidate may be
  // chosen.
  struct Case {
    const char* name;
    std::function<void()> lay_out;
    bool checkout;
    std::optional<fs::path> expected;
  };
  const std::string triple = std::string("quor-") + SIDECAR_TARGET_TRIPLE;
  const Case cases[] = {
      {"both beside the executable: the plain name", [&] { touch(exe / "quor"); touch(exe / triple); }, false, exe / "quor"},
      {"only the triple name", [&] { touch(exe / triple); }, false, exe / triple},
      {"a folder named quor is skipped", [&] { fs::create_directories(exe / "quor"); touch(exe / triple); }, false,
       exe / triple},
      {"a link to a regular file is used as the link",
       [&] { touch(t / "real-quor"); fs::create_directories(exe); fs::create_symlink(t / "real-quor", exe / "quor"); },
       false, exe / "quor"},
      {"a dangling link is skipped", [&] { fs::create_directories(exe); fs::create_symlink(t / "gone", exe / "quor"); },
       false, std::nullopt},
      {"release build before debug build",
       [&] { touch(co / "build" / "quor"); touch(co / "build-debug" / "quor"); }, true, co / "build" / "quor"},
      {"debug build alone", [&] { touch(co / "build-debug" / "quor"); }, true, co / "build-debug" / "quor"},
      {"beside the executable before the checkout", [&] { touch(exe / "quor"); touch(co / "build" / "quor"); }, true,
       exe / "quor"},
  };
  for (const auto& c : cases) {
    // Each case needs empty folders: a leftover file could be found in place of the expected one,
    // and creating a link where one already exists fails.
    fs::remove_all(exe);
    fs::remove_all(co);
    fs::remove(t / "real-quor");
    fs::create_directories(exe);
    c.lay_out();
    auto candidates = daemon_candidates(exe, c.checkout ? std::optional<fs::path>(co) : std::nullopt);
    EXPECT_EQ(find_daemon_program(candidates), c.expected) << c.name;
  }
  // The list itself doesn't depend on what is on disk: the last case left no file with the triple
  // name, yet it is listed.
  EXPECT_EQ(daemon_candidates(exe, std::nullopt), (std::vector<fs::path>{exe / "quor", exe / triple}));
  EXPECT_EQ(daemon_candidates(exe, co), (std::vector<fs::path>{exe / "quor", exe / triple, co / "build" / "quor",
                                                               co / "build-debug" / "quor"}));
}

TEST(DaemonLocation, CheckoutFoundAboveTheExecutableThenAboveTheWorkingFolder) {
  TempDir t;
  touch(t / "co" / "quor-core" / "CMakeLists.txt");
  fs::create_directories(t / "co" / "build" / "deep");
  fs::create_directories(t / "elsewhere");
  fs::create_directories(t / "linked" / "quor-core");
  fs::create_symlink(t / "co" / "quor-core" / "CMakeLists.txt", t / "linked" / "quor-core" / "CMakeLists.txt");
  fs::create_directories(t / "dir-marker" / "quor-core" / "CMakeLists.txt");

  // The search climbs from build/deep to co. In the next check the first start finds nothing, so
  // the second is used; when neither has the marker above it the result is empty.
  EXPECT_EQ(find_source_checkout(t / "co" / "build" / "deep", t / "elsewhere"), t / "co");
  EXPECT_EQ(find_source_checkout(t / "elsewhere", t / "co" / "build"), t / "co");
  EXPECT_EQ(find_source_checkout(t / "elsewhere", t / "elsewhere"), std::nullopt);
  EXPECT_TRUE(is_source_checkout(t / "linked"));       // links followed
  EXPECT_FALSE(is_source_checkout(t / "dir-marker"));  // the marker must be a regular file
  EXPECT_FALSE(is_source_checkout(t / "missing"));
}

struct SpawnFixture : testing::Test {
  TempDir t;
  SidecarPolicy policy = [] {
    SidecarPolicy p;
    p.shutdown_request_timeout = 300ms;
    p.exit_wait = 300ms;
    p.exit_poll = 10ms;
    return p;
  }();
  // Each call picks a free port. The log folder is two levels deep, so a spawn has to create
  // parents as well.
  SidecarLaunch launch() {
    auto port = choose_loopback_port(0);
    return SidecarLaunch{quor_binary(), t / "home", t / "home" / "workspace", t / "logs" / "nested",
                         std::string(32, 'a'), "0123456789abcdef0123456789abcdef", port.value()};
  }
  std::string log() { return read_file(t / "logs" / "nested" / "daemon.log"); }
};

TEST_F(SpawnFixture, CommandLineEnvironmentAndLog) {
  ScopedEnv misbehave("QUOR_TEST_MISBEHAVE", "print-env");
  struct Case {
    std::optional<std::string> debug_upstream;
    std::optional<std::string> daemon_sees;
  };
  // Blanks and letter case are ignored, so " YES " reaches the daemon as 1; 0 is passed on as
  // inherited, and an unset variable stays unset.
  const Case cases[] = {{" YES ", "1"}, {"0", "0"}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    fs::remove_all(t / "logs");
    ScopedEnv debug("QUOR_DEBUG_UPSTREAM", c.debug_upstream);
    ScopedEnv stale("QUOR_DAEMON_RUNS", "0");  // inherited values of the managed names are replaced
    SidecarLaunch l = launch();
    auto child = spawn_sidecar_child(l, policy);
    ASSERT_TRUE(child) << child.error().message;
    const pid_t pid = child.value()->pid();
    EXPECT_EQ(::getsid(pid), pid);  // its own session, so its own process group
    // Stopping the child before it reports that it is listening could cut off the lines checked
    // below.
    ASSERT_TRUE(wait_until([&] { return log().find("listening on") != std::string::npos; }, 5s)) << log();
    child.value().reset();

    std::vector<std::string> env_lines;
    std::string argv_line;
    for (const auto& line : lines_of(log())) {
      if (line.rfind("quor: env ", 0) == 0) env_lines.push_back(line.substr(10));
      if (line.rfind("quor: argv ", 0) == 0) argv_line = line.substr(11);
    }
    EXPECT_EQ(argv_line, l.workspace.string() + " --home " + l.home.string() + " --port " + std::to_string(l.port));
    std::vector<std::string> expected = {
        "QUOR_DAEMON_TOKEN=(32 characters)", "QUOR_INSTANCE_ID=0123456789abcdef0123456789abcdef",
        "QUOR_WATCH_STDIN=1", "QUOR_NO_OPEN=1", "QUOR_DAEMON_RUNS=1", "QUOR_APP_BUILD=desktop", "QUOR_APP_CHANNEL=stable"};
    // Only 1 is set by the spawn itself; 0 stays among the inherited variables and is looked for
    // separately below.
    if (c.daemon_sees == "1") expected.push_back("QUOR_DEBUG_UPSTREAM=1");
    // The managed variables come last, in this order; an untouched inherited value stays where it was.
    std::vector<std::string> tail(env_lines.end() - static_cast<long>(std::min(env_lines.size(), expected.size())),
                                  env_lines.end());
    // If fewer lines were printed than expected, min() keeps the tail inside the list, and this
    // comparison fails in the normal way.
    EXPECT_EQ(tail, expected) << c.debug_upstream.value_or("(unset)");
    bool inherited_debug = std::find(env_lines.begin(), env_lines.end(), "QUOR_DEBUG_UPSTREAM=0") != env_lines.end();
    EXPECT_EQ(inherited_debug, c.daemon_sees == "0");

    const std::string first = lines_of(log()).front();
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\[quor-sidecar \d{13}\] spawning .*)"))) << first;
    // Cutting after the first "] " drops the time stamp, which changes from run to run.
    EXPECT_EQ(first.substr(first.find("] ") + 2),
              "spawning " + l.program.string() + " --port " + std::to_string(l.port) + " (workspace " +
                  l.workspace.string() + ", home " + l.home.string() + ", log " + (l.log_dir / "daemon.log").string() + ")");
  }
  // The files of the last case are still there. Masking with 0777 leaves the permission bits,
  // which must grant nothing to group or others.
  struct stat st {};
  ASSERT_EQ(::stat((t / "logs" / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((t / "logs" / "nested" / "daemon.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SpawnFixture, ClosingStandardInputEndsTheDaemon) {
  SidecarLaunch l = launch();
  auto child = spawn_sidecar_child(l, policy);
  ASSERT_TRUE(child) << child.error().message;
  // The daemon must be answering first, or an exit during startup could pass for the one wanted
  // here.
  ASSERT_TRUE(wait_until([&] { return std::holds_alternative<Compatible>(probe_health(l.port, l.instance_id, 200ms)); }, 5s));
  // Only the host holds the write end (nothing else inherits it); once it is closed the daemon leaves.
  SidecarChild& c = *child.value();
  EXPECT_EQ(c.poll(), ChildPoll::Running);
  c.close_stdin();
  ASSERT_TRUE(wait_until([&] { return c.poll() == ChildPoll::Exited; }, 5s));
  EXPECT_EQ(c.exit_status()->describe(), "exit status: 0");
  EXPECT_EQ(c.poll(), ChildPoll::Exited);  // asking again does not reap or forget it
  EXPECT_NE(log().find("quor: standard input closed; exiting"), std::string::npos);
}

TEST_F(SpawnFixture, LogRotatesOnlyAboveFiveMebibytes) {
  // At exactly the limit the file stays; one byte more moves it to daemon.log.1.
  const std::pair<std::uintmax_t, bool> cases[] = {{MAX_SIDECAR_LOG_BYTES, false}, {MAX_SIDECAR_LOG_BYTES + 1, true}};
  for (const auto& [size, rotated] : cases) {
    fs::remove_all(t / "logs");
    fs::create_directories(t / "logs" / "nested");
    write_file(t / "logs" / "nested" / "daemon.log", std::string(size, 'o'));
    write_file(t / "logs" / "nested" / "daemon.log.1", "older generation");
    auto child = spawn_sidecar_child(launch(), policy);
    ASSERT_TRUE(child) << child.error().message;
    child.value().reset();
    // Without rotation the older generation keeps its 16 bytes and daemon.log only grows, so it
    // isn't smaller than size. With rotation the old content sits in daemon.log.1 and the new log
    // is shorter.
    EXPECT_EQ(fs::file_size(t / "logs" / "nested" / "daemon.log.1"), rotated ? size : 16u) << size;
    EXPECT_EQ(fs::file_size(t / "logs" / "nested" / "daemon.log") < size, rotated) << size;
  }
}

TEST_F(SpawnFixture, FailuresAreReportedNotHidden) {
  SidecarLaunch l = launch();
  // The file is written without an execute bit, so starting it is refused with error 13.
  l.program = t / "not-executable";
  write_file(l.program, "plain text");
  auto child = spawn_sidecar_child(l, policy);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "Permission denied (os error 13)");

  // A new launch puts the valid program back, leaving the log folder as the only thing wrong: its
  // parent is a regular file, hence error 20.
  l = launch();
  write_file(t / "a-file", "");
  l.log_dir = t / "a-file" / "logs";
  child = spawn_sidecar_child(l, policy);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "Not a directory (os error 20)");
}

// Three processes take part: the test, a forked host and the daemon that the host spawns. SIGKILL
// gives the host no chance to run any cleanup, so the daemon's end can't come from the host's own
// code.
TEST_F(SpawnFixture, TheDaemonEndsWhenItsHostIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come back to us, so we can see how they ended
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ScopedEnv misbehave("QUOR_TEST_MISBEHAVE", "ignore-stdin");  // leaves only the death signal to end it
  SidecarLaunch l = launch();
  pid_t host = ::fork();
  if (host == 0) {
    auto child = spawn_sidecar_child(l, policy);
    // A pid of -1 tells the test that the spawn failed, and ASSERT_GT below turns it into a
    // failure.
    pid_t pid = child ? child.value()->pid() : -1;
    ssize_t n = ::write(pipe_fds[1], &pid, sizeof pid);
    (void)n;
    // The host must not return into the test framework or exit by itself; it waits here to be
    // killed.
    for (;;) ::pause();
  }
  pid_t daemon = -1;
  ASSERT_EQ(::read(pipe_fds[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
  ASSERT_GT(daemon, 0);
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(daemon, &status, WNOHANG) == daemon; }, 5s));
  EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status));
  // Only SIGTERM passes. A plain exit would mean the daemon left for another reason, so it is
  // reported as a failure with its code.
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  } else {
    ADD_FAILURE() << "exit status " << WEXITSTATUS(status);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace quor::sidecar
