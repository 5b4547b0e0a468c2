// Session reminders of the real daemon: created, fired and cancelled through their endpoints, and the same
// after a restart, read back from the session's journal.

#include "daemon_fixture.hpp"

namespace {

using namespace quord_test;

// Wall-clock time in the unit dueAtMillis takes. The daemon is a separate process, so due times
// must be given on a clock both sides share; a steady clock's count would mean nothing to it.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Schedules : public Daemon {
 protected:
  // The session id is "s 1": its space travels as %20, so each request here also exercises the
  // decoding of the path.
  const std::string base = "/sessions/s%201/schedules";
  // Creates a reminder through the endpoint and returns its id. Without an interval the request
  // carries an explicit null for intervalMillis, which makes a one-time reminder.
  std::string create(const std::string& prompt, long long due, Json interval = nullptr) {
    Answer a = send("POST", base, Json{{"prompt", prompt}, {"dueAtMillis", due}, {"intervalMillis", interval}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["schedule"].value("schedule_id", std::string("none"));
  }
  // Ids in the order the daemon lists them; the callers compare whole vectors, so that order is
  // part of what they check.
  std::vector<std::string> pending() {
    std::vector<std::string> ids;
    Answer a = send("GET", base);
    for (const Json& s : a.body["schedules"]) ids.push_back(s["schedule_id"]);
    return ids;
  }
};

TEST_F(Schedules, CreateRefusesWhatCannotBeAReminderAndNeedsTheToken) {
  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  // Bodies are raw text because several have a wrong type or are not an object at all. The
  // interval 299999 is one below the 300000 accepted further down, so the pair pins the limit.
  const Case refused[] = {
      {R"({"prompt":"  ","dueAtMillis":1})", 400, "PROMPT_BLANK"},
      {R"({"dueAtMillis":1})", 400, "PROMPT_BLANK"},
      {R"({"prompt":"a","dueAtMillis":"soon"})", 400, "INVALID_DUE_AT"},
      {R"({"prompt":"a","dueAtMillis":-5})", 400, "INVALID_DUE_AT"},
      {R"({"prompt":"a","dueAtMillis":1,"intervalMillis":299999})", 400, "INTERVAL_TOO_SHORT"},
      {R"({"prompt":"a","dueAtMillis":1,"intervalMillis":"often"})", 400, "INVALID_BODY"},
      {R"(["a"])", 400, "INVALID_BODY"},
  };
  for (const auto& c : refused) {
    HttpResponse r = call("POST", base, {{"x-quor-token", TOKEN}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json(r)["code"], c.code) << c.body;
  }
  // The body is valid, so the 401 can come from the missing token alone.
  EXPECT_EQ(send("POST", base, Json{{"prompt", "a"}, {"dueAtMillis", 1}}, false).status, 401);
  EXPECT_TRUE(pending().empty()) << "nothing refused was kept";

  // Quotes, a line end and Cyrillic must come back unchanged. A due time long past (1234) is
  // accepted, and 300000 is the shortest interval that passes.
  Answer made = send("POST", base, Json{{"prompt", "Позвонить \"маме\"\n"}, {"dueAtMillis", 1234}, {"intervalMillis", 300000}});
  ASSERT_EQ(made.status, 200);
  const Json& s = made.body["schedule"];
  EXPECT_EQ(s["prompt"], "Позвонить \"маме\"\n");
  EXPECT_EQ(s["due_at_millis"], 1234);
  EXPECT_EQ(s["interval_millis"], 300000);
  EXPECT_EQ(s["fired_count"], 0);
  EXPECT_EQ(s["state"], "pending");
  EXPECT_GT(s["created_at_millis"].get<long long>(), 0);
  EXPECT_EQ(made.body["schedules"].size(), 1u);
}

TEST_F(Schedules, FiringAndCancellingFollowTheStateAndOutliveARestart) {
  // One reading of the clock serves all due times, so the expected occurrences below can be
  // compared exactly.
  const long long now = now_ms();
  std::string once = create("один раз", now - 60'000);
  std::string every = create("каждые 5 минут", now - 11 * 60'000, 300'000);
  std::string later = create("потом", now + 3'600'000);
  std::string dropped = create("отменить", now - 1000, 300'000);
  // This is the order of creation. By due time it would be every, once, dropped, later.
  EXPECT_EQ(pending(), (std::vector<std::string>{once, every, later, dropped}));

  Answer fired = send("POST", base + "/" + once + "/fire");
  ASSERT_EQ(fired.status, 200) << fired.body.dump();
  // A firing reports the time the reminder was due, not the moment it was fired, and a one-time
  // reminder has no next occurrence.
  EXPECT_EQ(fired.body["fired"], Json({{"schedule_id", once}, {"prompt", "один раз"}, {"occurrence_at_millis", now - 60'000},
                                       {"repeating", false}, {"next_due_at_millis", nullptr}}));
  // Four were created; the one-time reminder leaves the list once it has fired.
  EXPECT_EQ(fired.body["schedules"].size(), 3u);

  // Two missed occurrences are not delivered one by one: the next one is the first still ahead.
  Answer repeat = send("POST", base + "/" + every + "/fire");
  ASSERT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.body["fired"]["repeating"], true);
  EXPECT_EQ(repeat.body["fired"]["occurrence_at_millis"], now - 11 * 60'000);
  const long long next = repeat.body["fired"]["next_due_at_millis"].get<long long>();
  // Due 11 minutes ago with a 5-minute interval: the steps land at -6, -1 and +4 minutes, so the
  // third is the first one ahead. This holds while the test reaches this point within those 4
  // minutes.
  EXPECT_EQ(next, now - 11 * 60'000 + 3 * 300'000);

  EXPECT_EQ(send("DELETE", base + "/" + dropped).status, 200);

  struct Case {
    std::string method, path;
    int status;
    const char* code;
  };
  // The cases rest on the states left above: once has fired, every has moved 4 minutes ahead,
  // later is an hour away and dropped is cancelled. An id with a dot is malformed (400), while a
  // well-formed unknown one is 404.
  const Case refused[] = {
      {"POST", base + "/" + once + "/fire", 409, "SCHEDULE_ALREADY_FIRED"},
      {"DELETE", base + "/" + once, 409, "SCHEDULE_ALREADY_FIRED"},
      {"POST", base + "/" + every + "/fire", 409, "SCHEDULE_NOT_DUE"},
      {"POST", base + "/" + later + "/fire", 409, "SCHEDULE_NOT_DUE"},
      {"DELETE", base + "/" + dropped, 409, "SCHEDULE_ALREADY_CANCELLED"},
      {"POST", base + "/" + dropped + "/fire", 409, "SCHEDULE_ALREADY_CANCELLED"},
      {"DELETE", base + "/sch-unknown", 404, "SCHEDULE_NOT_FOUND"},
      {"DELETE", base + "/a.b", 400, "INVALID_SCHEDULE_ID"},
      {"GET", base + "/" + later, 405, "METHOD_NOT_ALLOWED"},
  };
  // Run before and after the restart: a refusal must leave the state as it was, and the state read
  // back from the journal must give the same answers.
  auto check_refusals = [&] {
    for (const auto& c : refused) {
      Answer a = send(c.method, c.path);
      EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
      EXPECT_EQ(a.body["code"], c.code) << c.method << " " << c.path;
    }
  };
  check_refusals();

  // The old process has to be gone before the new one starts, so what is listed next can come from
  // disk alone.
  child_.reset();
  start();
  EXPECT_EQ(pending(), (std::vector<std::string>{every, later}));
  // Entry 0 is the repeating reminder, as the order of creation survives the restart too.
  const Json kept = send("GET", base).body["schedules"][0];
  EXPECT_EQ(kept["due_at_millis"], next);
  EXPECT_EQ(kept["fired_count"], 1);
  check_refusals();
  // The records sit in the session's journal beside the page's own events.
  Json events = json(call("GET", "/sessions/s%201/events", {{"x-quor-token", TOKEN}}))["events"];
  // Four creations, two firings and one cancellation make 7; the refused requests, sent twice
  // over, added none.
  ASSERT_EQ(events.size(), 7u);
  // Index 4 follows the four creations, so it is the first firing. Its record carries the id and
  // not the prompt.
  EXPECT_EQ(events[4]["kind"], Json({{"kind", "schedule_fired"}, {"schedule_id", once}, {"repeating", false}}));
}

TEST_F(Schedules, AReminderTheJournalCouldNotKeepIsRefusedAndNotListed) {
  // A file where the journal folder belongs: nothing can be written under it.
  fs::remove_all(dir_ / "home" / "journal");
  // The daemon is already running here, so the write fails at the request and not at startup.
  spit(dir_ / "home" / "journal", "not a folder");
  Answer a = send("POST", base, Json{{"prompt", "не сохранится"}, {"dueAtMillis", 1}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["code"], "STORE_ERROR");
  // The failed write must leave nothing in memory either, or the list would show a reminder that
  // is lost at the next restart.
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(json(call("GET", "/sessions/s%201/events", {{"x-quor-token", TOKEN}}))["events"].empty());
}

}  // namespace
