// The session journal, the goal service, the platform facts and the HTTP bootstrap of the real daemon.

#include "daemon_fixture.hpp"

namespace {

using namespace quord_test;

// Builds a flat event: the kind first, then the given fields beside it. A field itself called
// "kind" would replace the first one.
Json record(const char* kind, Json fields = Json::object()) {
  Json r{{"kind", kind}};
  for (auto& [k, v] : fields.items()) r[k] = v;
  return r;
}

TEST_F(Daemon, TheJournalAppendsOnceByEventIdAndOutlinesTurnsAcrossARestart) {
  const std::string path = "/sessions/s%201/events";
  // The event_id values are the sender's own and are what a resent record is recognised by, so
  // each record in the batch has a different one.
  Json batch = Json::array({record("turn_started", {{"event_id", "m:1"}}),
                            record("user_message", {{"content", "  Сделай   тест \n"}, {"surface_op", "append"}, {"event_id", "m:2"}}),
                            record("tool_call", {{"call_id", "c1"}, {"name", "shell"}, {"arguments", "{}"}, {"event_id", "m:3"}})});
  Answer first = post(path, Json{{"cwd", ws_.string()}, {"events", batch}});
  ASSERT_EQ(first.status, 200);
  // The session id comes back decoded, and latest is the sequence number of the last record, here
  // equal to the 3 appended.
  EXPECT_EQ(first.body, Json({{"session_id", "s 1"}, {"appended", 3}, {"latest", 3}, {"cwd", ws_.string()}, {"duplicates", 0}}));
  // A resent batch is not appended twice; new records after it are.
  batch.push_back(record("assistant_message", {{"content", "Готово"}, {"tool_calls", Json::array()}, {"interrupted", false},
                                               {"event_id", "m:4"}}));
  batch.push_back(record("turn_ended", {{"terminal", "completed"}, {"event_id", "m:5"}}));
  // The batch now holds 5 records: 3 are known by their ids and counted as duplicates, 2 are new,
  // and latest moves from 3 to 5.
  Answer again = post(path, Json{{"cwd", ws_.string()}, {"events", batch}});
  EXPECT_EQ(again.body["appended"], 2);
  EXPECT_EQ(again.body["duplicates"], 3);
  EXPECT_EQ(again.body["latest"], 5);

  struct Case {
    Json body;
    const char* code;
  };
  // The second case puts a valid record before a bad one. The batch is refused as a whole, which
  // the count of 5 after the restart confirms.
  const Case refused[] = {
      {{{"cwd", ws_.string()}, {"events", Json::array()}}, "EMPTY_EVENTS"},
      {{{"cwd", ws_.string()}, {"events", Json::array({record("turn_started"), Json("x")})}}, "INVALID_EVENT"},
      {{{"cwd", ws_.string()}}, "INVALID_BODY"},
  };
  for (const auto& c : refused) {
    Answer a = post(path, c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(a.body["code"], c.code) << c.body.dump();
  }
  // The record is valid, so a daemon that skipped the token check would append it and upset the
  // count below.
  EXPECT_EQ(post(path, Json{{"events", Json::array({record("turn_started")})}}, false).status, 401);

  // A new process has nothing but the journal on disk, so the reads that follow show what was
  // really stored.
  child_.reset();
  start();
  HttpResponse read = call("GET", path, {{"x-quor-token", TOKEN}});
  ASSERT_EQ(read.status, 200);
  Json events = json(read)["events"];
  ASSERT_EQ(events.size(), 5u) << "nothing refused above was appended, and the journal outlived the restart";
  EXPECT_EQ(events[0]["envelope"]["sequence"], 1);
  // The envelope has an id of its own, distinct from the "m:1" the sender gave this record.
  EXPECT_EQ(events[0]["envelope"]["event_id"], "s 1:turn:1:1");
  EXPECT_EQ(events[3]["kind"]["kind"], "assistant_message");
  // The sender's ids are known again after the restart: m:1 is still a duplicate and takes no
  // sequence number.
  EXPECT_EQ(post(path, Json{{"cwd", ws_.string()}, {"events", Json::array({record("turn_started", {{"event_id", "m:1"}})})}})
                .body["duplicates"],
            1);

  // These records carry no event_id and are appended all the same, as numbers 6 and 7. They open a
  // second turn that is never ended.
  post(path, Json{{"cwd", ws_.string()}, {"events", Json::array({record("turn_started"), record("user_message", {{"content", "второй"}})})}});
  Json page = json(call("GET", "/sessions/s%201/turns?limit=20", {{"x-quor-token", TOKEN}}));
  EXPECT_EQ(page["session_id"], "s 1");
  EXPECT_EQ(page["latest"], 7);
  ASSERT_EQ(page["turns"].size(), 2u);
  const Json& t1 = page["turns"][0];
  EXPECT_EQ(t1["turn"], 1);
  EXPECT_EQ(t1["start_seq"], 1);
  // The turn runs from its turn_started at 1 to its turn_ended at 5.
  EXPECT_EQ(t1["end_seq"], 5);
  EXPECT_EQ(t1["settled"], true);
  // The preview trims the text and folds runs of spaces, while length counts the characters of the
  // original: 2 + 6 + 3 + 4 + 1 + 1 = 17. In bytes it would be 27, as each Cyrillic letter takes
  // two.
  EXPECT_EQ(t1["prompt"], Json({{"seq", 2}, {"preview", "Сделай тест"}, {"length", 17}, {"truncated", false}}));
  EXPECT_EQ(t1["answer"]["preview"], "Готово");
  EXPECT_EQ(t1["tools"], 1);
  EXPECT_EQ(page["turns"][1]["settled"], false);
  // Without a turn_ended record the turn has no end to report, so it is null and not the last
  // sequence seen.
  EXPECT_EQ(page["turns"][1]["end_seq"], nullptr);
  // Both turns fit in the limit of 20, so there is no older page to ask for.
  EXPECT_EQ(page["next_before"], nullptr);
  // A short page holds the newest turn, and next_before is the value to pass for the page before
  // it. The bound is exclusive: before=2 gives turn 1.
  Json older = json(call("GET", "/sessions/s%201/turns?limit=1", {{"x-quor-token", TOKEN}}));
  EXPECT_EQ(older["turns"][0]["turn"], 2);
  EXPECT_EQ(older["next_before"], 2);
  EXPECT_EQ(json(call("GET", "/sessions/s%201/turns?limit=1&before=2", {{"x-quor-token", TOKEN}}))["turns"][0]["turn"], 1);
  // A session nobody has written to reads as an empty list, not as an error.
  EXPECT_EQ(json(call("GET", "/sessions/unknown/events", {{"x-quor-token", TOKEN}}))["events"], Json::array());
}

TEST_F(Daemon, GoalsChangeOnlyThroughActionsAtTheirRevision) {
  EXPECT_EQ(get("/goals").body, Json({{"goal", nullptr}}));
  EXPECT_EQ(post("/goals", Json{{"objective", "x"}}, false).status, 401);
  // The objective is sent with spaces around it to show that it is stored trimmed. The two rounds
  // allowed are used up further down.
  Answer made = post("/goals", Json{{"objective", " Починить тесты "}, {"successCriteria", "все зелёные"}, {"maxRounds", 2}});
  ASSERT_EQ(made.status, 200);
  Json g = made.body["goal"];
  EXPECT_EQ(g["objective"], "Починить тесты");
  EXPECT_EQ(g["phase"], "active");
  EXPECT_EQ(g["armed"], true);
  EXPECT_EQ(g["revision"], 0);
  EXPECT_EQ(g["roundsUsed"], 0);
  EXPECT_EQ(g["blockedReason"], nullptr);
  // A second goal does not replace the first; the steps below go on with the one made above.
  EXPECT_EQ(post("/goals", Json{{"objective", "again"}}).body["code"], "GOAL_EXISTS");

  // The goal is at revision 0, so 5 is a stale or invented number. The error text names the
  // current revision, which lets a caller catch up.
  Answer stale = post("/goals/round", Json{{"revision", 5}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["code"], "GOAL_REVISION_CONFLICT");
  EXPECT_NE(stale.body["error"].get<std::string>().find("current revision 0"), std::string::npos);

  // Sends one action. The revision in each call must be the one the previous successful action
  // left, so adding or removing a step shifts the numbers after it.
  auto act = [&](const char* action, Json body) { return post(std::string("/goals/") + action, std::move(body)); };
  // Accepted at revision 0, this leaves the goal at revision 1 with one of its two rounds used.
  EXPECT_EQ(act("round", {{"revision", 0}}).body["goal"]["roundsUsed"], 1);
  Json disarmed = act("disarm", {{"revision", 1}}).body["goal"];
  EXPECT_EQ(disarmed["armed"], false);
  EXPECT_EQ(disarmed["revision"], 1) << "disarm leaves the revision";
  // A disarmed goal takes no rounds. The refusal changes nothing, so the two block calls that
  // follow still name revision 1.
  EXPECT_EQ(act("round", {{"revision", 1}}).body["code"], "GOAL_ACTION_REFUSED");
  EXPECT_EQ(act("block", {{"revision", 1}}).status, 400) << "a block needs its reason";
  // The reason is stored with the goal and the revision goes to 2.
  Json blocked = act("block", {{"revision", 1}, {"reason", "нет доступа"}}).body["goal"];
  EXPECT_EQ(blocked["phase"], "blocked");
  EXPECT_EQ(blocked["blockedReason"], "нет доступа");
  // Resuming undoes both earlier steps: it arms the goal again and clears the reason of the block.
  // The revision becomes 3.
  Json resumed = act("resume", {{"revision", 2}}).body["goal"];
  EXPECT_EQ(resumed["phase"], "active");
  EXPECT_EQ(resumed["armed"], true);
  EXPECT_EQ(resumed["blockedReason"], nullptr);
  // The second of two rounds, taking the revision to 4. The next one is refused although its
  // revision is right.
  EXPECT_EQ(act("round", {{"revision", 3}}).body["goal"]["roundsUsed"], 2);
  EXPECT_EQ(act("round", {{"revision", 4}}).body["code"], "GOAL_ROUNDS_EXHAUSTED");
  // An edit raises the limit at revision 4, and completing at 5 leaves the goal at 6, the number
  // expected after the restart.
  EXPECT_EQ(act("edit", {{"revision", 4}, {"maxRounds", 5}}).body["goal"]["maxRounds"], 5);
  EXPECT_EQ(act("complete", {{"revision", 5}}).body["goal"]["phase"], "complete");
  // Each change is on disk: a restarted daemon reads the goal as it was left.
  child_.reset();
  start();
  EXPECT_EQ(get("/goals").body["goal"]["phase"], "complete");
  EXPECT_EQ(get("/goals").body["goal"]["revision"], 6);
  // A complete goal cannot be resumed even at its current revision, and an action with an unknown
  // name is 404 rather than a conflict.
  EXPECT_EQ(act("resume", {{"revision", 6}}).status, 409);
  EXPECT_EQ(act("launch", {{"revision", 6}}).status, 404);
  EXPECT_EQ(act("clear", {{"revision", 6}}).body, Json({{"goal", nullptr}}));
  // With the goal cleared there is no revision to compare, so the answer is that no goal was found
  // and not that the revision is stale.
  EXPECT_EQ(act("clear", {{"revision", 0}}).body["code"], "GOAL_NOT_FOUND");
  // Each workspace and session has its own goal.
  post("/goals", Json{{"objective", "a"}, {"session_id", "s1"}});
  EXPECT_EQ(get("/goals", "session_id=s1").body["goal"]["objective"], "a");
  // The goal made for s1 must not show up for a request without a session, whose own goal was
  // cleared above.
  EXPECT_EQ(get("/goals").body["goal"], nullptr);
  // Goals outlive a restart of the daemon.
  child_.reset();
  start();
  EXPECT_EQ(get("/goals", "session_id=s1").body["goal"]["objective"], "a");
}

TEST_F(Daemon, PlatformFactsComeAsOneBlockUnderTheirHeading) {
  HttpResponse r = call("GET", "/tools/platform", {{"x-quor-token", TOKEN}});
  ASSERT_EQ(r.status, 200);
  std::string block = json(r)["block"];
  // A search that may match at position 0 alone is a "starts with" test: the heading must open the
  // block.
  EXPECT_EQ(block.rfind("## Платформа и инструменты (определено на этом хосте)\n", 0), 0u);
  EXPECT_NE(block.find(ws_.string()), std::string::npos);
}

TEST_F(Daemon, TheBootstrapAnswersOnlyItsOwnOriginAndNeverEchoesAnother) {
  std::string port = std::to_string(port_);
  // Writes the request by hand so that Host and Origin go out exactly as given. An empty origin
  // leaves the header out altogether, which is a different case from sending it empty.
  auto ask = [&](const std::string& host, const std::string& origin) {
    std::string req = "POST /daemon/bootstrap HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    return raw(req + "Connection: close\r\n\r\n");
  };
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
    std::string answer = ask(host, "http://" + host);
    // The status line begins with "HTTP/1.1 ", nine characters, so the three after them are the
    // status code.
    EXPECT_EQ(answer.substr(9, 3), "200") << host;
    EXPECT_NE(answer.find(R"({"url":"http://)" + host + R"(","token":")" + TOKEN + "\"}"), std::string::npos) << answer;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"127.0.0.1:" + port, ""},                       {"localhost:" + port, ""},
      {"127.0.0.1:" + port, "https://evil.example"},  {"127.0.0.1:" + port, "quor://localhost"},
      {"127.0.0.1:" + port, "http://127.0.0.1:1"},    {"127.0.0.1:" + port, "http://localhost:" + port},
      {"[::1]:" + port, ""},                           {"127.0.0.1:1", ""},
      {"evil.example:" + port, ""},                    {"127.0.0.1", ""},
  };
  for (const auto& [host, origin] : refused) {
    std::string answer = ask(host, origin);
    EXPECT_EQ(answer.substr(9, 3), "403") << host << " " << origin;
    // Besides the status, the refusal must hold no token and no header that would let a browser
    // show the answer to another page.
    EXPECT_EQ(answer.find(TOKEN), std::string::npos) << host << " " << origin;
    EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << host << " " << origin;
  }
}


// Any user of the machine reaches the loopback port; one who is not the daemon's gets no token from the
// bootstrap, even with the right origin, and so can neither run a command nor approve one.
TEST_F(Daemon, AnotherUserOfTheMachineGetsNoTokenRunsNothingAndApprovesNothing) {
  // Changing the user id needs root. Without it the requests would run as the daemon's own user
  // and prove nothing.
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  const std::string url = own_origin();
  // curl as `who` (empty: this user); its output ends with the status.
  auto curl = [&](const std::string& who, const std::string& args) {
    // Both ids are changed and the extra groups dropped, so the request keeps no rights of the
    // user running the test.
    std::string cmd = who.empty() ? "" : "setpriv --reuid=" + who + " --regid=" + who + " --clear-groups ";
    // The status is written after the body, which is why the checks below read the last three
    // characters. The arguments pass through a shell, so JSON in them stands in single quotes.
    cmd += "curl -s -o - -w ' %{http_code}' -H 'Origin: " + url + "' " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  const std::string nobody = "65534";
  std::string theirs = curl(nobody, "-X POST " + url + "/daemon/bootstrap");
  EXPECT_EQ(theirs.substr(theirs.size() - 3), "403") << theirs;
  EXPECT_EQ(theirs.find(TOKEN), std::string::npos);
  EXPECT_NE(theirs.find("DAEMON_PEER_FORBIDDEN"), std::string::npos) << theirs;
  // The control for the refusal above: the same url and headers, with the user as the one
  // difference.
  std::string ours = curl("", "-X POST " + url + "/daemon/bootstrap");
  EXPECT_NE(ours.find(TOKEN), std::string::npos) << "the same request of the daemon's own user is answered: " << ours;

  std::string body = Json{{"command", "touch ran"}, {"accessMode", "full_access"}, {"workspace", ws_.string()}}.dump();
  // The request carries no token, as the other user could not get one, and is turned away before
  // anything is held for approval.
  std::string proposed = curl(nobody, "-H 'Content-Type: application/json' --data '" + body + "' " + url + "/tools/shell");
  EXPECT_EQ(proposed.substr(proposed.size() - 3), "401") << proposed;
  // A command held for its owner gives the other user a real approval id to try. Knowing the id
  // must not be enough.
  Answer held = post("/tools/shell", Json{{"command", "touch ran"}, {"accessMode", "full_access"}});
  std::string id = held.body.value("approvalId", std::string("none"));
  std::string approved = curl(nobody, "-H 'Content-Type: application/json' --data '{\"decision\":\"approve\"}' " + url +
                                          "/tools/approvals/" + id);
  EXPECT_EQ(approved.substr(approved.size() - 3), "401") << approved;
  // A command started by mistake would need a moment to create its file; checking at once could
  // miss it.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(ws_ / "ran"));
  // The refused attempt must not have used up the held command: its owner can still approve it,
  // and then it runs.
  EXPECT_EQ(post("/tools/approvals/" + id, Json{{"decision", "approve"}}).status, 200) << "still held for its owner";
  EXPECT_TRUE(fs::exists(ws_ / "ran"));
}


// Without a project the daemon works in the "workspace" folder of its home, made when missing, so the skills
// list and the terminal answer instead of refusing a folder that is not there.
TEST_F(Daemon, TheDefaultWorkspaceInTheHomeIsMadeSoSkillsAndTheTerminalWorkWithoutAProject) {
  // The fixture's daemon already runs in another folder, so it is stopped and a new one started
  // with the home's workspace as its folder. The check before the start shows that the folder was
  // not there already.
  child_.reset();
  ws_ = dir_ / "home" / "workspace";
  ASSERT_FALSE(fs::exists(ws_));
  start();
  EXPECT_TRUE(fs::is_directory(ws_));
  Answer skills = send("GET", "/skills");
  EXPECT_EQ(skills.status, 200) << skills.body;
  EXPECT_TRUE(skills.body["skills"].is_array());
  Answer term = send("POST", "/tools/terminal", Json{{"command", "exit 0"}});
  EXPECT_EQ(term.status, 200) << term.body;
}

}  // namespace
