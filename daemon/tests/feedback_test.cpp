// Answer ratings of the real daemon: written, replaced and withdrawn only under the version they name,
// refused for what is not an answer of the session, and the same after a restart.

#include "daemon_fixture.hpp"

namespace {

using namespace quord_test;

// Starts each test with a session of one prompt and one answer in the journal, and with the rating
// paths of both.
class Feedback : public Daemon {
 protected:
  // The session id is "s 1", so each request here also passes through the decoding of a
  // percent-encoded path.
  const std::string base = "/sessions/s%201/feedback";
  void SetUp() override {
    Daemon::SetUp();
    Json answer{{"kind", "assistant_message"}, {"content", "Готово"}, {"tool_calls", Json::array()}, {"interrupted", false}, {"event_id", "m:2"}};
    Json prompt{{"kind", "user_message"}, {"content", "вопрос"}, {"surface_op", "append"}, {"event_id", "m:1"}};
    // A fatal failure in SetUp keeps the test body from running, so no test works on a session
    // that was not stored.
    ASSERT_EQ(post("/sessions/s%201/events", Json{{"cwd", ws_.string()}, {"events", Json::array({prompt, answer})}}).status, 200);
    // Ratings are keyed by the journal's own event id of the answer.
    const Json journal = json(call("GET", "/sessions/s%201/events", {{"x-quor-token", TOKEN}}));
    for (const Json& e : journal["events"]) {
      if (e["kind"]["kind"] == "assistant_message") answer_ = base + "/" + encode(e["envelope"]["event_id"].get<std::string>());
      if (e["kind"]["kind"] == "user_message") prompt_ = base + "/" + encode(e["envelope"]["event_id"].get<std::string>());
    }
    ASSERT_FALSE(answer_.empty()) << journal.dump();
  }
  // Encodes just the colon and the space, which is enough for ids like these: "m:2" becomes
  // "m%3A2". An id with a slash or a percent sign would need more.
  static std::string encode(const std::string& id) {
    std::string out;
    for (char c : id) out += c == ':' ? std::string("%3A") : c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  }
  // Full feedback path of the assistant's answer, the target that can be rated.
  std::string answer_;
  // Full feedback path of the user's prompt, which exists in the journal but must be refused as a
  // target.
  std::string prompt_;
};

// A null version states that no rating exists yet; a number names the version to be replaced.
Json rating(const char* r, Json version, Json note = nullptr) { return Json{{"rating", r}, {"category", nullptr}, {"note", note}, {"ifVersion", version}}; }

TEST_F(Feedback, ARatingChangesOnlyUnderTheVersionItNamesAndOutlivesARestart) {
  Answer made = send("PUT", answer_, rating("up", nullptr));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body["item"]["version"], 1);
  EXPECT_EQ(made.body["item"]["rating"], "up");

  // A second window that still believes there is no rating is refused and shown the current one.
  Answer stale = send("PUT", answer_, rating("down", nullptr));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["code"], "VERSION_CONFLICT");
  EXPECT_EQ(stale.body["current"]["rating"], "up");

  // Naming version 1 allows the replacement and raises the version to 2. The list still has one
  // item, so the new rating took the old one's place.
  Answer replaced = send("PUT", answer_, Json{{"rating", "down"}, {"category", "task-result"}, {"note", "не то"}, {"ifVersion", 1}});
  ASSERT_EQ(replaced.status, 200);
  EXPECT_EQ(replaced.body["item"]["version"], 2);
  EXPECT_EQ(replaced.body["items"].size(), 1u);

  // The first daemon is dropped before the next is started, so the rating read below cannot come
  // from the memory of the process that accepted it.
  child_.reset();
  start();
  Json kept = json(call("GET", base, {{"x-quor-token", TOKEN}}))["items"];
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["rating"], "down");
  EXPECT_EQ(kept[0]["note"], "не то");
  EXPECT_EQ(kept[0]["version"], 2);

  // Withdrawal follows the same version rule: 1 is outdated since the replacement, so only 2
  // removes the rating.
  EXPECT_EQ(send("DELETE", answer_, Json{{"ifVersion", 1}}).status, 409);
  Answer withdrawn = send("DELETE", answer_, Json{{"ifVersion", 2}});
  ASSERT_EQ(withdrawn.status, 200);
  EXPECT_EQ(withdrawn.body["items"], Json::array());
}

TEST_F(Feedback, RefusesWhatIsNotARatingOfAnAnswer) {
  struct Case {
    std::string path;
    Json body;
    int status;
    const char* code;
  };
  // No rating exists in this test, so the null version is right in each row that has one and a
  // refusal comes from the fault under test. The prompt and the unknown id share one code, and a
  // note is refused both when it is only spaces and at 2001 characters.
  const Case refused[] = {
      {prompt_, rating("up", nullptr), 404, "TARGET_NOT_FOUND"},
      {base + "/m%3A9", rating("up", nullptr), 404, "TARGET_NOT_FOUND"},
      {answer_, rating("meh", nullptr), 400, "INVALID_RATING"},
      {answer_, Json{{"rating", "up"}, {"category", "mood"}, {"ifVersion", nullptr}}, 400, "INVALID_CATEGORY"},
      {answer_, rating("up", nullptr, "   "), 400, "NOTE_BLANK"},
      {answer_, rating("up", nullptr, std::string(2001, 'x')), 400, "NOTE_TOO_LARGE"},
      {answer_, Json::array(), 400, "INVALID_BODY"},
  };
  for (const auto& c : refused) {
    Answer a = send("PUT", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.dump().substr(0, 80);
    EXPECT_EQ(a.body["code"], c.code) << c.path;
  }
  // This goes through call with no headers, because the rating itself is valid and only the token
  // is absent.
  HttpResponse untokened = call("PUT", answer_, {}, rating("up", nullptr).dump());
  EXPECT_EQ(untokened.status, 401);
  EXPECT_EQ(json(call("GET", base, {{"x-quor-token", TOKEN}}))["items"], Json::array()) << "nothing refused was kept";
}

}  // namespace
