// JSON-RPC framing for MCP servers: lines split across reads, log lines and oversized lines on stdout, event
// streams; a stdio session's deadline and end report against the test server; and an HTTP session's answers
// and failures against a scripted server on loopback.

#include "mcp_rpc.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "../../src/sidecar/tests/helpers.hpp"

namespace {

using quord::Json;
using quord::LineFramer;
using Kind = LineFramer::Frame::Kind;
using namespace std::chrono_literals;

// Built from the path of this source, so the Python script has to stay in the same folder.
const std::string FAKE = (std::filesystem::path(__FILE__).parent_path() / "fake_mcp_server.py").string();

// The frames of `chunks` fed one after another, written as "m:<json>", "not-json" or "oversized".
std::vector<std::string> frames(std::vector<std::string> chunks, std::size_t max_line = 64) {
  // One framer takes all chunks, because the start of a line and the skipping of an oversized one
  // have to carry over from one feed() to the next.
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
  // The bound is 64 bytes without the line end. The line that passes has 6 + 56 + 2 = 64. The
  // oversized one exceeds it in the second chunk, at 80, and is reported once although 100 more
  // bytes follow before its end. The scalar 42 is valid JSON but no message, so it is counted as
  // not-json, and a batch gives one frame per element.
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
  // The first event splits its JSON over two data lines, which have to be joined before parsing.
  // The second is not JSON and is skipped without losing the third, which has no space after
  // "data:" and no blank line after it.
  auto got = quord::sse_messages(
      ": keepalive\r\nevent: message\r\nid: 7\r\ndata: {\"a\":\r\ndata: 1}\r\n\r\n"
      "data: not json\n\n"
      "data:{\"b\":2}");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Json::parse(R"({"a":1})"));
  EXPECT_EQ(got[1], Json::parse(R"({"b":2})"));
}

// Catches a session's end report, which may come from another thread, hence the lock. The callback
// keeps a pointer to this object, so it must outlive the session: the tests declare it first, and
// it is destroyed last.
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
    // The condition also covers a report that came before the wait began. After 5 seconds without
    // one, nullopt is returned and the test fails instead of hanging.
    cv.wait_for(lock, 5s, [&] { return why.has_value(); });
    return why;
  }
};

TEST(StdioSession, ARequestPastItsDeadlineTimesOutAndTheSessionGoesOn) {
  Ended ended;
  std::string error;
  auto s = quord::start_stdio_session({"python3", {FAKE}, ""}, ended.callback(), error);
  ASSERT_TRUE(s) << error;
  // The server sleeps 1 second and the deadline is 200 ms, so the answer comes after the request
  // has been given up.
  auto slow = s->request("tools/call", Json{{"name", "sleep"}, {"arguments", {{"seconds", 1}}}}, 200ms);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.result);
  // The late answer to the sleep call can arrive while this request waits and must not be taken
  // for its result; nextCursor shows that the right answer was matched. The 5 seconds leave room
  // for the sleep to finish.
  auto listed = s->request("tools/list", Json::object(), 5s);
  ASSERT_TRUE(listed.result) << listed.failure;
  EXPECT_EQ((*listed.result)["nextCursor"], "page-2");
  auto unknown = s->request("no/such", Json::object(), 5s);
  // An error answered by the server is a failure with its message and code, not a timeout. In
  // JSON-RPC, -32601 is "method not found".
  EXPECT_EQ(unknown.failure, "MCP-сервер ответил ошибкой: no method no/such (код -32601)");
  s->close();
}

TEST(StdioSession, AServerThatEndsFailsWhatWaitsAndReportsItsLastErrorLine) {
  Ended ended;
  std::string error;
  auto s = quord::start_stdio_session({"python3", {FAKE}, ""}, ended.callback(), error);
  ASSERT_TRUE(s) << error;
  // The server dies while this request waits, so it has to fail at once with the server's own text
  // and not sit out its 5 seconds.
  auto r = s->request("tools/call", Json{{"name", "crash"}}, 5s);
  EXPECT_EQ(r.failure, "fake server: boom");
  EXPECT_EQ(ended.wait(), "fake server: boom");
  // The reason is kept: a request made after the end gets the same text.
  EXPECT_EQ(s->request("tools/list", Json::object(), 1s).failure, "fake server: boom");

  // Closed on purpose: no end report.
  Ended quiet;
  auto t = quord::start_stdio_session({"python3", {FAKE}, ""}, quiet.callback(), error);
  ASSERT_TRUE(t) << error;
  t->close();
  // After close() the text is the general "stopped" one, as there is no error of the server to
  // quote.
  EXPECT_EQ(t->request("tools/list", Json::object(), 2s).failure, "MCP-сервер остановлен");
  // The lock is needed because the callback could still be running on another thread.
  std::unique_lock lock(quiet.mu);
  EXPECT_FALSE(quiet.why);
}

// Answers by the request's method name, echoing its id; a method of "slow" gets no answer at all.
std::optional<std::string> scripted_mcp(const std::string& request) {
  // The body starts after the blank line. Parsing without exceptions turns an empty body into a
  // discarded value, which is how the DELETE sent by close() ends up with the 202 below.
  Json call = Json::parse(request.substr(request.find("\r\n\r\n") + 4), nullptr, false);
  if (call.is_discarded()) return "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string method = call.value("method", "");
  const std::string answer =
      Json{{"jsonrpc", "2.0"}, {"id", call.value("id", 0)}, {"result", {{"method", method}}}}.dump();
  if (method == "slow") return std::nullopt;
  if (method == "fail") return sidecar_test::http_answer(500, "{}");
  if (method == "forget") return sidecar_test::http_answer(404, "{}");
  if (method == "moved") return "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Spaces before a JSON value are allowed, so this answer is valid in all but size, and the size
  // limit alone can reject it.
  if (method == "huge") return sidecar_test::http_answer(200, std::string(quord::MCP_MAX_MESSAGE_BYTES + 1, ' ') + answer);
  // The header name is in lower case and its value is padded, so the client has to match names
  // without regard to case and trim the value. There is no Content-Length; closing the connection
  // ends the body.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nmcp-session-id:  s-7 \r\nConnection: close\r\n\r\n" + answer;
}

TEST(HttpSession, KeepsItsSessionAndFailsEachBadAnswerWithItsOwnText) {
  sidecar_test::ScriptedServer server(scripted_mcp);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
  auto s = quord::start_http_session(url);
  auto first = s->request("initialize", Json::object(), 5s);
  ASSERT_TRUE(first.result) << first.failure;
  EXPECT_EQ((*first.result)["method"], "initialize");
  // Set after the first answer, so the header is expected from the second request on.
  s->set_protocol_version("2025-06-18");

  struct Case {
    const char* method;
    std::string failure;
    bool timed_out = false;
  };
  // One session goes through all cases in this order, so a failure must not spoil the next
  // request, not even the 404. A timeout leaves the failure text empty and sets its own flag; a
  // result is expected when neither is there.
  const Case cases[] = {
      {"tools/list", ""},
      {"fail", "MCP-сервер ответил HTTP 500"},
      {"forget", "MCP-сервер больше не знает эту сессию (HTTP 404); перезапустите сервер"},
      {"moved", "MCP-сервер ответил HTTP 302"},
      {"huge", "MCP-сервер прислал ответ больше 4 MiB; ответ отброшен"},
      {"slow", "", true},
  };
  for (const Case& c : cases) {
    auto r = s->request(c.method, Json::object(), 1s);
    EXPECT_EQ(r.failure, c.failure) << c.method;
    EXPECT_EQ(r.timed_out, c.timed_out) << c.method;
    EXPECT_EQ(r.result.has_value(), c.failure.empty() && !c.timed_out) << c.method;
  }
  s->close();

  auto requests = server.requests();
  // One initialize, six cases and the DELETE from close() make 8; following the redirect would
  // have added another. The indexes below rely on this order.
  ASSERT_EQ(requests.size(), 8u) << "the redirect was not followed";
  EXPECT_EQ(requests[0].rfind("POST /mcp HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(requests[0].find("Accept: application/json, text/event-stream\r\n"), std::string::npos);
  // The session id comes with the first answer, so the first request cannot carry it yet.
  EXPECT_EQ(requests[0].find("Mcp-Session-Id"), std::string::npos);
  EXPECT_NE(requests[1].find("Mcp-Session-Id: s-7\r\n"), std::string::npos) << "kept from the answer, trimmed";
  EXPECT_NE(requests[1].find("MCP-Protocol-Version: 2025-06-18\r\n"), std::string::npos);
  EXPECT_EQ(requests[7].rfind("DELETE /mcp HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(requests[7].find("Mcp-Session-Id: s-7\r\n"), std::string::npos);
}

TEST(HttpSession, AnAddressNobodyListensOnIsNamedUnreachable) {
  std::uint16_t port = 0;
  {
    // Borrows a free port: the server is destroyed at the end of this block, and its port then has
    // no listener.
    sidecar_test::ScriptedServer gone(scripted_mcp);
    port = gone.port();
  }
  auto s = quord::start_http_session("http://127.0.0.1:" + std::to_string(port) + "/mcp");
  auto r = s->request("initialize", Json::object(), 2s);
  // The last part is taken from curl itself, so the test does not depend on how the installed curl
  // words it.
  EXPECT_EQ(r.failure, std::string("MCP-сервер недоступен по HTTP: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT));
  EXPECT_FALSE(r.timed_out);
}

}  // namespace
