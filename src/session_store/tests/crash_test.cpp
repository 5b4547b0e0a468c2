// A writer process killed at random moments must leave every session as one whole version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "crash_driver/crash_payload.hpp"
#include "quor/session_store/commands.hpp"
#include "test_support.hpp"

namespace {

// Passed to the driver as its COUNT, and also the number of index entries expected after each
// kill.
constexpr int kSessions = 6;
constexpr int kKills = 25;

// Returns the child's pid; the caller has to kill it and wait for it.
pid_t spawn_driver(const std::string& home, const std::string& ws, std::uint32_t first_version) {
  pid_t pid = ::fork();
  // Only the child gets here. If exec fails, _exit ends it with 127 without running the test
  // program's exit handlers, and the caller sees a driver that ended by itself.
  if (pid == 0) {
    std::string count = std::to_string(kSessions), first = std::to_string(first_version);
    ::execl(QUOR_CRASH_DRIVER, QUOR_CRASH_DRIVER, home.c_str(), ws.c_str(), count.c_str(), first.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The version a file holds, checked against the exact bytes that version has.
std::uint32_t transcript_version(int k, const std::string& text) {
  // The version is read from the text and the whole content is then rebuilt from it, so a single
  // wrong byte is noticed even when the JSON still parses.
  Json parsed = Json::parse(text);
  auto v = parsed.at("version").get<std::uint32_t>();
  EXPECT_EQ(text, ss::crash::transcript_for(k, v)) << "session " << k;
  return v;
}

std::uint32_t meta_version(int k, const std::string& text) {
  Json parsed = Json::parse(text);
  // The meta carries its version in messageCount.
  auto v = parsed.at("messageCount").get<std::uint32_t>();
  EXPECT_EQ(text, ss::crash::meta_for(k, v)) << "session " << k;
  return v;
}

}  // namespace

TEST(CrashSafety, KilledWriterLeavesWholeVersionsAndAUsableIndex) {
  const ss::testing::StoreDirs dirs;
  const std::string &home = dirs.home, &ws = dirs.ws;
  const ss::StoreRoots& roots = dirs.roots;
  auto write_version = [&](int k, std::uint32_t v) {
    return ss::session_store_write(roots, ws, ss::crash::session_id(k), ss::crash::transcript_for(k, v),
                                   Json(ss::crash::meta_for(k, v)));
  };
  // Version 0 of each session exists before the first kill, so the reads below find a file even if
  // a driver dies before writing anything.
  for (int k = 0; k < kSessions; ++k) ASSERT_TRUE(write_version(k, 0).ok());

  // The fixed seed repeats the same delays, though the point a driver has reached still depends on
  // scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(3, 60);
  std::uint32_t highest_seen = 0;
  for (int run = 1; run <= kKills; ++run) {
    // Each run has its own range of versions. Run 3 starts at 300000 and the driver stops after
    // 20000 versions, so it cannot reach 400000, the bound checked below.
    pid_t pid = spawn_driver(home, ws, static_cast<std::uint32_t>(run) * 100000u);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    // A child that has already exited can still be signalled until it is waited for, so an early
    // exit is caught by WIFSIGNALED and not here.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the driver ended by itself with status " << WEXITSTATUS(status);

    for (int k = 0; k < kSessions; ++k) {
      const std::string dir = ws + "/.quorbench/sessions/" + ss::crash::session_id(k);
      auto read = ss::session_store_read(ws, ss::crash::session_id(k));
      ASSERT_TRUE(read.ok()) << read.error().message;
      ASSERT_TRUE(read.value().is_string());
      std::uint32_t tv = transcript_version(k, read.value().get<std::string>());
      std::uint32_t mv = meta_version(k, ss::testing::read_file(dir + "/meta.json"));
      // The meta is renamed into place first, so it is never older than the transcript.
      EXPECT_GE(mv, tv) << "session " << k << " after run " << run;
      EXPECT_LT(mv, (static_cast<std::uint32_t>(run) + 1) * 100000u);
      highest_seen = std::max(highest_seen, mv);
    }
    auto index = ss::session_store_index(roots);
    ASSERT_TRUE(index.ok()) << index.error().message;
    EXPECT_EQ(index.value()["entries"].size(), static_cast<std::size_t>(kSessions)) << "after run " << run;
    // A torn index would have been set aside under a name containing "corrupt".
    for (const auto& name : ss::testing::names_in(home + "/.quorbench")) {
      EXPECT_THAT(name, ::testing::Not(::testing::HasSubstr("corrupt"))) << "after run " << run;
    }
  }
  EXPECT_GT(highest_seen, 100000u) << "no killed driver got as far as one write";

  // Later writes never trip over what the killed writers left behind.
  for (int k = 0; k < kSessions; ++k) {
    // Higher than any driver version, which end at 2519999, and still within 32 unsigned bits.
    auto r = write_version(k, 4000000000u);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  auto list = ss::session_store_list(ws);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value()["skipped"], 0);
  for (const auto& s : list.value()["sessions"]) EXPECT_EQ(s["messageCount"], 4000000000u);
  auto index = ss::session_store_index(roots);
  ASSERT_TRUE(index.ok());
  for (const auto& s : index.value()["entries"]) EXPECT_EQ(s["messageCount"], 4000000000u);
}
