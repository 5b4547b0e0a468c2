/*
 * Checks the registry's limit of 1024 runs: live runs block new ones, finished ones give up their
 * place in creation order, and a known id is refused.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "quor/core/registry.hpp"

namespace quor::core {
namespace {

// Pads to four digits, so 5 gives "r0005".
std::string id_of(std::size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "r%04zu", i);
  return buf;
}

// Started, because terminate refuses an Idle run and cancel would then fail.
core::Run new_run() {
  core::Run run = std::get<core::Run>(create_run(1, RunMetadata{"s", "t", "u"}));
  EXPECT_FALSE(start(run, {}).has_value());
  return run;
}

// The id has to be registered, as find's result is dereferenced directly.
void cancel(RunRegistry& reg, const std::string& id) {
  ASSERT_FALSE(terminate(*reg.find(id), FinalState::Cancelled, TerminalReason::Cancelled, std::nullopt).has_value());
}

TEST(RunRegistry, FullTableOfLiveRunsAdmitsNothing) {
  RunRegistry reg;
  for (std::size_t i = 0; i < RunRegistry::MAX_RUNS; ++i) ASSERT_TRUE(reg.insert(id_of(i), new_run()));
  EXPECT_EQ(reg.size(), 1024u);
  EXPECT_FALSE(reg.can_admit());
  EXPECT_FALSE(reg.insert("extra", new_run()));
  EXPECT_FALSE(reg.contains("extra"));
  EXPECT_EQ(reg.size(), 1024u);
}

TEST(RunRegistry, FinishedRunsMakeWayOldestFirstOneAtATime) {
  RunRegistry reg;
  for (std::size_t i = 0; i < RunRegistry::MAX_RUNS; ++i) ASSERT_TRUE(reg.insert(id_of(i), new_run()));
  // 900 is cancelled before 5, so the eviction of 5 below shows that creation order decides, not
  // the order of finishing.
  cancel(reg, id_of(900));
  cancel(reg, id_of(5));
  ASSERT_TRUE(reg.can_admit());

  ASSERT_TRUE(reg.insert("new-1", new_run()));
  EXPECT_EQ(reg.size(), 1024u);
  EXPECT_FALSE(reg.contains(id_of(5)));   // created first, so it goes first
  EXPECT_TRUE(reg.contains(id_of(900)));  // still readable until its room is needed
  EXPECT_TRUE(reg.contains(id_of(4)));

  // Only 900 is still finished, so it goes next and leaves 1024 live runs.
  ASSERT_TRUE(reg.insert("new-2", new_run()));
  EXPECT_FALSE(reg.contains(id_of(900)));
  EXPECT_FALSE(reg.can_admit());
}

TEST(RunRegistry, RefusesAKnownId) {
  RunRegistry reg;
  ASSERT_TRUE(reg.insert("a", new_run()));
  EXPECT_FALSE(reg.insert("a", new_run()));
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.find("A"), nullptr);  // byte for byte
}

}  // namespace
}  // namespace quor::core
