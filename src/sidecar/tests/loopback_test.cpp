/*
 * Checks the loopback client: how it judges a health answer, which bytes it sends, where it stops
 * reading, how it repairs text and how a port is chosen. Where an answer is needed, a
 * ScriptedServer gives a fixed one whatever it is asked, and the result is compared. The kind of
 * outcome matters to the supervisor: during startup it retries an unreachable daemon until a
 * deadline but fails at once on an incompatible one, so the tests pin which answer falls on which
 * side.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "quor/sidecar/loopback.hpp"

namespace quor::sidecar {
namespace {

using namespace sidecar_test;

struct HealthCase {
  const char* name;
  std::string answer;
  const char* expected_id;
  const char* outcome;  // "compatible", "unreachable" or the exact incompatibility reason
};

// Folds the outcome into one string, so that a table row can state any of them.
std::string describe(const ProbeOutcome& o) {
  if (std::holds_alternative<Compatible>(o)) return "compatible";
  if (std::holds_alternative<Unreachable>(o)) return "unreachable";
  return std::get<Incompatible>(o).reason;
}

TEST(HealthProbe, JudgesAnswers) {
  const std::string good = R"({"ok":true,"sessionAppend":true})";
  // An answer without a usable status line counts as unreachable, while one with a valid status
  // but a wrong or broken rest is incompatible. Order matters too: the 503 row has a good body yet
  // reports the status, and the row with ok false and no sessionAppend reports ok.
  const HealthCase cases[] = {
      {"no instance id expected, none given", http_answer(200, good), "", "compatible"},
      {"matching instance id", http_answer(200, R"({"ok":true,"sessionAppend":true,"instanceId":"def"})"), "def",
       "compatible"},
      {"other members ignored, blanks after the object",
       http_answer(200, R"({"extra":[1,{"a":2}],"ok":true,"sessionAppend":true,"instanceId":"def"} )" "\n"), "def",
       "compatible"},
      {"headers ended by LF LF", http_answer(200, R"({"ok":true,"sessionAppend":true})", "\n"), "", "compatible"},
      {"status with a plus sign", "HTTP/1.1 +200 OK\r\n\r\n" + good, "", "compatible"},
      {"foreign instance id", http_answer(200, R"({"ok":true,"sessionAppend":true,"instanceId":"abc"})"), "def",
       R"(health payload reported foreign instanceId "abc" (expected "def"))"},
      {"instance id escaped like a debugger shows it",
       http_answer(200, R"({"ok":true,"sessionAppend":true,"instanceId":"a\"b\n"})"), "def",
       R"(health payload reported foreign instanceId "a\"b\n" (expected "def"))"},
      // A squatter on the port would otherwise be handed the token.
      {"instance id missing while one is expected", http_answer(200, good), "def",
       R"(health payload reported no instanceId (expected "def"))"},
      {"instance id null while one is expected",
       http_answer(200, R"({"ok":true,"sessionAppend":true,"instanceId":null})"), "def",
       R"(health payload reported no instanceId (expected "def"))"},
      {"ok false wins over a missing sessionAppend", http_answer(200, R"({"ok":false})"), "",
       "health payload did not report ok: true"},
      {"sessionAppend false", http_answer(200, R"({"ok":true,"sessionAppend":false})"), "",
       "health payload is missing required sessionAppend capability"},
      {"sessionAppend missing", http_answer(200, R"({"ok":true})"), "",
       "health payload is missing required sessionAppend capability"},
      {"sessionAppend null", http_answer(200, R"({"ok":true,"sessionAppend":null})"), "",
       "health payload is missing required sessionAppend capability"},
      {"503 is an incompatibility", http_answer(503, good), "", "/health returned HTTP 503, expected 200"},
      {"no blank line after the headers", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "",
       "malformed HTTP health response"},
      {"no status line at all", "garbage", "", "unreachable"},
      {"status out of range", "HTTP/1.1 70000 X\r\n\r\n" + good, "", "unreachable"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const std::string&) { return c.answer; });
    EXPECT_EQ(describe(probe_health(server.port(), c.expected_id, 1000ms)), c.outcome) << c.name;
  }
}

TEST(HealthProbe, RefusesNonStrictJson) {
  // A member given twice is refused even though both values agree, and so is text after an object
  // that is good by itself.
  const std::pair<const char*, std::string> cases[] = {
      {"text after the object", R"({"ok":true,"sessionAppend":true} {})"},
      {"not JSON", "this is not json"},
      {"a member given twice", R"({"ok":true,"ok":true,"sessionAppend":true})"},
      {"ok of the wrong type", R"({"ok":"yes","sessionAppend":true})"},
      {"ok missing", R"({"sessionAppend":true})"},
      {"not an object", R"([true])"},
      {"instanceId of the wrong type", R"({"ok":true,"sessionAppend":true,"instanceId":7})"},
  };
  for (const auto& [name, body] : cases) {
    ScriptedServer server([&](const std::string&) { return http_answer(200, body); });
    std::string outcome = describe(probe_health(server.port(), "", 1000ms));
    // rfind at position 0 tests for the prefix only, so the reader's wording after it may vary.
    EXPECT_EQ(outcome.rfind("health payload is not compatible JSON: ", 0), 0u) << name << ": " << outcome;
  }
  // The reader's own description keeps its position.
  ScriptedServer server([](const std::string&) { return http_answer(200, "{\"ok\":tru}"); });
  EXPECT_NE(describe(probe_health(server.port(), "", 1000ms)).find("line 1, column"), std::string::npos);
  // An answer cut at the size cap ends inside a string the reader would quote whole.
  ScriptedServer huge([](const std::string&) { return http_answer(200, "{\"ok\":\"" + std::string(2 << 20, 'x') + "\"}"); });
  // 2 << 20 is 2,097,152 characters, twice the 1 MiB at which reading stops. The reason must be
  // cut short rather than carry that string, and its last 3 bytes are the UTF-8 form of the
  // ellipsis.
  std::string reason = describe(probe_health(huge.port(), "", 2000ms));
  EXPECT_LT(reason.size(), 400u);
  EXPECT_EQ(reason.substr(reason.size() - 3), "…");
}

TEST(HealthProbe, UnreachableWhenNothingAnswers) {
  {
    // Accepts and never answers: the probe gives up after its timeout.
    ScriptedServer silent([](const std::string&) { return std::nullopt; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(probe_health(silent.port(), "", 300ms)), "unreachable");
    auto took = std::chrono::steady_clock::now() - start;
    // Leaves 20 ms of slack below the 300 ms timeout; the upper bound shows that the probe doesn't
    // hang.
    EXPECT_GE(took, 280ms);
    EXPECT_LT(took, 2s);
  }
  // The port was free when chosen and the test doesn't listen on it, so this covers a missing
  // listener rather than a silent one.
  auto free_port = choose_loopback_port(0);
  ASSERT_TRUE(free_port);
  EXPECT_EQ(describe(probe_health(free_port.value(), "", 300ms)), "unreachable");
}

TEST(LoopbackHttp, SendsExactlyTheseBytes) {
  ScriptedServer server([](const std::string&) { return http_answer(200, "{}"); });
  // Without a body no Content-Type or Content-Length is sent. The POST puts the caller's headers
  // after Connection in the order given, then the type and the length of its body, 2 for {}.
  auto get = loopback_http_request(server.port(), "GET", "/health", {}, std::nullopt, 1000ms);
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(get.value().status, 200);
  auto post = loopback_http_request(server.port(), "POST", "/daemon/shutdown",
                                    {{"x-quor-token", "tok"}, {"Origin", "http://127.0.0.1:1"}}, std::string("{}"), 1000ms);
  ASSERT_TRUE(post) << post.error().message;
  const std::string port = std::to_string(server.port());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[1], "POST /daemon/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                             "\r\nConnection: close\r\nx-quor-token: tok\r\nOrigin: http://127.0.0.1:1\r\n"
                             "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  // text holds the whole answer, status line and headers included, not just the body.
  EXPECT_EQ(get.value().text, http_answer(200, "{}"));
}

TEST(LoopbackHttp, StopsReadingPastOneMebibyte) {
  // The server never closes: only the cap ends the read.
  ScriptedServer server([](const std::string&) { return http_answer(200, std::string(3 * 1024 * 1024, 'x')); }, false);
  auto start = std::chrono::steady_clock::now();
  auto r = loopback_http_request(server.port(), "GET", "/health", {}, std::nullopt, 5000ms);
  ASSERT_TRUE(r) << r.error().message;
  // The timeout is 5 s and the server keeps the connection open, so finishing within 3 s shows
  // that the size limit ended the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The text passes the limit because reading stops only once it is exceeded; the overshoot may be
  // at most 8192 bytes.
  EXPECT_GT(r.value().text.size(), MAX_HTTP_ANSWER_BYTES);
  EXPECT_LE(r.value().text.size(), MAX_HTTP_ANSWER_BYTES + 8192);
}

TEST(LoopbackHttp, ReplacesInvalidUtf8) {
  // The literal is split because b is a hex digit and would otherwise join the escape. The cases
  // count replacement characters (EF BF BD): one for a stray byte, one for a sequence cut short,
  // two for the overlong pair, none for valid text.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");            // cut short at the end
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(utf8_lossy("\xD0\x96\xE2\x82\xAC"), "\xD0\x96\xE2\x82\xAC");
}

TEST(LoopbackPort, PrefersTheGivenPortWhenFree) {
  auto first = choose_loopback_port(0);
  ASSERT_TRUE(first);
  testing::internal::CaptureStderr();
  // The first call only finds a free port and leaves it free, so asking for that port must give
  // the same number back, with nothing on stderr.
  auto again = choose_loopback_port(first.value());
  auto none = choose_loopback_port(0);
  // This also ends the capture, so it comes before the assertions that can leave the test early.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), first.value());
  ASSERT_TRUE(none);
  EXPECT_NE(none.value(), 0);
}

TEST(LoopbackPort, FallsBackToAnEphemeralPortWhenBusy) {
  ScriptedServer holder([](const std::string&) { return std::string(); });
  testing::internal::CaptureStderr();
  // holder listens until the test ends, which keeps its port busy both for this choice and for the
  // last check.
  auto chosen = choose_loopback_port(holder.port());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(chosen);
  EXPECT_NE(chosen.value(), holder.port());
  EXPECT_EQ(err, "[quor] loopback port " + std::to_string(holder.port()) +
                     " is unavailable (Address already in use (os error 98)); using an ephemeral port\n");
  EXPECT_FALSE(loopback_port_free(holder.port()));
}

}  // namespace
}  // namespace quor::sidecar
