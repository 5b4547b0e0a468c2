// Terminals of the page, run by the real daemon under a pseudo-terminal, and the bounded output that jobs and
// terminals are read from.
#include "daemon_fixture.hpp"
#include "kept_output.hpp"

namespace quord_test {
namespace {

// Offsets count from the first byte ever written, not from the start of the buffer, so a reader's
// offset keeps its meaning while old bytes are given up.
TEST(KeptOutput, GivesUpTheOldestBytesAndReadsByOffsetFromTheFirstByteWritten) {
  quord::KeptOutput out;
  // The second argument is the limit on kept bytes. Ten bytes against 8 already lose two; four
  // more make 14 written, 6 dropped and 8 kept.
  out.append("0123456789", 8);
  out.append("ab\xd0\xb6", 8);  // "ж" last: 14 bytes written, the newest 8 kept
  EXPECT_EQ(out.dropped, 6u);
  EXPECT_EQ(out.buffer, "6789ab\xd0\xb6");
  struct Case {
    std::size_t offset, max_chunk;
    bool running;
    Json want;
  };
  // Offset 0 lies before the oldest kept byte, 6, so reading starts there and is marked truncated.
  // From 11 with room for 2, the second byte would split "ж", so only "b" comes and the next
  // offset is 12. From 12 with room for 1 nothing fits: the chunk is empty, the offset stays, and
  // eof is false although the writer has ended, because bytes remain. Offset 99 is brought back to
  // the end, 14.
  const Case cases[] = {
      {0, 100, true, {{"chunk", "6789ab\xd0\xb6"}, {"nextOffset", 14}, {"eof", false}, {"truncated", true}}},
      {8, 3, true, {{"chunk", "89a"}, {"nextOffset", 11}, {"eof", false}, {"truncated", false}}},
      {11, 2, true, {{"chunk", "b"}, {"nextOffset", 12}, {"eof", false}, {"truncated", false}}},
      {12, 1, false, {{"chunk", ""}, {"nextOffset", 12}, {"eof", false}, {"truncated", false}}},
      {12, 100, false, {{"chunk", "\xd0\xb6"}, {"nextOffset", 14}, {"eof", true}, {"truncated", false}}},
      {99, 100, false, {{"chunk", ""}, {"nextOffset", 14}, {"eof", true}, {"truncated", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(out.page(c.offset, c.max_chunk, c.running), c.want) << c.offset;
}

// Reads output from `offset` until `want` shows up (or 5 s pass); the text read and the offset reached.
struct Read {
  std::string text;
  std::size_t offset = 0;
  std::size_t bytes = 0;  // the UTF-8 length of what arrived
};

class Terminal : public Daemon {
 protected:
  // Follows the output as a client would: each answer's nextOffset becomes the offset of the next
  // request. On a timeout it returns what it has, and the caller's check on the text fails.
  Read read_until(const std::string& id, const std::string& want, std::size_t offset = 0) {
    Read r{"", offset, 0};
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The search runs over all the text gathered so far, since the wanted words may be split
    // between two chunks.
    while (r.text.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      Answer page = get("/tools/terminal/" + id + "/output", "offset=" + std::to_string(r.offset));
      EXPECT_EQ(page.status, 200) << page.body.dump();
      std::string chunk = page.body.value("chunk", std::string());
      r.text += chunk;
      r.bytes += chunk.size();
      r.offset = page.body.value("nextOffset", r.offset);
      // It waits only when nothing new came, so output that is already there is read without
      // pauses.
      if (chunk.empty()) std::this_thread::sleep_for(30ms);
    }
    return r;
  }
};

TEST_F(Terminal, TypedInputRunsInTheShellAndOffsetsCountUtf8Bytes) {
  Answer started = post("/tools/terminal", Json{{"cols", 100}, {"rows", 30}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  std::string id = started.body["terminalId"];
  EXPECT_EQ(started.body["id"], id);
  EXPECT_EQ(started.body["kind"], "pty");
  EXPECT_TRUE(started.body["exitedAt"].is_null());
  EXPECT_EQ(started.body["cols"], 100);

  // A terminal echoes what is typed, so the input must not contain the expected text itself.
  // "h''i" becomes "hi" only once the shell has run it, and the octal bytes become "при" only
  // through printf. The final \r is the Enter key.
  ASSERT_EQ(post("/tools/terminal/" + id + "/input", Json{{"data", "echo h''i; printf '\\320\\277\\321\\200\\320\\270\\n'\r"}}).status, 200);
  Read out = read_until(id, "при");
  EXPECT_NE(out.text.find("hi"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("при"), std::string::npos) << out.text;
  // Every chunk holds whole characters, and the offset moved by exactly their bytes.
  EXPECT_EQ(out.offset, out.bytes);

  Answer resized = post("/tools/terminal/" + id + "/resize", Json{{"cols", 120}, {"rows", 40}});
  EXPECT_EQ(resized.body, Json({{"cols", 120}, {"rows", 40}}));
  // stty prints rows before columns, so 120 columns by 40 rows read as "40 120". Reading starts at
  // the offset already reached, which leaves the earlier output out.
  post("/tools/terminal/" + id + "/input", Json{{"data", "stty size\r"}});
  EXPECT_NE(read_until(id, "40 120", out.offset).text.find("40 120"), std::string::npos);
  EXPECT_EQ(post("/tools/terminal/" + id + "/resize", Json{{"cols", 0}, {"rows", 40}}).status, 400);

  Answer listed = get("/tools/terminal");
  ASSERT_EQ(listed.body["terminals"].size(), 1u);
  EXPECT_EQ(listed.body["terminals"][0]["status"], "running");

  Answer killed = post("/tools/terminal/" + id + "/kill", Json::object());
  EXPECT_EQ(killed.body, Json({{"id", id}, {"status", "killed"}}));
  // Waiting for the terminal to settle comes before the checks on exitedAt and on refused input,
  // which would otherwise race with the end of the process.
  Answer detail = get("/tools/terminal/" + id, "wait=true&timeout_ms=1000");
  EXPECT_EQ(detail.body["waited"], "settled");
  EXPECT_TRUE(detail.body["terminal"]["exitedAt"].is_string());
  EXPECT_EQ(post("/tools/terminal/" + id + "/input", Json{{"data", "x"}}).status, 409);
}

TEST_F(Terminal, ACommandEndsWithItsExitCodeAndTheStreamEndsAtEof) {
  // The octal bytes are "я". The terminal turns the newline into CR LF, which is why the stream
  // below ends at offset 5 and not 4.
  Answer started = post("/tools/terminal", Json{{"command", "printf 'a\\321\\217\\n'; exit 3"}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  std::string id = started.body["terminalId"];
  Answer detail = get("/tools/terminal/" + id, "wait=true&timeout_ms=5000");
  EXPECT_EQ(detail.body["terminal"]["status"], "exited");
  EXPECT_EQ(detail.body["terminal"]["exitCode"], 3);

  // The command has already ended, so the stream replays everything from offset 0 and then closes,
  // which lets a plain call() collect it whole.
  HttpResponse s = call("GET", "/tools/terminal/" + id + "/stream?offset=0&workspace=" + ws_.string(),
                        {{"x-quor-token", TOKEN}, {"accept", "text/event-stream"}});
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(header(s, "Content-Type"), "text/event-stream");
  std::string events = body(s);
  ASSERT_EQ(events.rfind("data: ", 0), 0u) << events;
  // Takes the text after the last "data: " (6 characters) as the final event. The blank line that
  // closes the event is whitespace to the JSON parser.
  Json last = Json::parse(events.substr(events.rfind("data: ") + 6), nullptr, false);
  EXPECT_EQ(last["eof"], true);
  EXPECT_EQ(last["nextOffset"], 5);  // "a", two bytes of "я", CR LF
}

TEST_F(Terminal, TerminalsNeedTheTokenAndStayInsideTheirWorkspace) {
  EXPECT_EQ(call("POST", "/tools/terminal?workspace=" + ws_.string(), {}, "{}").status, 401);
  EXPECT_EQ(call("GET", "/tools/terminal").status, 401);
  Answer outside = post("/tools/terminal", Json{{"cwd", "../"}});
  EXPECT_EQ(outside.body["code"], "PATH_OUTSIDE_WORKSPACE") << outside.body.dump();
  // A long sleep keeps the terminal alive through the checks, so the 404 for the other workspace
  // can't come from a terminal that has ended; the kill at the end cleans it up.
  Answer started = post("/tools/terminal", Json{{"command", "sleep 30"}});
  std::string id = started.body["terminalId"];
  fs::create_directories(dir_ / "other");
  // The token is right and the id exists, but the workspace is another one. The answer is the same
  // code as for an unknown id, so it doesn't tell that the terminal exists.
  HttpResponse stranger = call("GET", "/tools/terminal/" + id + "?workspace=" + (dir_ / "other").string(), {{"x-quor-token", TOKEN}});
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(json(stranger)["code"], "TERMINAL_NOT_FOUND");
  EXPECT_EQ(get("/tools/terminal/term-999").body["code"], "TERMINAL_NOT_FOUND");
  post("/tools/terminal/" + id + "/kill", Json::object());
}

}  // namespace
}  // namespace quord_test
