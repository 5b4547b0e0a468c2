/*
 * Checks package version parsing and ordering, the answer built from the package manager probes,
 * and the detection of a running executable whose file was replaced. The probe tests make a
 * temporary directory the whole PATH and put fake dpkg-query and rpm scripts in it, so the
 * packages of the host do not affect the result. The replacement test starts a real process from a
 * copy of /bin/sleep and changes the file under it. The expected answers use 0.10.2 as the running
 * version, and the last test ties that text to app_version().
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "quor/installed/installed.hpp"

extern char** environ;

namespace quor::installed {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "quor-installed-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters in place, so it needs the mutable
    // buffer of a std::string. Without a directory no test can go on, hence the abort.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~TempDir() {
    // With an error_code, filesystem errors are reported rather than thrown; an exception leaving
    // a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void write_script(const fs::path& p, const std::string& body) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is made executable and run.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms(0755));
}

TEST(PackageVersion, ParsesEpochAndReleaseNumbers) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t epoch;
    std::vector<std::uint64_t> release;
  };
  // Spaces around the text and one leading plus are accepted, and a suffix after "-" or "+" is
  // cut: " 1:0.9.0-1 " gives epoch 1 and release 0, 9, 0. A "~" refuses the whole text instead of
  // being cut. The twenty nines do not fit in 64 bits and are refused rather than wrapped.
  const Case cases[] = {
      {"0.10.2", true, 0, {0, 10, 2}},       {" 1:0.9.0-1 ", true, 1, {0, 9, 0}}, {"+2:1.0", true, 2, {1, 0}},
      {"0.10.2-1ubuntu1", true, 0, {0, 10, 2}}, {"3.1+git7", true, 0, {3, 1}},    {"0.10.2~rc1", false, 0, {}},
      {":1.0", false, 0, {}},                {"x:1.0", false, 0, {}},             {"1..2", false, 0, {}},
      {"-1", false, 0, {}},                  {"", false, 0, {}},                  {"99999999999999999999", false, 0, {}},
  };
  for (const auto& c : cases) {
    auto v = parse_package_version(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->epoch, c.epoch) << c.text;
    EXPECT_EQ(v->release, c.release) << c.text;
  }
  // Both results are dereferenced unchecked, so use this only with texts that parse.
  auto cmp = [](const char* a, const char* b) { return compare_package_versions(*parse_package_version(a), *parse_package_version(b)); };
  // Missing parts count as zero, parts compare as numbers (10 is above 2), and the epoch outranks
  // the release, so 1:0.9.0 is newer than 0.10.2.
  EXPECT_EQ(cmp("0.10", "0.10.0"), 0);
  EXPECT_EQ(cmp("0.10.10", "0.10.2"), 1);
  EXPECT_EQ(cmp("1:0.9.0", "0.10.2"), 1);
  EXPECT_EQ(cmp("0.9.9", "0.10"), -1);
}

// Fake dpkg-query and rpm on a PATH of their own; each records that it ran.
class InstalledState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string before setenv, which may invalidate the pointer that
    // getenv returned.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", dir.path.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  // The marker is written before the body runs, so it exists even when the body exits with an
  // error. PATH holds nothing but the fakes, so bodies must use shell builtins or absolute paths
  // such as /bin/sleep.
  void fake(const std::string& name, const std::string& body) {
    write_script(dir.path / name, "echo ran > " + (dir.path / (name + ".ran")).string() + "\n" + body);
  }
  bool ran(const std::string& name) { return fs::exists(dir.path / (name + ".ran")); }

  TempDir dir;
  std::string old_path_;
};

TEST_F(InstalledState, DecidesFromTheProbesAndTheRunningFile) {
  struct Case {
    const char* dpkg;  // script body, null: no dpkg-query
    const char* rpm;
    Json installed;
    bool needs_restart;
    const char* source;
    bool rpm_asked;
  };
  // A newer installed version asks for a restart: 1:0.9.0-1 wins over 0.10.2 by its epoch, while
  // 0.10.1 is older and does not. When dpkg-query prints a version that does not parse, as in the
  // "~rc1" row, rpm is not asked and the source is "inode". A missing or failing dpkg-query does
  // lead to rpm.
  const Case cases[] = {
      {"printf '1:0.9.0-1'", nullptr, "1:0.9.0-1", true, "dpkg", false},
      {"printf '0.10.2-1\\n'", "printf 0.11.0", "0.10.2-1", false, "dpkg", false},
      {"printf '0.10.2~rc1'", "printf 0.11.0", nullptr, false, "inode", false},
      {"echo 'no packages found' >&2; exit 1", "printf 0.11.0", "0.11.0", true, "rpm", true},
      {nullptr, "printf 0.10.1", "0.10.1", false, "rpm", true},
      {"exit 0", nullptr, nullptr, false, "inode", false},
      {"printf '   '", nullptr, nullptr, false, "inode", false},
      {"printf '\\377'", nullptr, nullptr, false, "inode", false},
      {nullptr, nullptr, nullptr, false, "inode", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpkg ? c.dpkg : "(no dpkg-query)");
    // Removes the scripts and markers of the previous row; a leftover rpm.ran would make the last
    // check of this row pass or fail for the wrong reason.
    for (const auto& e : fs::directory_iterator(dir.path)) fs::remove(e.path());
    if (c.dpkg) fake("dpkg-query", c.dpkg);
    if (c.rpm) fake("rpm", c.rpm);
    Json r = installed_update_state("0.10.2");
    EXPECT_EQ(r, Json({{"running", "0.10.2"}, {"installed", c.installed}, {"needs_restart", c.needs_restart}, {"source", c.source}}));
    EXPECT_EQ(ran("rpm"), c.rpm_asked && c.rpm != nullptr);
  }
}

TEST_F(InstalledState, ProbesGetTheirArgumentsAndAHungProbeIsKilled) {
  // The shell writes its own pid and then execs sleep, which keeps that pid. The number in the
  // file is therefore the process that has to be gone afterwards.
  fake("dpkg-query", "printf '%s|' \"$@\" > " + (dir.path / "args").string() + "; echo $$ > " + (dir.path / "pid").string() +
                         "; exec /bin/sleep 30");
  fake("rpm", "printf '%s|' \"$@\" > " + (dir.path / "rpm-args").string() + "; exit 1");
  auto start = std::chrono::steady_clock::now();
  Json r = installed_update_state("0.10.2");
  auto took = std::chrono::steady_clock::now() - start;
  // The accepted span of 1.9 to 6 seconds is far below the 30 seconds of the sleep, so passing
  // means the probe was cut off and not waited out.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_EQ(r["installed"], nullptr);
  std::ifstream args(dir.path / "args"), rpm_args(dir.path / "rpm-args"), pid_file(dir.path / "pid");
  std::string a, b;
  std::getline(args, a);
  std::getline(rpm_args, b);
  // The script prints a bar after each argument, which shows where arguments end. ${Version} has
  // to arrive literally, not expanded by a shell.
  EXPECT_EQ(a, "-W|-f=${Version}|quor-bench|");
  EXPECT_EQ(b, "-q|--qf|%{VERSION}|quor-bench|");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  // Killed and reaped: the process is gone, not a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunningBinary, NoticesReplacementAndDeletion) {
  TempDir dir;
  const fs::path exe = dir.path / "app";
  // A private copy can be unlinked and replaced without touching the system's own binary.
  fs::copy_file("/bin/sleep", exe);
  fs::permissions(exe, fs::perms(0755));
  std::string prog = exe.string(), secs = "30";
  char* argv[] = {prog.data(), secs.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
  const fs::path link = "/proc/" + std::to_string(pid) + "/exe";
  // Waits at most 200 times 5 ms, one second, for the link to name the copy. Before the exec it
  // would still name the test program.
  for (int i = 0; i < 200 && fs::read_symlink(link) != exe; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  EXPECT_EQ(running_binary_replaced(link), Replaced::No);
  // The second name keeps the same inode reachable, so the original file can be put back later; a
  // copy would be a different file.
  fs::create_hard_link(exe, dir.path / "keep");
  fs::remove(exe);  // the link now reads "… (deleted)"
  EXPECT_EQ(running_binary_replaced(link), Replaced::Yes);
  fs::create_hard_link(dir.path / "keep", exe);  // the same file back under its name: nothing to restart for
  EXPECT_EQ(running_binary_replaced(link), Replaced::No);
  fs::remove(exe);
  // The content is the same as before, but the running process and "keep" still hold the old
  // inode, so this file must get another one. Equal bytes do not count as the same file.
  fs::copy_file("/bin/sleep", exe);  // a new file under the old name
  EXPECT_EQ(running_binary_replaced(link), Replaced::Yes);
  EXPECT_EQ(running_binary_replaced(dir.path / "no-such-link"), Replaced::Unknown);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(running_binary_replaced(), Replaced::No);
}

TEST(InstalledStateUnknown, IsTheJobFailureAnswer) {
  EXPECT_EQ(installed_state_unknown("0.10.2"),
            Json::parse(R"({"running":"0.10.2","installed":null,"needs_restart":false,"source":"unknown"})"));
  // A change of the application version needs this literal changed too.
  EXPECT_EQ(app_version(), "0.10.2");
}

}  // namespace
}  // namespace quor::installed
