// JSON-RPC framing for MCP servers: lines split across reads, log lines and oversized lines on stdout, event
// streams; and a stdio session's deadline and end report against the test server.

#include "mcp_rpc.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

using quord::Json;
using quord::LineFramer;
using Kind = LineFramer::Frame::Kind;
using namespace std::chrono_literals;

const std::string FAKE = (std::filesystem::path(__FILE__).parent_path() / "fake_mcp_server.py").string();

// The frames of `chunks` fed one after another, written as "m:<json>", "not-json" or "oversized".
std::vector<std::string> frames(std::vector<std::string> chunks, std::size_t max_line = 64) {
  LineFramer framer(max_line);
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    for (auto& f : framer.feed(c)) {
      out.push_back(f.kind == Kind::Message   ? "m:" + f.message.dump()
                    : f.kind == Kind::NotJson ? "not-json"
                                              : "oversized");
    }
  }
  return out;
}

TEST(LineFramer, SplitsJoinsAndSkipsAsAServerWritesIt) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one line in pieces", {"{\"id\"", ":1,\"res", "ult\":2}\n"}, {"m:{\"id\":1,\"result\":2}"}},
      {"two lines in one read, CRLF", {"{\"a\":1}\r\n{\"b\":2}\n"}, {"m:{\"a\":1}", "m:{\"b\":2}"}},
      {"no line end yet", {"{\"a\":1}"}, {}},
      {"blank lines", {"\n  \n\r\n{\"a\":1}\n"}, {"m:{\"a\":1}"}},
      {"a log line and a scalar", {"starting server...\n42\n{\"a\":1}\n"}, {"not-json", "not-json", "m:{\"a\":1}"}},
      {"a batch", {"[{\"a\":1},{\"b\":2}]\n"}, {"m:{\"a\":1}", "m:{\"b\":2}"}},
      {"an oversized line is dropped to its end, once",
       {std::string(40, 'x'), std::string(40, 'y'), std::string(100, 'z') + "\n{\"a\":1}\n"},
       {"oversized", "m:{\"a\":1}"}},
      {"a line at the bound passes",
       {"{\"s\":\"" + std::string(56, 'q') + "\"}\n"},
       {"m:{\"s\":\"" + std::string(56, 'q') + "\"}"}},
  };
  for (const Case& c : cases) EXPECT_EQ(frames(c.chunks), c.want) << c.what;
}

TEST(SseMessages, ReadsTheDataOfEachEvent) {
  auto got = quord::sse_messages(
      ": keepalive\r\nevent: message\r\nid: 7\r\ndata: {\"a\":\r\ndata: 1}\r\n\r\n"
      "data: not json\n\n"
      "data:{\"b\":2}");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Json::parse(R"({"a":1})"));
  EXPECT_EQ(got[1], Json::parse(R"({"b":2})"));
}

struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> why;
  quord::SessionEnded callback() {
    return [this](const std::string& w) {
      std::lock_guard lock(mu);
      why = w;
      cv.notify_all();
    };
  }
  std::optional<std::string> wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return why.has_value(); });
    return why;
  }
};

TEST(StdioSession, ARequestPastItsDeadlineTimesOutAndTheSessionGoesOn) {
  Ended ended;
  std::string error;
  auto s = quord::start_stdio_session({"python3", {FAKE}, ""}, ended.callback(), error);
  ASSERT_TRUE(s) << error;
  auto slow = s->request("tools/call", Json{{"name", "sleep"}, {"arguments", {{"seconds", 1}}}}, 200ms);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.result);
  auto listed = s->request("tools/list", Json::object(), 5s);
  ASSERT_TRUE(listed.result) << listed.failure;
  EXPECT_EQ((*listed.result)["nextCursor"], "page-2");
  auto unknown = s->request("no/such", Json::object(), 5s);
  EXPECT_EQ(unknown.failure, "MCP-сервер ответил ошибкой: no method no/such (код -32601)");
  s->close();
}

TEST(StdioSession, AServerThatEndsFailsWhatWaitsAndReportsItsLastErrorLine) {
  Ended ended;
  std::string error;
  auto s = quord::start_stdio_session({"python3", {FAKE}, ""}, ended.callback(), error);
  ASSERT_TRUE(s) << error;
  auto r = s->request("tools/call", Json{{"name", "crash"}}, 5s);
  EXPECT_EQ(r.failure, "fake server: boom");
  EXPECT_EQ(ended.wait(), "fake server: boom");
  EXPECT_EQ(s->request("tools/list", Json::object(), 1s).failure, "fake server: boom");

  // Closed on purpose: no end report.
  Ended quiet;
  auto t = quord::start_stdio_session({"python3", {FAKE}, ""}, quiet.callback(), error);
  ASSERT_TRUE(t) << error;
  t->close();
  EXPECT_EQ(t->request("tools/list", Json::object(), 2s).failure, "MCP-сервер остановлен");
  std::unique_lock lock(quiet.mu);
  EXPECT_FALSE(quiet.why);
}

}  // namespace
