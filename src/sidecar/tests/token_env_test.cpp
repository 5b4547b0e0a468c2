/*
 * Pins the exact results of the sidecar's small helpers: token minting, environment parsing, retry
 * policy, exit texts and the lock wrapper. Token tests pass their own byte source and fallback
 * path into mint_sidecar_token_from, so short reads and failures can be staged. Environment tests
 * set a variable through ScopedEnv around each case. Policy tests spell out the default constants
 * and the status texts, so a change to either has to be made here too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "helpers.hpp"
#include "quor/sidecar/bootstrap.hpp"
#include "quor/sidecar/env.hpp"
#include "quor/sidecar/policy.hpp"
#include "quor/sidecar/supervisor.hpp"
#include "quor/sidecar/token.hpp"

namespace quor::sidecar {
namespace {

using namespace sidecar_test;

TEST(Token, ThirtyTwoLowercaseHexFromTheSystemSource) {
  auto a = mint_sidecar_token();
  auto b = mint_sidecar_token();
  // ASSERT stops the test here on an empty result, because the lines below dereference both
  // tokens.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
}

// Bytes 0x00..0x0f as the fake source's output, so the encoding (high nibble first) is visible.
long counting_bytes(void* buf, std::size_t len, std::size_t& offset) {
  // The caller owns offset, so a later call carries on the byte sequence where the previous one
  // ended.
  auto* p = static_cast<unsigned char*>(buf);
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<unsigned char>(offset + i);
  offset += len;
  return static_cast<long>(len);
}

// Odd calls fail with EINTR and even calls give at most 5 bytes, so the 16 bytes arrive as 5, 5, 5
// and 1 over eight calls. The unbroken sequence in the result shows that no byte is lost or
// written twice.
TEST(Token, RetriesInterruptedCallsAndShortReads) {
  std::size_t offset = 0;
  int calls = 0;
  auto flaky = [&](void* buf, std::size_t len) -> long {
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    return counting_bytes(buf, std::min<std::size_t>(len, 5), offset);
  };
  EXPECT_EQ(mint_sidecar_token_from(flaky, "/nonexistent"), "000102030405060708090a0b0c0d0e0f");
}

TEST(Token, FallsBackToTheUrandomFileAndNeverFurther) {
  TempDir dir;
  // The explicit length of 16 is needed because the third byte is zero, which would end a string
  // built from the bare literal.
  write_file(dir / "urandom", std::string("\xff\x10\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d", 16));
  auto unavailable = [](void*, std::size_t) -> long {
    errno = ENOSYS;
    return -1;
  };
  EXPECT_EQ(mint_sidecar_token_from(unavailable, (dir / "urandom").c_str()), "ff1000010203040506070809" "0a0b0c0d");
  // The text is ten bytes long, under the 16 a token needs, so the result is empty rather than a
  // shorter token.
  write_file(dir / "short", "only eight");
  EXPECT_EQ(mint_sidecar_token_from(unavailable, (dir / "short").c_str()), std::nullopt);
  EXPECT_EQ(mint_sidecar_token_from(unavailable, "/nonexistent"), std::nullopt);
}

TEST(Env, VarIsTrimmedAndBlankOrInvalidIsAbsent) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\u00a0\u2003", std::nullopt},  // Unicode blanks count too
      {"  http://127.0.0.1:9 ", "http://127.0.0.1:9"},
      {"\u3000x y\u00a0", "x y"},
      {"bad\xff", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("QUOR_SIDECAR_TEST_VAR", value);
    EXPECT_EQ(env_var("QUOR_SIDECAR_TEST_VAR"), expected) << value.value_or("(unset)");
  }
}

TEST(Env, FlagTruthiness) {
  // Case and surrounding blanks are ignored, but the whole remaining word must match: "yes please"
  // and "y" are both off.
  for (const char* yes : {"1", "on", "yes", "true", " YES ", "True", "\tON\n"}) EXPECT_TRUE(env_flag_enabled(yes)) << yes;
  for (const char* no : {"", "0", "no", "off", "false", "y", "2", "yes please"}) EXPECT_FALSE(env_flag_enabled(no)) << no;
}

TEST(Policy, ProductionConstants) {
  const SidecarPolicy p;
  EXPECT_EQ(p.readiness_timeout, 20s);
  EXPECT_EQ(p.probe_timeout, 2s);
  EXPECT_EQ(p.readiness_retry, 100ms);
  EXPECT_EQ(p.liveness_step, 250ms);
  EXPECT_EQ(p.liveness_interval, 5s);
  EXPECT_EQ(p.missed_probes_before_restart, 4u);
  EXPECT_EQ(p.attempts, 8u);
  EXPECT_EQ(p.stable_uptime, 30s);
  EXPECT_EQ(p.give_up_pause, 60s);
  EXPECT_EQ(p.shutdown_request_timeout, 1200ms);
  EXPECT_EQ(p.exit_wait, 1500ms);
  EXPECT_EQ(p.exit_poll, 25ms);
  // The wait doubles from 250 ms at n = 1 and stops at 8 s from n = 6. Zero counts as one, and
  // UINT32_MAX checks that a huge count still lands on the cap.
  const std::pair<std::uint32_t, milliseconds> backoff[] = {
      {0, 250ms}, {1, 250ms}, {2, 500ms}, {3, 1s}, {4, 2s}, {5, 4s}, {6, 8s}, {7, 8s}, {17, 8s}, {UINT32_MAX, 8s}};
  for (const auto& [n, wait] : backoff) EXPECT_EQ(sidecar_backoff(p, n), wait) << n;
}

TEST(Policy, FailureTextsCountAttempts) {
  SidecarShared shared;
  const SidecarPolicy p;
  EXPECT_EQ(publish_sidecar_failure(shared, "boom", 1, p), "boom; restarting (attempt 1 of 8)");
  EXPECT_EQ(shared.status, SidecarStatus(Restarting{"boom; restarting (attempt 1 of 8)"}));
  publish_sidecar_failure(shared, "boom", 7, p);
  EXPECT_EQ(shared.status, SidecarStatus(Restarting{"boom; restarting (attempt 7 of 8)"}));
  // The count reaching p.attempts turns the status from Restarting to Failed, with a text that
  // names the long pause instead of the next attempt.
  publish_sidecar_failure(shared, "boom", 8, p);
  EXPECT_EQ(shared.status, SidecarStatus(Failed{"boom (gave up after 8 attempts; retrying in 60 s)"}));
  EXPECT_EQ(shared.status_changes, 3u);
}

TEST(Policy, BootstrapTimeoutIsReadOnEveryCall) {
  // One leading plus and outer blanks are accepted. Zero, signs that do not parse, trailing
  // letters and 2^64, one past the largest value, fall back to 25 seconds.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 25'000},
      {"1500", 1500},
      {"+1500", 1500},
      {" 42 ", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 25'000},
      {"0", 25'000},
      {"-5", 25'000},
      {"++5", 25'000},
      {"12ms", 25'000},
      {"abc", 25'000},
  };
  for (const auto& [value, ms] : cases) {
    ScopedEnv env("QUOR_SIDECAR_BOOTSTRAP_TIMEOUT_MS", value);
    EXPECT_EQ(sidecar_bootstrap_timeout_ms(), ms) << value.value_or("(unset)");
  }
}

TEST(ChildExitText, NamesCodeOrSignal) {
  // The first field chooses between an exit status and a signal, the second is its number, and the
  // third adds the core dump note.
  EXPECT_EQ((ChildExit{false, 3, false}.describe()), "exit status: 3");
  EXPECT_EQ((ChildExit{true, 9, false}.describe()), "signal: 9 (SIGKILL)");
  EXPECT_EQ((ChildExit{true, 11, true}.describe()), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(LockDeathTest, AThrowingSectionEndsTheProgramNamingTheLock) {
  // The threadsafe style runs the test binary afresh for the child process, which avoids forking
  // in the middle of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SidecarShared shared;
  EXPECT_DEATH(with_lock(shared.status_mutex, []() -> int { throw std::runtime_error("half-written"); }),
               "sidecar status mutex poisoned: half-written");
}

}  // namespace
}  // namespace quor::sidecar
