/*
 * Exercises the harness commands through their public functions and compares most replies and
 * rejections as exact text. Each test works on its own HarnessState, so stored runs and a poisoned
 * lock cannot affect another test. Small helpers flatten an outcome into one string, so success
 * and failure are compared the same way. The expected strings also pin the engine's messages, the
 * JSON key order and the sequence numbers, so changes there show up here as well.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

#include "quor/harness/commands.hpp"

namespace quor::harness {
namespace {

// Gives a request that passes every check, so a test changes only the field it is about.
CreateRunRequest create_request(std::string run_id = "r1") {
  return CreateRunRequest{std::move(run_id), "s1", "t1", "u1", std::nullopt, 8000};
}

// "code: message" of a rejection, or the reply's compact JSON.
std::string answer(const Outcome<Json>& out) {
  if (out.ok()) return out.value().dump();
  return out.error().code + ": " + out.error().message;
}

// Keeps the kind object of each event and drops its envelope, one per line. A rejection falls back
// to answer, so a failed comparison shows the error text.
std::string events_of(const Outcome<Json>& out) {
  if (!out.ok()) return answer(out);
  std::string kinds;
  for (const auto& e : out.value()["events"]) kinds += e["kind"].dump() + "\n";
  return kinds;
}

// Counts repetitions, not bytes: 128 copies of a two-byte letter make 256 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The sequence is 2 because starting a run writes two events, run_started and state_changed.
constexpr const char* kNewRunSnapshot =
    R"({"run_id":"r1","state":"preparing_context","metadata":{"session_id":"s1","thread_id":"t1","turn_id":"u1",)"
    R"("access_mode":"read_only"},"latest_sequence":2,"executor_available":false})";

// Leaves the table poisoned by letting an exception pass through a live lock.
void poison(HarnessState& state) {
  try {
    auto locked = lock_harness_state(state);
    ASSERT_TRUE(locked.ok());
    // locked is declared inside the try block, so it is destroyed during unwinding, before the
    // handler runs. Its destructor then sees one uncaught exception against zero at entry and
    // marks the table.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(HarnessCreateRun, AnswersTheStartedRunAndRefusesItsIdAgain) {
  HarnessState state;
  EXPECT_EQ(answer(harness_create_run(state, create_request())), kNewRunSnapshot);
  EXPECT_EQ(answer(harness_create_run(state, create_request())), "duplicate_run: run_id already exists");

  // Goes into the same table as r1, showing that only a repeated run_id is refused, since the
  // session, thread and turn ids are the same.
  CreateRunRequest full = create_request("r2");
  full.access_mode = core::AccessMode::FullAccess;
  auto out = harness_create_run(state, full);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value()["metadata"]["access_mode"], "full_access");
  auto events = harness_get_events(state, GetEventsRequest{"r2", 0});
  EXPECT_EQ(events_of(events), R"({"kind":"run_started","todo_count":0,"access_mode":"full_access"})"
                               "\n"
                               R"({"kind":"state_changed","from":"idle","to":"preparing_context"})"
                               "\n");
}

// Covers the limits from both sides: the longest accepted text and one byte more, the smallest and
// largest window and one step beyond each.
TEST(HarnessCreateRun, ValidatesFieldsInOrderBeforeAnythingElse) {
  const std::string limit = " must contain 1–256 bytes and no control characters";
  struct Case {
    const char* name;
    std::function<void(CreateRunRequest&)> change;
    std::string expected;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"256 bytes", [](auto& r) { r.run_id = std::string(256, 'a'); }, ""},
      {"257 bytes", [](auto& r) { r.run_id = std::string(257, 'a'); }, "invalid_request: run_id" + limit},
      {"128 Cyrillic letters are 256 bytes", [](auto& r) { r.run_id = repeat("ж", 128); }, ""},
      {"and one more byte is too long", [](auto& r) { r.run_id = repeat("ж", 128) + "a"; },
       "invalid_request: run_id" + limit},
      {"only blanks", [](auto& r) { r.run_id = "   "; }, "invalid_request: run_id" + limit},
      {"only Unicode blanks", [](auto& r) { r.session_id = "\u3000\u2003"; }, "invalid_request: session_id" + limit},
      {"empty", [](auto& r) { r.thread_id = ""; }, "invalid_request: thread_id" + limit},
      {"tab", [](auto& r) { r.run_id = "a\tb"; }, "invalid_request: run_id" + limit},
      {"newline", [](auto& r) { r.thread_id = "t\n"; }, "invalid_request: thread_id" + limit},
      {"NUL", [](auto& r) { r.turn_id = std::string("u\0", 2); }, "invalid_request: turn_id" + limit},
      {"DEL", [](auto& r) { r.turn_id = "u\x7f"; }, "invalid_request: turn_id" + limit},
      {"NEL U+0085", [](auto& r) { r.turn_id = "u\u0085"; }, "invalid_request: turn_id" + limit},
      {"C1 U+009F", [](auto& r) { r.session_id = "s\u009f"; }, "invalid_request: session_id" + limit},
      {"U+00A0 is not a control", [](auto& r) { r.session_id = "s\u00a0s"; }, ""},
      {"first failing field wins",
       [](auto& r) {
         // Three fields are bad at once. session_id is checked before turn_id, and all texts
         // before the window, so session_id is the one named.
         r.turn_id = "";
         r.session_id = "\t";
         r.context_window = 0;
       },
       "invalid_request: session_id" + limit},
      {"window 0", [](auto& r) { r.context_window = 0; }, "invalid_request: context_window must be between 1 and 2000000"},
      {"window 2000001", [](auto& r) { r.context_window = 2000001; },
       "invalid_request: context_window must be between 1 and 2000000"},
      {"window 1", [](auto& r) { r.context_window = 1; }, ""},
      {"window 2000000", [](auto& r) { r.context_window = 2000000; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, because many cases keep the id r1 and would otherwise be
    // refused as duplicates.
    HarnessState state;
    CreateRunRequest request = create_request();
    c.change(request);
    auto out = harness_create_run(state, request);
    if (c.expected.empty()) {
      ASSERT_TRUE(out.ok()) << answer(out);
      // Compares with the changed request, so accepted ids must come back exactly as sent.
      EXPECT_EQ(out.value()["run_id"], request.run_id);
    } else {
      EXPECT_EQ(answer(out), c.expected);
      // Nothing was stored.
      EXPECT_FALSE(harness_get_events(state, GetEventsRequest{"r1", 0}).ok());
    }
  }
}

// Trimming serves only to detect blank text. The id is stored with its leading space, so "lead"
// does not find it.
TEST(HarnessCreateRun, StoresIdsAsSentByteForByte) {
  HarnessState state;
  auto out = harness_create_run(state, create_request(" lead"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value()["run_id"], " lead");
  EXPECT_TRUE(harness_get_events(state, GetEventsRequest{" lead", 0}).ok());
  EXPECT_EQ(answer(harness_get_events(state, GetEventsRequest{"lead", 0})), "run_not_found: Unknown run_id");
  // Differs from the stored id only in the case of one letter and still counts as a new run.
  EXPECT_TRUE(harness_create_run(state, create_request(" Lead")).ok());
}

TEST(HarnessGetEvents, CursorRules) {
  HarnessState state;
  ASSERT_TRUE(harness_create_run(state, create_request()).ok());

  // Sequences start at 1, so cursor 0 returns the whole journal.
  auto all = harness_get_events(state, GetEventsRequest{"r1", 0});
  ASSERT_TRUE(all.ok()) << answer(all);
  EXPECT_EQ(all.value()["run"].dump(), kNewRunSnapshot);
  ASSERT_EQ(all.value()["events"].size(), 2u);
  // Refers into the value held by all, which must stay alive while first is used.
  const Json& first = all.value()["events"][0];
  EXPECT_EQ(first["envelope"]["event_id"], "u1:1");
  EXPECT_EQ(first["envelope"]["session_id"], "s1");
  EXPECT_EQ(first["envelope"]["sequence"], 1);
  EXPECT_EQ(all.value()["events"][1]["envelope"]["sequence"], 2);

  // The cursor is exclusive: 1 means event 1 has been seen, so only event 2 comes back.
  EXPECT_EQ(events_of(harness_get_events(state, GetEventsRequest{"r1", 1})),
            R"({"kind":"state_changed","from":"idle","to":"preparing_context"})"
            "\n");
  // Cursor 2 equals the head. That is accepted and answers an empty array, while 3 lies beyond the
  // head and is rejected.
  auto head = harness_get_events(state, GetEventsRequest{"r1", 2});
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value()["events"], Json::array());
  EXPECT_EQ(answer(harness_get_events(state, GetEventsRequest{"r1", 3})),
            "invalid_cursor: after_sequence exceeds the journal head");
  EXPECT_EQ(answer(harness_get_events(state, GetEventsRequest{"nope", 0})), "run_not_found: Unknown run_id");
  EXPECT_EQ(answer(harness_get_events(state, GetEventsRequest{"\t", 0})),
            "invalid_request: run_id must contain 1–256 bytes and no control characters");
}

TEST(HarnessCancelRun, CancelsOnceAndAnswersTheSameSnapshotAgain) {
  HarnessState state;
  ASSERT_TRUE(harness_create_run(state, create_request()).ok());
  auto first = harness_cancel_run(state, RunRequest{"r1"});
  ASSERT_TRUE(first.ok()) << answer(first);
  EXPECT_EQ(first.value()["state"], "cancelled");
  // Two events from the start plus two from the cancel, state_changed and terminal.
  EXPECT_EQ(first.value()["latest_sequence"], 4);

  auto second = harness_cancel_run(state, RunRequest{"r1"});
  // Equal text includes latest_sequence, so the second cancel must not have written to the
  // journal.
  EXPECT_EQ(answer(second), answer(first));
  // Cursor 2 skips the start events and leaves just those added by the cancel.
  EXPECT_EQ(events_of(harness_get_events(state, GetEventsRequest{"r1", 2})),
            R"({"kind":"state_changed","from":"preparing_context","to":"cancelled"})"
            "\n"
            R"({"kind":"terminal","reason":"cancelled"})"
            "\n");
  EXPECT_EQ(answer(harness_cancel_run(state, RunRequest{"r2"})), "run_not_found: Unknown run_id");
  EXPECT_EQ(answer(harness_cancel_run(state, RunRequest{""})),
            "invalid_request: run_id must contain 1–256 bytes and no control characters");
}

TEST(HarnessResolveApproval, ChecksThenReportsTheEngineRefusal) {
  HarnessState state;
  ASSERT_TRUE(harness_create_run(state, create_request()).ok());
  // All cases share one table with the single run r1. Each is refused, so none can influence the
  // next. The last has two bad ids and must name run_id, which is checked first.
  const std::vector<std::pair<ResolveApprovalRequest, std::string>> cases = {
      {{"r1", "c1", core::ApprovalDecision::Approved}, "invalid_transition: unknown tool call: c1"},
      {{"ghost", "c1", core::ApprovalDecision::Denied}, "run_not_found: Unknown run_id"},
      {{"r1", "c\n1", core::ApprovalDecision::Denied},
       "invalid_request: call_id must contain 1–256 bytes and no control characters"},
      {{" ", "\n", core::ApprovalDecision::Denied},
       "invalid_request: run_id must contain 1–256 bytes and no control characters"},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(answer(harness_resolve_approval(state, request)), expected) << request.run_id << "/" << request.call_id;
  }
  // With the run cancelled, the same call id now gets a refusal about the state instead of the
  // unknown call.
  ASSERT_TRUE(harness_cancel_run(state, RunRequest{"r1"}).ok());
  EXPECT_EQ(answer(harness_resolve_approval(state, {"r1", "c1", core::ApprovalDecision::Approved})),
            "invalid_transition: resolve_approval is not allowed in state Cancelled");
  // Still 4 after the cancel: the refused decisions added nothing to the journal.
  EXPECT_EQ(harness_get_events(state, GetEventsRequest{"r1", 0}).value()["run"]["latest_sequence"], 4);
}

TEST(HarnessState, EscapingExceptionPoisonsEveryCommandForGood) {
  HarnessState state;
  ASSERT_TRUE(harness_create_run(state, create_request()).ok());

  // An exception caught while the lock is still held is not an abnormal end: no poison.
  {
    // The lock outlives the inner try block. When it is destroyed the exception has already been
    // handled, so the uncaught count is back at its entry value of zero and no mark is set.
    auto locked = lock_harness_state(state);
    ASSERT_TRUE(locked.ok());
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  // Also shows that the mutex was released at the end of the block above.
  ASSERT_TRUE(harness_get_events(state, GetEventsRequest{"r1", 0}).ok());

  poison(state);
  const std::string poisoned = "state_unavailable: Harness state lock is poisoned";
  // The second round shows that a refusal neither clears the mark nor keeps the mutex locked.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(answer(harness_create_run(state, create_request("r2"))), poisoned);
    EXPECT_EQ(answer(harness_get_events(state, GetEventsRequest{"r1", 0})), poisoned);
    EXPECT_EQ(answer(harness_cancel_run(state, RunRequest{"r1"})), poisoned);
    EXPECT_EQ(answer(harness_resolve_approval(state, {"r1", "c", core::ApprovalDecision::Denied})), poisoned);
  }
  // Validation comes before the lock, so a malformed request is still refused as such.
  EXPECT_EQ(answer(harness_create_run(state, create_request(""))),
            "invalid_request: run_id must contain 1–256 bytes and no control characters");
}

// Pads the number to four digits, so 7 becomes "run-0007". With numbers up to 1023 the text takes
// eight characters plus the terminator, well within the buffer.
std::string id_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "run-%04d", i);
  return buf;
}

TEST(HarnessCreateRun, FullTableRefusesOnlyWhileEveryRunIsLive) {
  HarnessState state;
  // Fills the table to its capacity with runs that are started and not finished.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(harness_create_run(state, create_request(id_of(i))).ok()) << i;

  EXPECT_EQ(answer(harness_create_run(state, create_request("one-more"))),
            "capacity_reached: Process-local run capacity reached");
  // The table is full and the id is taken. The duplicate is reported because that check comes
  // first.
  EXPECT_EQ(answer(harness_create_run(state, create_request(id_of(7)))), "duplicate_run: run_id already exists");

  // A finished run makes way; the oldest finished one goes first and the others stay readable.
  ASSERT_TRUE(harness_cancel_run(state, RunRequest{id_of(500)}).ok());
  // Run 20 was created before run 500 but is cancelled after it. Its removal below shows that age
  // is counted from creation, not from the time of the cancel.
  ASSERT_TRUE(harness_cancel_run(state, RunRequest{id_of(20)}).ok());
  // A finished run keeps its id until it is displaced, and a refused duplicate displaces nothing.
  EXPECT_EQ(answer(harness_create_run(state, create_request(id_of(20)))), "duplicate_run: run_id already exists");
  // The table still holds 1024 runs, so this insert takes the place of run 20.
  ASSERT_TRUE(harness_create_run(state, create_request("one-more")).ok());
  EXPECT_EQ(answer(harness_get_events(state, GetEventsRequest{id_of(20), 0})), "run_not_found: Unknown run_id");
  // 4 is the head of a cancelled run and 2 that of a newly started one, so both cursors are valid
  // and the calls succeed only if the runs are still stored.
  EXPECT_TRUE(harness_get_events(state, GetEventsRequest{id_of(500), 4}).ok());
  EXPECT_TRUE(harness_get_events(state, GetEventsRequest{"one-more", 2}).ok());

  // Takes the place of run 500, the last finished run. All remaining runs are live again, so the
  // next new id is refused for capacity.
  ASSERT_TRUE(harness_create_run(state, create_request("two-more")).ok());
  EXPECT_EQ(answer(harness_get_events(state, GetEventsRequest{id_of(500), 0})), "run_not_found: Unknown run_id");
  EXPECT_EQ(answer(harness_create_run(state, create_request("three-more"))),
            "capacity_reached: Process-local run capacity reached");
}

}  // namespace
}  // namespace quor::harness
